#include "roomclient/track/data_packet.h"

namespace tavrin::roomclient {

signal::DataPacket UserDataPacket::ToProto() const {
  signal::DataPacket msg;
  auto* user = msg.mutable_user();
  user->set_payload(Payload.data(), Payload.size());
  if (!Topic.empty()) user->set_topic(Topic);
  return msg;
}

signal::DataPacket SipDTMF::ToProto() const {
  signal::DataPacket msg;
  auto* dtmf = msg.mutable_sip_dtmf();
  dtmf->set_code(Code);
  dtmf->set_digit(Digit);
  return msg;
}

}  // namespace tavrin::roomclient
