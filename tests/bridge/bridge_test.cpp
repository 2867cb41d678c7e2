// The bridge's start-up, service and shut-down with a fake room client over real sockets.
#include "bridge/bridge.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "bridge/socket.h"

#include "tests/bridge/support.h"

namespace tavrin::bridge {
namespace {

using namespace testing;

// Runs RunBridge on a thread of its own against a fake room client and collects its output lines.
// A test arranges options_ and client_ first, then calls Start once and Finish once, since get()
// uses up the future. result_ is declared last and so destroyed first: a future from std::async
// waits for its thread in the destructor, while the members that thread uses still exist.
class BridgeRun {
 public:
  explicit BridgeRun(std::vector<std::string> args, std::optional<std::string> token = "tok") {
    options_.args = std::move(args);
    options_.token = std::move(token);
  }
  void Start() {
    // std::launch::async forces a real thread; a deferred call would not begin before Finish, and
    // ReadyAddress would wait for a line nobody writes.
    result_ = std::async(std::launch::async,
                         [this] { return RunBridge(options_, client_, lines_.out()); });
  }
  int Finish() { return result_.get(); }
  // The address from the READY line.
  std::string ReadyAddress() {
    EXPECT_TRUE(lines_.WaitFor("READY ", true));
    for (const auto& l : lines_.Snapshot()) {
      if (l.rfind("READY ", 0) == 0) return l.substr(6);
    }
    return "";
  }

  BridgeOptions options_;
  FakeRoomClient client_;
  LineCollector lines_;

 private:
  std::future<int> result_;
};

TEST(Bridge, ServesOneParentInOrder) {
  BridgeRun run({"--url", "wss://media.example.com", "-name=studio"});
  run.Start();
  const std::string addr = run.ReadyAddress();
  const int parent = ConnectTo(addr);
  ASSERT_GE(parent, 0);
  // Both frames go out in one buffer, so the bridge has to split the stream itself. Type 1 counts
  // as an audio sample and type 2 as data, hence WaitCounts(1, 1); waiting for both before the
  // close keeps the shut-down from racing the frames.
  ASSERT_TRUE(SendAll(parent, Concat({Frame(1, Bytes(10, 1)), Frame(2, Bytes(5, 2))})));
  ASSERT_TRUE(run.client_.record->WaitCounts(1, 1));
  ::close(parent);
  EXPECT_EQ(run.Finish(), kExitOk);

  const auto lines = run.lines_.AllAfterClose();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "READY " + addr);
  EXPECT_EQ(lines[1], "STATE CONNECTING");
  EXPECT_EQ(lines[2], "STATE CONNECTED");
  EXPECT_EQ(lines[3], "LOG publishing as 'publisher-1' name='studio'");
  EXPECT_EQ(lines[4].rfind("LOG parent connected from 127.0.0.1:", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "LOG parent socket closed; disconnecting");
  EXPECT_EQ(run.client_.record->calls,
            (std::vector<std::string>{"connect:wss://media.example.com:tok", "track",
                                      "publish:studio", "identity", "disconnect"}));
}

TEST(Bridge, EmptyNameAndEarlyParentAcceptedOnlyAfterConnected) {
  BridgeRun run({"-url=wss://media.example.com"});
  run.client_.HoldConnect();
  run.Start();
  const std::string addr = run.ReadyAddress();
  // The parent connects and sends while the join is still running.
  const int parent = ConnectTo(addr);
  ASSERT_GE(parent, 0);
  // The kernel completes the connection and buffers the frame while the socket is listening, so
  // both calls succeed before the bridge has accepted anything.
  ASSERT_TRUE(SendAll(parent, Frame(1, Bytes(8, 9))));
  ASSERT_TRUE(run.lines_.WaitFor("STATE CONNECTING"));
  for (const auto& l : run.lines_.Snapshot()) EXPECT_NE(l.rfind("LOG parent", 0), 0u) << l;
  {
    std::lock_guard<std::mutex> lock(run.client_.record->mu);
    EXPECT_EQ(run.client_.record->sample_calls, 0u);
  }

  run.client_.OpenGate();
  ASSERT_TRUE(run.client_.record->WaitCounts(1, 0));
  ::close(parent);
  EXPECT_EQ(run.Finish(), kExitOk);
  const auto lines = run.lines_.AllAfterClose();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "STATE CONNECTED");
  EXPECT_EQ(lines[3], "LOG publishing as 'publisher-1' name=''");
  EXPECT_EQ(lines[4].rfind("LOG parent connected from ", 0), 0u);
}

TEST(Bridge, SecondConnectionIsNeverServed) {
  BridgeRun run({"--url", "wss://h"});
  run.Start();
  const std::string addr = run.ReadyAddress();
  const int first = ConnectTo(addr);
  // Without this wait both connections could sit in the queue together, and the test would not
  // know that the first is the one being served.
  ASSERT_TRUE(run.lines_.WaitFor("LOG parent connected from ", true));
  const int second = ConnectTo(addr);  // completes in the listen queue
  ASSERT_GE(second, 0);
  ASSERT_TRUE(SendAll(second, Frame(2, Bytes(4, 7))));
  ASSERT_TRUE(SendAll(first, Frame(2, Bytes(3, 1))));
  ASSERT_TRUE(run.client_.record->WaitCounts(0, 1));
  ::close(first);
  EXPECT_EQ(run.Finish(), kExitOk);
  // The second connection sent its four-byte frame before the first sent its three-byte one, so
  // data holding just the latter shows that the queued connection was not read.
  EXPECT_EQ(run.client_.record->data, (std::vector<std::vector<uint8_t>>{Bytes(3, 1)}));
  // The listener is closed at shut-down, so the queued connection is dropped.
  timeval tv{10, 0};
  ::setsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  // Either ending counts: 0 for an orderly close, -1 for a reset, which unread data on the queued
  // connection can cause.
  EXPECT_LE(::recv(second, &b, 1, 0), 0);
  ::close(second);
}

TEST(Bridge, AcceptFailureLeavesAndEndsWithZero) {
  BridgeRun run({"--url", "wss://h"});
  // Shutting down the listening socket makes accept fail once the start-up has gone through. The
  // room has been joined by then, so the bridge reports the error, still disconnects, and returns
  // kExitOk rather than kExitFailure.
  run.options_.on_listening = [](int fd) { ::shutdown(fd, SHUT_RDWR); };
  run.Start();
  EXPECT_EQ(run.Finish(), kExitOk);
  const auto lines = run.lines_.AllAfterClose();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "STATE CONNECTED");
  EXPECT_EQ(lines[4].rfind("STATE ERROR accept: ", 0), 0u) << lines[4];
  EXPECT_EQ(run.client_.record->calls.back(), "disconnect");
}

