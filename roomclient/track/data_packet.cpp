/*
 * Builds a fresh protocol message per call by copying the packet's fields, so the packet stays
 * unchanged and can be converted again.
 */
#include "roomclient/track/data_packet.h"

namespace tavrin::roomclient {

signal::DataPacket UserDataPacket::ToProto() const {
  signal::DataPacket msg;
  auto* user = msg.mutable_user();
  user->set_payload(payload.data(), payload.size());
  if (!topic.empty()) user->set_topic(topic);
  return msg;
}

signal::DataPacket SipDTMF::ToProto() const {
  signal::DataPacket msg;
  auto* dtmf = msg.mutable_sip_dtmf();
  dtmf->set_code(code);
  dtmf->set_digit(digit);
  return msg;
}

}  // namespace tavrin::roomclient
