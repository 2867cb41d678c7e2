/*
 * Checks the order in which a chain built by a Registry passes packets through its stages, how it
 * closes them, and how Attributes keeps a parsed header. Each test stage leaves its letter in an
 * outgoing payload, in a shared trace when a read returns, and in a second shared string when it
 * is closed. The tests compare these strings with the order of registration. The strings are held
 * by shared_ptr, so the test, the factories and the stages all work on the same ones.
 */
#include "rtc/interceptor/chain.h"

#include <gtest/gtest.h>

#include "tests/interceptor/fakes.h"

namespace tavrin::rtc::interceptor {
namespace {

using testing::MakeRTP;
using testing::QueueRTPReader;
using testing::RecordingRTPWriter;

// Appends its tag to the payload on write and to a trace on read, so order is visible.
class Tagger final : public Interceptor {
 public:
  Tagger(char tag, std::shared_ptr<std::string> trace, std::shared_ptr<std::string> closes)
      : tag_(tag), trace_(std::move(trace)), closes_(std::move(closes)) {}
  RTPWriterPtr BindLocalStream(const StreamInfo&, RTPWriterPtr next) override {
    // The lambda captures next and a copy of the tag rather than this, so the writer does not
    // depend on the Tagger staying alive.
    return MakeRTPWriter([next, tag = tag_](const rtp::Header& h, std::span<const uint8_t> p,
                                            Attributes& a) -> Result<size_t> {
      std::vector<uint8_t> body(p.begin(), p.end());
      body.push_back(static_cast<uint8_t>(tag));
      return next->Write(h, body, a);
    });
  }
  RTPReaderPtr BindRemoteStream(const StreamInfo&, RTPReaderPtr inner) override {
    return MakeRTPReader(
        [inner, tag = tag_, trace = trace_](std::span<uint8_t> b, Attributes& a) -> Result<size_t> {
          // The tag is added after the inner read returns, so the stage nearest the source leaves
          // its letter first.
          auto n = inner->Read(b, a);
          trace->push_back(tag);
          return n;
        });
  }
  Error Close() override {
    closes_->push_back(tag_);
    // Only the stage tagged 'b' fails, which puts the error in the middle of an a, b, c chain and
    // shows whether c is still closed after it.
    return tag_ == 'b' ? Error("close failed") : Error();
  }

 private:
  char tag_;
  std::shared_ptr<std::string> trace_;
  std::shared_ptr<std::string> closes_;
};

class TaggerFactory final : public Factory {
 public:
  TaggerFactory(char tag, std::shared_ptr<std::string> trace, std::shared_ptr<std::string> closes,
                bool fail = false)
      : tag_(tag), trace_(trace), closes_(closes), fail_(fail) {}
  Result<InterceptorPtr> NewInterceptor(const std::string&) override {
    if (fail_) return Error("factory failed");
    return InterceptorPtr(std::make_shared<Tagger>(tag_, trace_, closes_));
  }

 private:
  char tag_;
  std::shared_ptr<std::string> trace_, closes_;
  bool fail_;
};

TEST(Chain, LastRegisteredMeetsOutgoingPacketsFirst) {
  auto trace = std::make_shared<std::string>();
  auto closes = std::make_shared<std::string>();
  Registry reg;
  for (char c : std::string("abc")) reg.Add(std::make_shared<TaggerFactory>(c, trace, closes));
  auto chain = reg.Build("pc");
  ASSERT_TRUE(chain.ok());
  auto sink = std::make_shared<RecordingRTPWriter>();
  auto writer = (*chain)->BindLocalStream(StreamInfo{}, sink);
  Attributes attrs;
  ASSERT_TRUE(writer->Write(rtp::Header{}, std::vector<uint8_t>{}, attrs).ok());
  ASSERT_EQ(sink->written().size(), 1u);
  // c wraps b wraps a: the write enters c and leaves through a.
  EXPECT_EQ(sink->written()[0].payload, (std::vector<uint8_t>{'c', 'b', 'a'}));

  auto source = std::make_shared<QueueRTPReader>();
  source->Push(MakeRTP(1, 1));
  auto reader = (*chain)->BindRemoteStream(StreamInfo{}, source);
  std::vector<uint8_t> buf(1500);
  ASSERT_TRUE(reader->Read(buf, attrs).ok());
  EXPECT_EQ(*trace, "abc");  // incoming packets pass the first registered first

  // Close reaches every stage once and reports the first error.
  EXPECT_EQ((*chain)->Close().message(), "close failed");
  // The second Close returns no error and adds no letters to closes, so b's failure is reported a
  // single time.
  EXPECT_FALSE((*chain)->Close().ok());
  EXPECT_EQ(*closes, "abc");
}

TEST(Chain, BuildFailureClosesTheStagesAlreadyMade) {
  auto trace = std::make_shared<std::string>();
  auto closes = std::make_shared<std::string>();
  Registry reg;
  reg.Add(std::make_shared<TaggerFactory>('a', trace, closes));
  reg.Add(std::make_shared<TaggerFactory>('x', trace, closes, /*fail=*/true));
  reg.Add(std::make_shared<TaggerFactory>('c', trace, closes));
  auto chain = reg.Build("pc");
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().message(), "factory failed");
  // Stage a was made before x failed, so Build closes it; c is never made and leaves no letter.
  EXPECT_EQ(*closes, "a");
}

TEST(Attributes, ParseOnceAndReportErrors) {
  Attributes attrs;
  auto bytes = *MakeRTP(7, 9).Marshal();
  auto h = attrs.GetRTPHeader(bytes);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->sequence_number, 9);
  // Later stages get the stored header without parsing again, even from other bytes.
  std::vector<uint8_t> garbage(3);
  EXPECT_TRUE(attrs.GetRTPHeader(garbage).ok());
  Attributes fresh;
  // Three bytes are fewer than the 12 of a fixed RTP header or the 4 of an RTCP header, so both
  // parses fail when nothing is stored yet.
  EXPECT_FALSE(fresh.GetRTPHeader(garbage).ok());
  EXPECT_FALSE(fresh.GetRTCPPackets(garbage).ok());
}

}  // namespace
}  // namespace tavrin::rtc::interceptor
