/*
 * Pins down the text that two loggers write and how the second one's level settings are parsed.
 * The format tests compare the results of FormatEntry and Value::Render directly. The tests of
 * real output hand a logger the write end of a pipe, close that end once writing is over, and
 * match what was read against a regular expression. That also shows that lines stay whole when
 * threads write at once, and that text from outside cannot break a line.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "roomclient/base/logger.h"
#include "rtc/base/log.h"

namespace tavrin::log {
namespace {

using namespace std::chrono_literals;

// Info and warning entries share one shape, with the error after the fields. Error entries carry
// no level and put the error right after the message, as null when there is none.
TEST(LoggerFormat, EntryShapes) {
  const Error err("boom");
  EXPECT_EQ(FormatEntry(Level::kInfo, "joined", nullptr, Logger::MakeFields("room", "r1", "n", 3)),
            R"("level"=0 "msg"="joined" "room"="r1" "n"=3)");
  EXPECT_EQ(FormatEntry(Level::kWarn, "could not", &err, Logger::MakeFields("track", "TR_x")),
            R"("level"=0 "msg"="could not" "track"="TR_x" "error"="boom")");
  EXPECT_EQ(FormatEntry(Level::kError, "failed", &err, Logger::MakeFields("url", "wss://h")),
            R"("msg"="failed" "error"="boom" "url"="wss://h")");
  EXPECT_EQ(FormatEntry(Level::kError, "failed", nullptr, {}), R"("msg"="failed" "error"=null)");
}

// The expected texts are mostly raw strings, so \n in them is a backslash and an n. Valid UTF-8
// passes unchanged, while the stray byte 0xC3 before "(" is escaped as \xc3.
TEST(LoggerFormat, ValuesRender) {
  struct Case {
    Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Value("plain"), R"("plain")"},
      {Value(std::string("quote\" back\\ nl\n tab\t")), R"("quote\" back\\ nl\n tab\t")"},
      {Value(std::string("\x01\x7f")), R"("\x01\x7f")"},
      {Value(std::string("caf\xC3\xA9")), "\"caf\xC3\xA9\""},
      {Value(std::string("bad\xC3(")), R"("bad\xc3(")"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-42), "-42"},
      {Value(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(0.1), "0.1"},
      {Value(0ns), "0s"},
      {Value(1500ms), "1.5s"},
      {Value(20ms), "20ms"},
      {Value(300us), "300\xC2\xB5s"},
      {Value(7ns), "7ns"},
      {Value(-2s), "-2s"},
      {Value(std::chrono::minutes(61) + 5s), "1h1m5s"},
      {Value(Secret("eyJhbGciOi.secret")), R"("[REDACTED]")"},
      {Value(Error("x failed")), R"("x failed")"},
      {Value(Value::Raw{"{a:1}"}), "{a:1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Render(), c.want);
}

// Returns only at end of file or on an error, so the write end must be closed for it to finish.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LineLogger, WholeLinesFromManyThreadsAndDebugDropped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto logger = std::make_shared<LineLogger>(fds[1]);
  std::string reader_out;
  // Must read while the writers run: 800 lines of over 200 bytes exceed what a pipe normally
  // holds, and the writers would block for good.
  std::thread reader([&] { reader_out = ReadAll(fds[0]); });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([logger, t] {
      // Each thread has its own letter, so thread 2 writes 200 times "c". The pattern's
      // back-reference demands 200 equal letters, and a line mixed from two threads fails.
      const std::string filler(200, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) {
        logger->Info("entry", "thread", t, "i", i, "filler", filler);
        logger->Debug("never shown", "thread", t);
      }
    });
  }
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  const std::regex line_re(
      R"re(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "level"=0 "msg"="entry" "thread"=(\d) "i"=\d+ "filler"="([a-d])\2{199}")re");
  size_t lines = 0;
  size_t start = 0;
  while (start < reader_out.size()) {
    const size_t nl = reader_out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = reader_out.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    // Ties the letter to the thread number in the same line: "2" must come with "c".
    EXPECT_EQ(m[2].str()[0], static_cast<char>('a' + (m[1].str()[0] - '0')));
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace tavrin::log

namespace tavrin::rtc {
namespace {

TEST(RtcLogSettings, ParsesLevelsPerScope) {
  // A bare level sets the default and scope=level overrides it. An unknown level leaves its scope
  // at the default, and an entry without a scope name changes nothing, so "pc" stays at warn.
  const auto f = LoggerFactory::Parse(" warn , ice=debug,dtls=off,sctp=bogus,=info");
  EXPECT_EQ(f.LevelFor("ice"), LogLevel::kDebug);
  EXPECT_EQ(f.LevelFor("dtls"), LogLevel::kDisabled);
  EXPECT_EQ(f.LevelFor("sctp"), LogLevel::kWarn);
  EXPECT_EQ(f.LevelFor("pc"), LogLevel::kWarn);
  EXPECT_EQ(LoggerFactory::Parse("").LevelFor("ice"), LogLevel::kError);
}

TEST(RtcLogSettings, LineFormat) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Empty settings mean error level, so the Warnf line below must not appear.
  const auto f = LoggerFactory::Parse("", fds[1]);
  auto log = f.NewLogger("ice");
  log->Warnf("hidden %d", 1);
  log->Errorf("selected pair %s failed", "host");
  // A peer's text cannot start a line of its own, least of all a status line.
  log->Errorf("bad reply %s", "x\r\nSTATE CONNECTED\x1b\t\n");
  ::close(fds[1]);
  char buf[512];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string out(buf, static_cast<size_t>(n));
  // The whole output has to match, so an extra line would fail. CR, LF and ESC inside the text
  // come out as visible escapes, the tab stays a tab, and the text's own final newline adds no
  // second line end.
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          R"(ice ERROR: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} selected pair host failed\n)"
          R"(ice ERROR: \S+ \S+ bad reply x\\r\\nSTATE CONNECTED\\x1b\t\n)")))
      << out;
}

}  // namespace
}  // namespace tavrin::rtc
