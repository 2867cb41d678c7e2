// Data packets as the room client hands them around: anything that can give its DataPacket
// message. User data and SIP DTMF tones are the two kinds the application sees.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/signal.pb.h"

namespace tavrin::roomclient {

class DataPacket {
 public:
  virtual ~DataPacket() = default;
  // The protocol message carrying this packet (kind, sender and destinations left unset).
  virtual signal::DataPacket ToProto() const = 0;
};

// Application data: the payload and an optional topic.
struct UserDataPacket final : DataPacket {
  std::vector<uint8_t> payload;
  std::string topic;  // empty: no topic

  UserDataPacket() = default;
  UserDataPacket(std::vector<uint8_t> payload, std::string topic)
      : payload(std::move(payload)), topic(std::move(topic)) {}

  // A user packet with the payload; its topic field is set only when Topic is non-empty.
  signal::DataPacket ToProto() const override;
};

// A DTMF tone sent by a telephone participant.
struct SipDTMF final : DataPacket {
  uint32_t code = 0;
  std::string digit;

  SipDTMF() = default;
  SipDTMF(uint32_t code, std::string digit) : code(code), digit(std::move(digit)) {}
  explicit SipDTMF(const signal::SipDTMF& msg) : code(msg.code()), digit(msg.digit()) {}

  signal::DataPacket ToProto() const override;
};

}  // namespace tavrin::roomclient
