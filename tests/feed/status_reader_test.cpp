// The reader of the program's output: status lines to one descriptor and everything else to
// another, whatever way the bytes are cut, and what the parent waits for (READY, CONNECTED, an
// error line, the end).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "feed/child.h"

namespace tavrin::feed {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void CloseWrite() {
    ::close(fd[1]);
    fd[1] = -1;
  }
  std::string Drain() {
    std::string s;
    char buf[256];
    ::fcntl(fd[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;)
      s.append(buf, static_cast<size_t>(n));
    return s;
  }
  int fd[2] = {-1, -1};
};

bool Write(int fd, const std::string& s) {
  return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

TEST(StatusReader, RoutesLinesAndReportsState) {
  Pipe child, status, other;
  auto reader = StatusReader::Start(child.fd[0], status.fd[1], other.fd[1]);
  ASSERT_NE(reader, nullptr);
  const auto soon = [] { return std::chrono::steady_clock::now() + 20s; };

  // Cut in the middle of lines and of their prefixes.
  ASSERT_TRUE(Write(child.fd[1], "REA"));
  ASSERT_TRUE(
      Write(child.fd[1], "DY 127.0.0.1:4000\nSTATE CONNECTING\npc ERROR: 2026/12/16 x\nST"));
  auto st =
      reader->WaitUntil([](const StatusReader::State& s) { return s.ready.has_value(); }, soon());
  EXPECT_EQ(st.ready, "127.0.0.1:4000");
  EXPECT_FALSE(st.connected);
  ASSERT_TRUE(Write(child.fd[1], "ATE CONNECTED\nREADY 127.0.0.1:1\nSTATE ERROR late\n"));
  st = reader->WaitUntil([](const StatusReader::State& s) { return s.error.has_value(); }, soon());
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.ready, "127.0.0.1:4000") << "the first READY counts";
  EXPECT_EQ(st.error, "ERROR late");
  EXPECT_FALSE(st.ended);

  ASSERT_TRUE(Write(child.fd[1], "LOG last words without a line feed"));
  child.CloseWrite();
  st = reader->WaitUntil([](const StatusReader::State& s) { return s.ended; }, soon());
  EXPECT_TRUE(st.ended);
  reader->Stop();
  reader->Stop();  // idempotent

  EXPECT_EQ(status.Drain(),
            "READY 127.0.0.1:4000\nSTATE CONNECTING\nSTATE CONNECTED\nREADY 127.0.0.1:1\n"
            "STATE ERROR late\nLOG last words without a line feed\n");
  EXPECT_EQ(other.Drain(), "pc ERROR: 2026/12/16 x\n");
}

TEST(StatusReader, StopsWhileTheOutputStaysOpen) {
  Pipe child, status, other;
  auto reader = StatusReader::Start(child.fd[0], status.fd[1], other.fd[1]);
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(Write(child.fd[1], "STATE CONNECTING\n"));
  // A deadline that passes returns the state as it is.
  const auto st = reader->WaitUntil([](const StatusReader::State& s) { return s.connected; },
                                    std::chrono::steady_clock::now() + 10ms);
  EXPECT_FALSE(st.connected);
  reader->Stop();  // the write end is still open: Stop must not wait for the end of the output
  EXPECT_TRUE(reader->Snapshot().ended);
  reader.reset();
}

}  // namespace
}  // namespace tavrin::feed