// One row of the table below: arrange makes a single step of the fake fail before the run starts,
// and want_calls shows how far the start-up got.
struct StartupFailure {
  std::string name;
  std::function<void(FakeRoomClient&)> arrange;
  std::string want_line;
  std::vector<std::string> want_calls;
};

// Connect, track and publish are failed in turn. The expected calls end with the failing step, so
// no disconnect follows even where the connect itself succeeded.
TEST(Bridge, StartupFailuresEndWithOneErrorLineAndNoLeave) {
  const std::vector<StartupFailure> cases = {
      {"connect",
       [](FakeRoomClient& c) { c.connect_error = Error("unauthorized: bad token"); },
       "STATE ERROR connect: unauthorized: bad token",
       {"connect:wss://h:tok"}},
      // A server's error text with line breaks still makes one status line.
      {"multi-line text",
       [](FakeRoomClient& c) { c.connect_error = Error("unauthorized: bad\r\ntoken\n"); },
       "STATE ERROR connect: unauthorized: bad token",
       {"connect:wss://h:tok"}},
      {"track",
       [](FakeRoomClient& c) { c.track_error = Error("codec not supported"); },
       "STATE ERROR create track: codec not supported",
       {"connect:wss://h:tok", "track"}},
      {"publish",
       [](FakeRoomClient& c) { c.publish_error = Error("timed out publishing track"); },
       "STATE ERROR publish track: timed out publishing track",
       {"connect:wss://h:tok", "track", "publish:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRun run({"--url", "wss://h"});
    c.arrange(run.client_);
    run.Start();
    EXPECT_EQ(run.Finish(), kExitFailure);
    const auto lines = run.lines_.AllAfterClose();
    // The three lines are READY, CONNECTING and the error, so STATE CONNECTED must not be written
    // until publishing has succeeded.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "STATE CONNECTING");
    // In the multi-line case the \r\n between the words becomes one space and the final \n
    // vanishes: "bad\r\ntoken\n" is reported as "bad token".
    EXPECT_EQ(lines[2], c.want_line);
    EXPECT_EQ(run.client_.record->calls, c.want_calls);
  }
}

// The room's callbacks arrive on other threads while the pump writes its own lines; every line
// stays whole and the pump keeps serving after a loss.
TEST(Bridge, CallbacksFromOtherThreadsWhilePumping) {
  BridgeRun run({"--url", "wss://h"});
  // Ten of the twenty samples sent below fail, which must be logged without ending the pump.
  run.client_.record->failing_samples = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  run.Start();
  const int parent = ConnectTo(run.ReadyAddress());
  ASSERT_TRUE(run.lines_.WaitFor("LOG parent connected from ", true));
  const RoomEvents events = run.client_.events();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&events] {
      for (int i = 0; i < 20; ++i) {
        events.on_reconnecting();
        events.on_reconnected();
      }
      events.on_disconnected();
    });
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendAll(parent, Frame(1, Bytes(20, 1))));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(run.client_.record->WaitCounts(20, 0));
  ::close(parent);
  EXPECT_EQ(run.Finish(), kExitOk);

  size_t reconnecting = 0, connected = 0, disconnected = 0, failed = 0;
  for (const auto& l : run.lines_.AllAfterClose()) {
    if (l == "STATE RECONNECTING")
      ++reconnecting;
    else if (l == "STATE CONNECTED")
      ++connected;
    else if (l == "STATE DISCONNECTED")
      ++disconnected;
    else if (l == "LOG write sample: track not bound")
      ++failed;
    else
      EXPECT_TRUE(l.rfind("READY ", 0) == 0 || l == "STATE CONNECTING" || l.rfind("LOG p", 0) == 0)
          << l;
  }
  // Three threads make 20 rounds each, so there are 3 * 20 = 60 RECONNECTING lines and as many
  // CONNECTED ones, plus one from the start-up: 61. Each thread ends with one disconnect, giving
  // 3. Of 20 samples 10 fail, leaving 10 recorded. A torn or merged line would match none of the
  // branches above and fail there, or leave a count short.
  EXPECT_EQ(reconnecting, 60u);
  EXPECT_EQ(connected, 61u);
  EXPECT_EQ(disconnected, 3u);
  EXPECT_EQ(failed, 10u);
  EXPECT_EQ(run.client_.record->samples.size(), 10u);
}

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrin-bridge-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A socket file that nobody listens on, as a run that was killed leaves behind.
void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // copy adds no terminator; the zeroed struct supplies it, provided the path is shorter than
  // sun_path. Closing the descriptor without unlinking the path is what leaves the file behind.
  path.copy(sun.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ::close(fd);
}

