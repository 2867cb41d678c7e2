// tavrin-feed as a user runs it, against stand-ins for the program: a small Python program that
// speaks the frame socket and counts what arrives, and shell one-liners that fail in the ways a
// real child can (no READY, an early end, a refused connection).
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/byte_order.h"
#include "feed/wav.h"
#include "tests/feed/ogg_writer.h"
#include "tests/feed/run_process.h"

namespace tavrin::feed {
namespace {

using testing::ProcessOutcome;
using testing::RunProcess;

// Listens, reports like the program, counts the frames and, by its argument: ends with that
// exit code, ends with 4 after ten audio frames ("die"), or does not end after the socket
// closed ("hang"). It says "LOG receiving" at the first audio frame. "--record PATH" writes each
// audio payload there (4-byte big-endian length, then the bytes); "--unix PATH" listens on a
// Unix-domain socket at PATH instead of TCP.
const char* kFakeProgram = R"(
import socket, struct, sys, time
mode = sys.argv[1]
opts = dict(zip(sys.argv[2::2], sys.argv[3::2]))
record = open(opts["--record"], "wb") if "--record" in opts else None
if "--unix" in opts:
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(opts["--unix"])
    srv.listen(1)
    print("READY unix:" + opts["--unix"], flush=True)
else:
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print("READY 127.0.0.1:%d" % srv.getsockname()[1], flush=True)
print("STATE CONNECTING", flush=True)
print("pc ERROR: noise from the stack", flush=True)
print("STATE CONNECTED", flush=True)
conn, _ = srv.accept()
f = conn.makefile("rb")
audio, texts = 0, []
while True:
    h = f.read(5)
    if len(h) < 5:
        break
    n = struct.unpack(">I", h[1:])[0]
    p = f.read(n)
    if h[0] == 1:
        audio += 1
        if audio == 1:
            print("LOG receiving", flush=True)
        if record:
            record.write(h[1:] + p)
            record.flush()
        if mode == "die" and audio == 10:
            sys.exit(4)
    else:
        texts.append(p.decode())
print("LOG audio=%d data=%s" % (audio, "|".join(texts)), flush=True)
if mode == "hang":
    time.sleep(60)
sys.exit(int(mode) if mode.isdigit() else 0)
)";

class FeedProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = ::testing::TempDir() + "/feed_fake_program.py";
    std::ofstream(fake_) << kFakeProgram;
    WavAudio audio{16000, 1, std::vector<int16_t>(16000 * 3 / 10, 1000)};  // 0.3 s: 15 frames
    wav_ = ::testing::TempDir() + "/feed_process_test.wav";
    const auto bytes = EncodeWav(audio);
    std::ofstream(wav_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  ProcessOutcome Feed(std::vector<std::string> args) {
    args.insert(args.begin(), TAVRIN_FEED_BIN);
    return RunProcess(args, {});
  }

  std::string fake_;
  std::string wav_;
};

TEST_F(FeedProcessTest, FeedsTheProgramAndReportsItsEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string mode;
    int code;
    std::string log;      // the fake program's count, as it reports it
    std::string summary;  // the last line of standard output
    std::string err;      // a piece of standard error
    std::string ready = "READY 127.0.0.1:";
  };
  const std::string unix_path = ::testing::TempDir() + "/feed_frames.sock";
  ::unlink(unix_path.c_str());
  const std::vector<Case> cases = {
      {"a unix: address",
       {"--seconds", "0.2", "--data-interval", "0.1"},
       "0 --unix " + unix_path,
       0,
       "LOG audio=10 data=tavrin-feed 0|tavrin-feed 1",
       "SUMMARY audio_frames=10 data_frames=2 exit_code=0",
       "",
       "READY unix:" + unix_path + "\n"},
      {"tone with data",
       {"--seconds", "0.4", "--data-interval", "0.2"},
       "0",
       0,
       "LOG audio=20 data=tavrin-feed 0|tavrin-feed 1",
       "SUMMARY audio_frames=20 data_frames=2 exit_code=0",
       "pc ERROR: noise from the stack\n"},
      {"the WAV's length",
       {"--wav", wav_, "--data-interval", "0"},
       "0",
       0,
       "LOG audio=15 data=",
       "SUMMARY audio_frames=15 data_frames=0 exit_code=0",
       ""},
      {"the WAV again for longer",
       {"--wav", wav_, "--seconds=0.5", "-data-interval=0"},
       "0",
       0,
       "LOG audio=25 data=",
       "SUMMARY audio_frames=25 data_frames=0 exit_code=0",
       ""},
      {"the program's exit code",
       {"--seconds", "0.1"},
       "7",
       7,
       "LOG audio=5 data=tavrin-feed 0",
       "SUMMARY audio_frames=5 data_frames=1 exit_code=7",
       ""},
      {"a program that dies while fed",
       {"--seconds", "1"},
       "die",
       4,
       "",
       "exit_code=4",
       "tavrin-feed: write frame: "},
      {"a program that does not end",
       {"--seconds", "0.1", "--exit-timeout", "0.2"},
       "hang",
       1,
       "LOG audio=5 data=tavrin-feed 0",
       "SUMMARY audio_frames=5 data_frames=1 exit_code=143",
       "tavrin-feed: the program did not end within 0.2 s after the frame socket closed; "
       "sending SIGTERM\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.flags;
    for (const char* a : {"--", "/usr/bin/python3"}) args.emplace_back(a);
    args.push_back(fake_);
    std::istringstream mode(c.mode);
    for (std::string word; mode >> word;) args.push_back(word);
    const ProcessOutcome o = Feed(args);
    EXPECT_EQ(o.code, c.code) << o.err;
    // Status lines are echoed to standard output in order; other lines go to standard error.
    EXPECT_EQ(o.out.find(c.ready), 0u) << o.out;
    EXPECT_NE(o.out.find("\nSTATE CONNECTING\nSTATE CONNECTED\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("noise"), std::string::npos);
    if (!c.log.empty()) {
      EXPECT_NE(o.out.find("\n" + c.log + "\n"), std::string::npos) << o.out;
    }
    ASSERT_GT(o.out.size(), c.summary.size());
    EXPECT_EQ(o.out.substr(o.out.size() - c.summary.size() - 1), c.summary + "\n") << o.out;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
}

// Raw PCM from a pipe, to its end or cut by --seconds from an endless one, and an Ogg Opus file
// passed through: the program receives exactly the frames that the input holds.
TEST_F(FeedProcessTest, StreamedInputs) {
  std::vector<testing::Bytes> packets;
  for (uint8_t i = 0; i < 12; ++i) packets.push_back(testing::OpusPacket20ms(i, 20 + 90 * i));
  const std::string ogg = ::testing::TempDir() + "/feed_process_test.opus";
  const auto stream = testing::OggOpusStream(packets, 77, 5);
  std::ofstream(ogg, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  const std::string record = ::testing::TempDir() + "/feed_process_test.frames";
  const std::string feed = std::string(TAVRIN_FEED_BIN) + " --data-interval 0 ";
  const std::string program = " -- /usr/bin/python3 " + fake_ + " 0 --record " + record;
  struct Case {
    std::string name;
    std::string shell;
    int64_t frames;
  };
  const std::vector<Case> cases = {
      // 30 blocks of 640 bytes and 100 bytes more: 31 frames, the last one padded.
      {"16 kHz mono from a pipe, to its end",
       "head -c 19300 /dev/zero | " + feed + "--pcm - --rate 16000 --channels 1" + program, 31},
      {"endless standard input, cut by --seconds",
       "cat /dev/zero | " + feed + "--pcm - --seconds 0.2" + program, 10},
      {"Ogg Opus from a file", feed + "--ogg " + ogg + program, 12},
      {"Ogg Opus from a pipe, cut by --seconds",
       "cat " + ogg + " | " + feed + "--ogg - --seconds 0.1" + program, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(record.c_str());
    const ProcessOutcome o = RunProcess({"/bin/sh", "-c", c.shell}, {});
    EXPECT_EQ(o.code, 0) << o.err;
    const std::string n = std::to_string(c.frames);
    EXPECT_NE(o.out.find("\nLOG audio=" + n + " data=\n"), std::string::npos) << o.out;
    const std::string summary = "SUMMARY audio_frames=" + n + " data_frames=0 exit_code=0\n";
    ASSERT_GT(o.out.size(), summary.size());
    EXPECT_EQ(o.out.substr(o.out.size() - summary.size()), summary);
    if (c.name.find("Ogg") == std::string::npos) continue;
    // The payloads are the stream's packets, byte for byte.
    std::ifstream in(record, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
    std::vector<testing::Bytes> got;
    for (size_t pos = 0; pos + 4 <= b.size();) {
      const size_t len = GetBe32(&b[pos]);
      pos += 4;
      ASSERT_LE(pos + len, b.size());
      got.emplace_back(b.begin() + static_cast<ptrdiff_t>(pos),
                       b.begin() + static_cast<ptrdiff_t>(pos + len));
      pos += len;
    }
    EXPECT_EQ(got, std::vector<testing::Bytes>(packets.begin(),
                                               packets.begin() + static_cast<ptrdiff_t>(c.frames)));
  }
}

// Ctrl-C (SIGINT to the whole process group, as a terminal sends it) and SIGTERM: the program,
// in a group of its own, is not hit; the feed stops and closes the socket, so the program leaves
// and ends by itself; a program that does not end gets SIGTERM after --exit-timeout, or at once
// on a second Ctrl-C; a program still starting gets SIGTERM. tavrin-feed ends with 128 + the
// signal, after its summary.
TEST_F(FeedProcessTest, TerminationRequestsAreForwarded) {
  struct Step {
    std::string after;  // sent once standard output holds this
    int sig;
    bool group;  // to the process group (a terminal's Ctrl-C) or to tavrin-feed alone
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after tavrin-feed's path
    std::vector<Step> steps;
    int code;
    std::string summary_end;  // the end of the summary line
    std::string err;          // a piece of standard error
    bool counted;             // the stand-in saw the socket close and counted the frames
  };
  const std::vector<std::string> fake = {"--", "/usr/bin/python3", fake_};
  // An input that holds one frame of PCM and then stays open without more.
  const std::string fifo = ::testing::TempDir() + "/feed_input.fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // no wait for a reader
  ASSERT_GE(fifo_fd, 0);
  const std::vector<char> frame(3840);
  ASSERT_EQ(::write(fifo_fd, frame.data(), frame.size()), 3840);
  auto with = [&](std::vector<std::string> flags, const std::string& mode) {
    flags.insert(flags.end(), fake.begin(), fake.end());
    flags.push_back(mode);
    return flags;
  };
  const std::vector<Case> cases = {
      {"Ctrl-C while feeding",
       with({"--seconds", "60"}, "0"),
       {{"LOG receiving\n", SIGINT, true}},
       130,
       " exit_code=0",
       "tavrin-feed: SIGINT: closing the frame socket; the program leaves the room\n",
       true},
      {"SIGTERM while feeding",
       with({"--seconds", "60"}, "0"),
       {{"LOG receiving\n", SIGTERM, false}},
       143,
       " exit_code=0",
       "tavrin-feed: SIGTERM: closing the frame socket",
       true},
      {"a program that ignores the close",
       with({"--seconds", "60", "--exit-timeout", "0.3"}, "hang"),
       {{"LOG receiving\n", SIGINT, true}},
       130,
       " exit_code=143",
       "tavrin-feed: the program did not end within 0.3 s after the frame socket closed; "
       "sending SIGTERM\n",
       true},
      {"a second Ctrl-C",
       with({"--seconds", "60", "--exit-timeout", "600"}, "hang"),
       {{"LOG receiving\n", SIGINT, true}, {"LOG audio=", SIGINT, true}},
       130,
       " exit_code=143",
       "tavrin-feed: SIGINT: closing the frame socket",
       true},
      {"Ctrl-C while the input has nothing to read",
       with({"--pcm", fifo, "--data-interval", "0"}, "0"),
       {{"LOG receiving\n", SIGINT, true}},
       130,
       "SUMMARY audio_frames=1 data_frames=0 exit_code=0",
       "tavrin-feed: SIGINT: closing the frame socket",
       true},
      {"Ctrl-C while the program starts",
       {"--", "/bin/sh", "-c", "echo READY 127.0.0.1:1; exec sleep 60"},
       {{"READY", SIGINT, true}},
       130,
       "SUMMARY audio_frames=0 data_frames=0 exit_code=143",
       "tavrin-feed: SIGINT: the program has not connected yet; sending it SIGTERM\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), TAVRIN_FEED_BIN);
    size_t next = 0;
    const ProcessOutcome o =
        RunProcess(argv, {}, std::chrono::seconds(120), [&](pid_t pid, const std::string& out) {
          while (next < c.steps.size() && out.find(c.steps[next].after) != std::string::npos) {
            ::kill(c.steps[next].group ? -pid : pid, c.steps[next].sig);
            ++next;
          }
        });
    EXPECT_EQ(next, c.steps.size());
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
    const size_t summary = o.out.rfind("SUMMARY ");
    ASSERT_NE(summary, std::string::npos) << o.out;
    const std::string line = o.out.substr(summary);
    EXPECT_EQ(line.substr(line.size() - c.summary_end.size() - 1), c.summary_end + "\n");
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("did not end") != std::string::npos,
              c.name == "a program that ignores the close")
        << o.err;
    if (!c.counted) continue;
    // What the stand-in counted is what tavrin-feed reports as sent: nothing was lost.
    const size_t log = o.out.find("\nLOG audio=");
    ASSERT_NE(log, std::string::npos) << o.out;
    const std::string count = o.out.substr(log + 11, o.out.find(' ', log + 11) - log - 11);
    EXPECT_EQ(line.rfind("SUMMARY audio_frames=" + count + " ", 0), 0u) << count << " " << line;
  }
  ::close(fifo_fd);
}

TEST_F(FeedProcessTest, StartFailuresEndWithAClearLine) {
  const std::string marker = ::testing::TempDir() + "/feed_started_marker";
  std::remove(marker.c_str());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;  // a piece of standard error
  };
  const std::string bad_wav = ::testing::TempDir() + "/feed_bad.wav";
  std::ofstream(bad_wav) << "RIFF....WAVEjunk";
  const std::string ogg_40ms = ::testing::TempDir() + "/feed_40ms.opus";
  const auto stream = testing::OggOpusStream({{0x10, 1, 2}, {0x10, 3, 4}});  // SILK 40 ms
  std::ofstream(ogg_40ms, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  const std::vector<Case> cases = {
      {"no program", {"--seconds", "1"}, 2, "missing the program to run (after --)\nusage: "},
      {"unknown flag",
       {"--bogus", "--", "/bin/true"},
       2,
       "flag provided but not defined: -bogus\n"},
      {"flag without its value", {"--wav"}, 2, "flag needs an argument: -wav\n"},
      {"bad number",
       {"--seconds", "soon", "--", "/bin/true"},
       2,
       "invalid value \"soon\" for flag -seconds: want 0.02 to 2678400 seconds\n"},
      {"negative interval",
       {"--data-interval=-1", "--", "/bin/true"},
       2,
       "invalid value \"-1\" for flag -data-interval"},
      {"help", {"-h"}, 0, "usage: tavrin-feed [options] -- <path to tavrin-publisher>"},
      {"a WAV that is not one: refused before the program starts",
       {"--wav", bad_wav, "--", "/bin/sh", "-c", "touch " + marker},
       1,
       "tavrin-feed: " + bad_wav + ": WAV file has no fmt chunk\n"},
      {"two inputs",
       {"--wav", bad_wav, "--ogg", "x.opus", "--", "/bin/true"},
       2,
       "flags -wav, -pcm and -ogg exclude each other\n"},
      {"a PCM rate that Opus does not take",
       {"--pcm", "-", "--rate", "44100", "--", "/bin/true"},
       2,
       "invalid value \"44100\" for flag -rate: want 8000, 12000, 16000, 24000 or 48000\n"},
      {"a channel count without PCM",
       {"--channels", "1", "--", "/bin/true"},
       2,
       "flag -channels describes the -pcm input; there is none\n"},
      {"an empty PCM input: refused before the program starts",
       {"--pcm", "/dev/null", "--", "/bin/sh", "-c", "touch " + marker},
       1,
       "tavrin-feed: /dev/null: the PCM input is empty\n"},
      {"40 ms Ogg packets: refused before the program starts",
       {"--ogg", ogg_40ms, "--", "/bin/sh", "-c", "touch " + marker},
       1,
       "tavrin-feed: " + ogg_40ms +
           ": the Ogg stream holds 40 ms Opus packets; the track takes 20 ms packets\n"},
      {"a program that cannot be started",
       {"--", "/nonexistent/tavrin-publisher"},
       1,
       "tavrin-feed: start /nonexistent/tavrin-publisher: No such file or directory\n"},
      {"no READY",
       {"--start-timeout", "0.3", "--", "/bin/sh", "-c", "exec sleep 30"},
       1,
       "tavrin-feed: no READY line from the program within 0.3 s\n"},
      {"no STATE CONNECTED",
       {"--start-timeout", "0.3", "--", "/bin/sh", "-c", "echo READY 127.0.0.1:1; exec sleep 30"},
       1,
       "tavrin-feed: no STATE CONNECTED from the program within 0.3 s\n"},
      {"an early end keeps the program's code",
       {"--", "/bin/sh", "-c", "echo READY 127.0.0.1:1; exit 3"},
       3,
       "tavrin-feed: the program ended (exit code 3) before STATE CONNECTED\n"},
      {"a start-up error line",
       {"--", "/bin/sh", "-c", "echo STATE ERROR missing --url; exit 2"},
       2,
       "tavrin-feed: the program ended (exit code 2) before STATE CONNECTED: ERROR missing "
       "--url\n"},
      {"no Unix-domain socket at the path",
       {"--", "/bin/sh", "-c",
        "echo READY unix:/nonexistent/frames.sock; echo STATE CONNECTED; exec sleep 30"},
       1,
       "tavrin-feed: connect to unix:/nonexistent/frames.sock: No such file or directory\n"},
      {"a refused connection",
       {"--", "/bin/sh", "-c", "echo READY 127.0.0.1:1; echo STATE CONNECTED; exec sleep 30"},
       1,
       "tavrin-feed: connect to 127.0.0.1:1: Connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessOutcome o = Feed(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find("SUMMARY"), std::string::npos);
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the program ran despite the bad input";
}

}  // namespace
}  // namespace tavrin::feed
