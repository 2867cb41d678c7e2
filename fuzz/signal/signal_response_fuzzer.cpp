// SignalResponse from the signal WebSocket: the first byte picks the binary or the JSON form.
// Whatever decodes must render, re-encode and decode again to the same message; a redacted SDP
// keeps no ICE password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "roomclient/signal/codec.h"
#include "rtc/sdp/sdp.h"

namespace {

// Every "a=ice-pwd:" that starts a line is followed by "[REDACTED]" and the line's end.
void CheckRedacted(const std::string& sdp) {
  static constexpr std::string_view kIcePwd = "a=ice-pwd:";
  static constexpr std::string_view kRedacted = "[REDACTED]";
  const std::string red = tavrin::rtc::sdp::RedactIcePwd(sdp);
  for (size_t pos = red.find(kIcePwd); pos != std::string::npos; pos = red.find(kIcePwd, pos + 1)) {
    if (pos != 0 && red[pos - 1] != '\r' && red[pos - 1] != '\n') continue;
    const size_t after = pos + kIcePwd.size();
    if (red.compare(after, kRedacted.size(), kRedacted) != 0) std::abort();
    const size_t end = after + kRedacted.size();
    if (end < red.size() && red[end] != '\r' && red[end] != '\n') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace tavrin::roomclient;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  pb::SignalResponse r;
  tavrin::Error err =
      (data[0] & 1) ? DecodeSignalResponseJSON(in, &r) : DecodeSignalResponseBinary(in, &r);
  if (err) return 0;
  (void)MessageText(r);
  if (r.has_offer()) CheckRedacted(r.offer().sdp());
  if (r.has_answer()) CheckRedacted(r.answer().sdp());
  std::string again = r.SerializeAsString();
  pb::SignalResponse back;
  if (DecodeSignalResponseBinary(again, &back)) std::abort();
  if (back.SerializeAsString() != again) std::abort();
  return 0;
}