TEST(Bridge, ServesOneParentOverAPrivateUnixSocket) {
  TempDir dir;
  const std::string path = dir.path() + "/frames.sock";
  // The bridge must replace this leftover instead of failing with the address in use; a socket
  // that still has a listener is treated differently in the next test.
  MakeStaleSocket(path);
  BridgeRun run({"--url", "wss://h", "--addr", "unix:" + path});
  run.Start();
  ASSERT_EQ(run.ReadyAddress(), "unix:" + path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // only this user can connect

  const int parent = ConnectTo("unix:" + path);
  ASSERT_GE(parent, 0);
  ASSERT_TRUE(SendAll(parent, Concat({Frame(1, Bytes(10, 1)), Frame(2, Bytes(5, 2))})));
  ASSERT_TRUE(run.client_.record->WaitCounts(1, 1));
  ::close(parent);
  EXPECT_EQ(run.Finish(), kExitOk);

  const auto lines = run.lines_.AllAfterClose();
  ASSERT_EQ(lines.size(), 6u);
  // The test itself is the connecting process, so the peer credentials in the log are its own pid
  // and effective uid.
  EXPECT_EQ(lines[4], "LOG parent connected from pid " + std::to_string(::getpid()) + " uid " +
                          std::to_string(::geteuid()));
  EXPECT_EQ(run.client_.record->samples, std::vector<std::vector<uint8_t>>{Bytes(10, 1)});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)))
      << "the socket file is removed at the end";
}

