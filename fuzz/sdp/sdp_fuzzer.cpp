// Session descriptions from the network: parsing must never crash, and whatever parses must be
// written and parsed again to the same text (nothing the writer emits is unreadable). Parsed
// media sections also go through negotiation and answer generation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/media/media_config.h"
#include "rtc/media/media_section.h"
#include "rtc/media/negotiation.h"
#include "rtc/sdp/sdp.h"

namespace {

const tavrin::rtc::MediaConfiguration& Config() {
  static const auto* config = [] {
    auto c = tavrin::rtc::NewDefaultMediaConfiguration();
    if (!c) std::abort();
    return new tavrin::rtc::MediaConfiguration(*c);
  }();
  return *config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::rtc;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)sdp::ParseCandidate(text);

  auto parsed = sdp::Parse(text);
  if (!parsed) return 0;
  std::string first = sdp::Write(*parsed);
  auto again = sdp::Parse(first);
  if (!again) std::abort();
  if (sdp::Write(*again) != first) std::abort();

  (void)sdp::SessionIceCredentials(*parsed);
  MediaTransport transport;
  transport.ice = {"fuzzUfrag", "fuzzPasswordPasswordPassw0rd"};
  transport.fingerprints = {{"sha-256", "AA:BB"}};
  for (size_t i = 0; i < parsed->media.size() && i < 16; ++i) {
    const auto& m = parsed->media[i];
    (void)sdp::CandidatesFor(*parsed, i);
    (void)sdp::IceCredentialsFor(*parsed, i);
    (void)sdp::SourcesOf(m);
    if (m.media == "application") {
      (void)BuildApplicationAnswer(m, transport);
      continue;
    }
    auto kind = MediaKindFromString(m.media).value_or(MediaKind::kAudio);
    TransceiverDescription local{"0", kind, sdp::Direction::kSendRecv,
                                 SenderDescription{"s", "t", "c", 1, 2, {"a", "b"}, {}}};
    NegotiatedMedia negotiated;
    auto answer = BuildAnswerMediaSection(Config(), m, &local, transport, &negotiated);
    if (!answer) std::abort();  // the local description above is valid
    // Our answer must itself be readable.
    sdp::SessionDescription sd;
    sd.media.push_back(*answer);
    if (!sdp::Parse(sdp::Write(sd))) std::abort();
    for (const auto& c : negotiated.codecs)
      (void)SelectSenderCodec(negotiated.codecs, c.capability);
  }
  return 0;
}
