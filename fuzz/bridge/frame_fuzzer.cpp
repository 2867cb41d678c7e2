// Feeds arbitrary byte streams, cut into arbitrary reads, to the frame pump.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bridge/pump.h"

namespace {

using tavrin::Error;
using tavrin::Result;

// The first byte of the input picks the read sizes; the rest is the stream.
class ChunkedSource : public tavrin::bridge::Connection {
 public:
  ChunkedSource(const uint8_t* data, size_t size, uint8_t pattern)
      : data_(data), size_(size), pattern_(pattern) {}
  Result<size_t> Read(uint8_t* dst, size_t n) override {
    if (pos_ >= size_) return size_t{0};
    size_t chunk = (pattern_ & 0x80) ? size_ : size_t{1} + ((pattern_ + reads_++ * 31) % 17);
    chunk = std::min({chunk, n, size_ - pos_});
    std::memcpy(dst, data_ + pos_, chunk);
    pos_ += chunk;
    return chunk;
  }
  void Close() override { closed = true; }
  bool closed = false;
  size_t consumed() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  uint8_t pattern_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

struct Sink : tavrin::bridge::AudioTrack, tavrin::bridge::Room {
  size_t frames = 0;
  size_t payload_bytes = 0;
  Error WriteSample(std::vector<uint8_t> data, std::chrono::nanoseconds) override {
    ++frames;
    payload_bytes += data.size();
    return frames % 3 == 0 ? Error("dropped") : Error();
  }
  Error PublishTrack(const std::shared_ptr<AudioTrack>&, const std::string&) override {
    return Error();
  }
  std::string Identity() override { return "fuzz"; }
  Error PublishData(std::vector<uint8_t> payload) override {
    ++frames;
    payload_bytes += payload.size();
    return Error();
  }
  void Disconnect() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  tavrin::bridge::StatusLines out(devnull);
  ChunkedSource source(data + 1, size - 1, data[0]);
  Sink sink;
  tavrin::bridge::PumpFrames(source, sink, sink, out);
  // Every frame handed on was read whole from the stream, and the pump always closes.
  if (!source.closed || sink.payload_bytes + 5 * sink.frames > source.consumed()) std::abort();
  return 0;
}