TEST(Bridge, UnixSocketThatCannotBeMadeFailsTheStartAndTouchesNothing) {
  TempDir dir;
  const std::string file = dir.path() + "/not-a-socket";
  std::ofstream(file) << "keep me";
  const std::string live = dir.path() + "/live.sock";
  // This listener stays in scope for the whole test, so its socket is not stale and the bridge
  // must not unlink it.
  auto other = FrameListener::Listen("unix:" + live);  // another program's socket
  ASSERT_TRUE(other.ok()) << other.error().message();
  struct Case {
    std::string addr;
    std::string error;
  };
  // The path of x characters is 121 bytes long with its slash, above the limit of 107, which
  // together with a terminator fills the 108 bytes of sun_path on Linux.
  const std::vector<Case> cases = {
      {"unix:" + file, "file exists and is not a socket"},
      {"unix:" + live, "bind: Address already in use"},
      {"unix:" + dir.path() + "/missing/frames.sock", "bind: No such file or directory"},
      {"unix:/" + std::string(120, 'x'), "socket path longer than 107 bytes"},
      {"unix:", "empty socket path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    BridgeRun run({"--url", "wss://h", "--addr", c.addr});
    run.Start();
    EXPECT_EQ(run.Finish(), kExitFailure);
    // The whole output is compared, so neither READY nor STATE CONNECTING may appear: listening
    // fails before the room is contacted.
    EXPECT_EQ(run.lines_.AllAfterClose(),
              std::vector<std::string>{"STATE ERROR listen on " + c.addr + ": " + c.error});
  }
  std::ifstream kept(file);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_GE(ConnectTo("unix:" + live), 0) << "the live socket still serves its owner";
}

// STATS lines: the program's own counts, the room's figures, and nothing that is not known.
TEST(Bridge, StatsLinesCountFramesAndCarryTheRoomsFigures) {
  BridgeRun run({"--url", "wss://h", "--stats-interval", "10ms"});
  run.client_.record->failing_data = {1};
  RoomStats& rs = run.client_.record->stats;  // read only once the room exists
  // The figures are filled in before Start because the bridge thread reads them later. The units
  // change on the way out: 12,340 microseconds print as rtt_ms=12.3, 1,500 as jitter_ms=1.5, and
  // the fraction 0.25 gets three decimals.
  rs.rtp_packets = 3;
  rs.rtp_bytes = 30;
  rs.round_trip_time = std::chrono::microseconds(12'340);
  rs.fraction_lost = 0.25;
  rs.packets_lost = 2;
  rs.jitter = std::chrono::microseconds(1'500);
  rs.local_candidate = "relay/udp";
  rs.remote_candidate = "host/udp";
  run.Start();
  const int parent = ConnectTo(run.ReadyAddress());
  ASSERT_GE(parent, 0);
  // A line that appears before any frame is sent comes from the interval; the exact totals are
  // checked on the last line, written at shut-down.
  ASSERT_TRUE(run.lines_.WaitFor("STATS state=connected ", true));
  ASSERT_TRUE(SendAll(
      parent, Concat({Frame(1, Bytes(10, 1)), Frame(1, Bytes(10, 2)), Frame(1, Bytes(10, 3)),
                      Frame(2, Bytes(5, 4)), Frame(2, Bytes(5, 5))})));
  ASSERT_TRUE(run.client_.record->WaitCounts(3, 2));
  const RoomEvents events = run.client_.events();
  events.on_reconnecting();
  events.on_reconnected();
  // Two data frames were sent and one failed, so data_frames is 1; the two unacknowledged ones
  // reported here add to that failure, 1 + 2 = 3. The reconnecting and reconnected pair counts as
  // one reconnection.
  events.on_data_unacknowledged(2);
  ::close(parent);
  EXPECT_EQ(run.Finish(), kExitOk);

  const auto lines = run.lines_.AllAfterClose();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "LOG parent socket closed; disconnecting");
  EXPECT_EQ(lines.back(),
            "STATS state=connected reconnections=1 audio_frames=3 audio_failed=0 data_frames=1 "
            "data_failed=3 rtp_packets=3 rtp_bytes=30 rtt_ms=12.3 fraction_lost=0.250 "
            "packets_lost=2 jitter_ms=1.5 local_candidate=relay/udp remote_candidate=host/udp");
  EXPECT_EQ(run.client_.record->calls.back(), "disconnect") << "the totals come before the leave";
}

TEST(BridgeStats, LeavesOutWhatIsNotKnownYet) {
  BridgeStats stats;
  const std::string own =
      "state=connecting reconnections=0 audio_frames=0 audio_failed=0 data_frames=0 "
      "data_failed=0";
  EXPECT_EQ(stats.Line(), own) << "before there is a room";

  auto record = std::make_shared<FakeRoomClient::Record>();
  auto room = std::make_shared<FakeRoomClient::FakeRoom>(record, "id", Error());
  stats.SetRoom(room);
  // Zero is a known value and is printed, while figures left unset, such as the round-trip time,
  // are omitted.
  record->stats.rtp_packets = 0;
  record->stats.rtp_bytes = 0;
  stats.OnState(LinkState::kDisconnected);
  EXPECT_EQ(stats.Line(),
            "state=disconnected reconnections=0 audio_frames=0 audio_failed=0 data_frames=0 "
            "data_failed=0 rtp_packets=0 rtp_bytes=0")
      << "no receiver report yet, no selected pair";
  // BridgeStats must not own the room: once the test gives up its reference, the room's figures
  // have to vanish from the line while the program's own counts remain.
  room.reset();
  stats.OnState(LinkState::kConnecting);
  EXPECT_EQ(stats.Line(), own) << "the room is gone";
}

}  // namespace
}  // namespace tavrin::bridge
