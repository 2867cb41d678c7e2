/*
 * Drives the frame pump over a real loopback TCP connection and compares what comes out with what
 * each case expects. PumpRun holds the parent's end and runs PumpFrames on the accepted end in its
 * own thread. A test sends the chunks, ends the connection and joins the thread, and only then
 * compares the recorded samples, data and log lines. Frames of type 1 end up as samples and those
 * of type 2 as data.
 */
#include "bridge/pump.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "bridge/socket.h"
#include "tests/bridge/support.h"

namespace tavrin::bridge {
namespace {

using namespace testing;
using Chunks = std::vector<std::vector<uint8_t>>;

// One type byte, then the length in four bytes, highest first: 256 becomes 0, 0, 1, 0. The length
// need not match what follows, which lets cases announce payloads that are too long or never
// arrive.
std::vector<uint8_t> Header(uint8_t type, uint32_t len) {
  return {type, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

// Splits bytes into chunks of `size` bytes, each sent as its own segment.
Chunks Split(const std::vector<uint8_t>& bytes, size_t size) {
  Chunks out;
  // The last chunk takes what is left: 10 bytes split by 7 give 7 and 3. A `size` of 0 would loop
  // forever.
  for (size_t i = 0; i < bytes.size(); i += size) {
    out.emplace_back(bytes.begin() + static_cast<long>(i),
                     bytes.begin() + static_cast<long>(std::min(bytes.size(), i + size)));
  }
  return out;
}

// The wanted lists hold payloads in the order of delivery, without their headers.
struct PumpCase {
  std::string name;
  Chunks chunks;
  std::vector<std::vector<uint8_t>> want_samples;
  std::vector<std::vector<uint8_t>> want_data;
  std::vector<std::string> want_logs;
  // Positions, counted from 0 within each kind, at which the fake consumer fails. A failed payload
  // is not in the wanted lists.
  std::vector<size_t> failing_samples = {};
  std::vector<size_t> failing_data = {};
  bool reset_at_end = false;  // end with a TCP reset instead of an orderly close
};

// The parent side of a real loopback connection and the pump running on the accepted side.
class PumpRun {
 public:
  // Connecting before Accept does not block, since the kernel completes the connection while it
  // waits in the listener's queue. Failures are reported with EXPECT because ASSERT returns from
  // the function, which a constructor does not allow.
  explicit PumpRun(const PumpCase& c) {
    auto listener = FrameListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok()) << listener.error().message();
    parent_ = ConnectTo((*listener)->LocalAddress());
    // Keeps a recv on the parent's side from blocking for more than 10 seconds.
    timeval tv{10, 0};
    ::setsockopt(parent_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto accepted = (*listener)->Accept();
    EXPECT_TRUE(accepted.ok());
    conn_ = std::move(accepted->conn);
    // The failures are set before the thread starts, so that they already hold for the first
    // frame.
    client_.record->failing_samples = c.failing_samples;
    client_.record->failing_data = c.failing_data;
    room_ = std::make_shared<FakeRoomClient::FakeRoom>(client_.record, "id", Error());
    track_ = std::make_shared<FakeRoomClient::Track>(client_.record);
    // Started last, because the thread uses the members set above. It captures `this`, so the
    // object must stay where it is.
    pump_ = std::thread([this] { PumpFrames(*conn_, *track_, *room_, *lines_.out()); });
  }
  ~PumpRun() {
    // Destroying a std::thread that is still joinable ends the process.
    if (pump_.joinable()) pump_.join();
    if (parent_ >= 0) ::close(parent_);
  }

  void Send(const Chunks& chunks) {
    for (const auto& chunk : chunks) {
      if (!SendAll(parent_, chunk)) return;  // the pump may have aborted the socket already
    }
  }
  void Close() {
    ::close(parent_);
    // Keeps the destructor from closing the descriptor again, when its number may already belong
    // to something else.
    parent_ = -1;
  }
  void Reset() {
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger l{1, 0};
    ::setsockopt(parent_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Join() { pump_.join(); }
  // After the pump has returned, the parent sees the connection closed.
  bool ParentSeesClose() {
    char b;
    return ::recv(parent_, &b, 1, 0) <= 0;
  }

  LineCollector lines_;
  FakeRoomClient client_;

 private:
  int parent_ = -1;
  std::unique_ptr<StreamConnection> conn_;
  std::shared_ptr<FakeRoomClient::FakeRoom> room_;
  std::shared_ptr<FakeRoomClient::Track> track_;
  std::thread pump_;
};

std::vector<PumpCase> Cases() {
  const auto a1 = Bytes(100, 1), a2 = Bytes(120, 2), d1 = Bytes(33, 3), big = Bytes(256, 4);
  // The largest length accepted, 2^20 bytes; a header announcing one byte more is refused before
  // any payload is read.
  const auto cap = Bytes(1048576, 5);
  // The two empty frames at the end show that an empty payload is delivered and not skipped.
  const auto many = Concat({Frame(1, a1), Frame(2, d1), Frame(1, a2), Frame(2, {}), Frame(1, {})});
  // How a stream ends decides what is logged. Nothing is written if it closes between frames or
  // inside a header. After a full header it is "EOF" with no payload byte read and "unexpected
  // EOF" with some. A bad type or length ends the pump, so the good frame after it is not
  // delivered, whereas a failing consumer costs only its own frame.
  return {
      {"many frames in one segment", {many}, {a1, a2, {}}, {d1, {}}, {}},
      {"one frame per byte", Split(many, 1), {a1, a2, {}}, {d1, {}}, {}},
      {"segments across frame boundaries", Split(many, 7), {a1, a2, {}}, {d1, {}}, {}},
      {"big-endian length", {Header(1, 256), big}, {big}, {}, {}},
      {"length at the cap", Split(Frame(2, cap), 70000), {}, {cap}, {}},
      {"length one over the cap",
       {Header(2, 1048577), Frame(1, a1)},
       {},
       {},
       {"frame length 1048577 exceeds cap; aborting socket"}},
      {"type 0x00",
       {Frame(0, a1), Frame(1, a1)},
       {},
       {},
       {"unknown frame type 0x00; aborting socket"}},
      {"type 0xff after a good frame",
       {Frame(1, a1), Frame(0xff, {})},
       {a1},
       {},
       {"unknown frame type 0xff; aborting socket"}},
      {"type 3", {Frame(3, a1)}, {}, {}, {"unknown frame type 0x03; aborting socket"}},
      {"close right after a frame", {Frame(1, a1)}, {a1}, {}, {}},
      {"close inside the header", {Frame(1, a1), {1, 0, 0}}, {a1}, {}, {}},
      {"close before the payload", {Header(2, 10)}, {}, {}, {"read payload: EOF"}},
      {"close inside the payload",
       {Header(1, 10), {1, 2, 3}},
       {},
       {},
       {"read payload: unexpected EOF"}},
      {"failing consumers do not stop later frames",
       {Concat({Frame(1, a1), Frame(2, d1), Frame(1, a2), Frame(2, a1)})},
       {a2},
       {a1},
       {"write sample: track not bound", "publish data: not connected"},
       {0},
       {0}},
      {"reset while waiting for a header",
       {Frame(1, a1)},
       {a1},
       {},
       {"read header: Connection reset by peer"},
       {},
       {},
       true},
  };
}

class PumpTest : public ::testing::TestWithParam<PumpCase> {};

TEST_P(PumpTest, Frames) {
  const PumpCase& c = GetParam();
  PumpRun run(c);
  run.Send(c.chunks);
  if (c.reset_at_end) {
    // Let the pump take every frame first so that the reset meets it waiting for a header.
    ASSERT_TRUE(run.client_.record->WaitCounts(c.want_samples.size(), c.want_data.size()));
    run.Reset();
  } else {
    // An orderly close lets the pump read all that was sent before it sees the end, so no waiting
    // is needed here.
    run.Close();
  }
  run.Join();

  const auto& r = *run.client_.record;
  EXPECT_EQ(r.samples, c.want_samples);
  EXPECT_EQ(r.data, c.want_data);
  for (const auto& d : r.durations) EXPECT_EQ(d, std::chrono::milliseconds(20));
  std::vector<std::string> want_lines;
  for (const auto& l : c.want_logs) want_lines.push_back("LOG " + l);
  // The full list is compared, so a case without wanted logs requires that the pump wrote nothing.
  EXPECT_EQ(run.lines_.AllAfterClose(), want_lines);
}

// Test names may hold only letters, digits and underscores, so "type 0x00" becomes "type_0x00".
// Case names must still differ after this.
INSTANTIATE_TEST_SUITE_P(Pump, PumpTest, ::testing::ValuesIn(Cases()), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n) {
    // isalnum is undefined for negative values, which a plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// When the pump aborts on bad input, it closes the connection itself, while the parent still
// holds its end open.
TEST(PumpAbort, ClosesTheConnection) {
  PumpCase c{"abort", {Frame(9, {})}, {}, {}, {}};
  PumpRun run(c);
  run.Send(c.chunks);
  // The parent has closed nothing, so this returns only because the pump gave up by itself.
  run.Join();
  EXPECT_TRUE(run.ParentSeesClose());
  EXPECT_EQ(run.lines_.AllAfterClose(),
            std::vector<std::string>{"LOG unknown frame type 0x09; aborting socket"});
}

}  // namespace
}  // namespace tavrin::bridge
