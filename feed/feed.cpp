/*
 * Parses the feeder's command line and runs one whole session from it. RunFeed takes the signals
 * over, opens the input and pulls its first packet before it starts the child, then waits on the
 * StatusReader's state for the address and the connection. Packets then go from the source through
 * Feed to the frame socket, and closing that socket is what lets the child finish. Once the child
 * runs, its output is drained before the exit code is chosen, and a termination request overrides
 * the other codes.
 */
#include "feed/feed.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <utility>

#include "common/fdio.h"
#include "common/usage.h"
#include "feed/audio.h"
#include "feed/child.h"
#include "feed/frame_socket.h"
#include "feed/input.h"
#include "feed/interrupts.h"
#include "feed/pacer.h"

namespace tavrin::feed {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsageLine =
    "usage: tavrin-feed [options] -- <path to tavrin-publisher> [its arguments...]\n"
    "The room access token goes to the program through TAVRIN_PUBLISH_TOKEN in the environment.\n";

struct FlagDef {
  const char* name;
  const char* type;
  const char* help;
  const char* def;  // shown as the default; nullptr for none
};

// The parser uses this table to decide whether a flag takes a value, and the usage text is printed
// from it. A new flag needs an entry here and a branch in SetFlag: without the entry its next
// argument is not taken as its value, without the branch it is reported as not defined. The
// defaults here are only text; the effective ones are the initialisers in FeedOptions, so change
// both together.
const FlagDef kFlags[] = {
    {"channels", "count", "channels of the --pcm input: 1 or 2", "2"},
    {"data-interval", "seconds", "send a short data frame this often; 0 sends none", "1"},
    {"exit-timeout", "seconds",
     "how long the program may take to end after the frame socket closed (then SIGTERM)", "10"},
    {"ogg", "file",
     "Ogg Opus file to send as it is, without re-encoding (20 ms packets; - for standard input)",
     nullptr},
    {"pcm", "file",
     "raw signed 16-bit little-endian PCM to send, read as it arrives (- for standard input)",
     nullptr},
    {"rate", "hertz", "sample rate of the --pcm input: 8000, 12000, 16000, 24000 or 48000",
     "48000"},
    {"seconds", "seconds",
     "how much audio to send (default: the whole WAV, PCM or Ogg input, or 5 s of tone)", nullptr},
    {"start-timeout", "seconds", "how long to wait for READY and STATE CONNECTED", "60"},
    {"tone-hz", "hertz", "frequency of the generated tone (48 kHz stereo) when no input is given",
     "440"},
    {"wav", "file", "16-bit PCM WAV file to send (mono or stereo; 8, 12, 16, 24 or 48 kHz)",
     nullptr},
};

// A finite decimal number in [min, max], or an error text.
std::optional<double> ParseNumber(const std::string& text, double min, double max) {
  // strtod consumes nothing from an empty text and returns 0, and the end check below would then
  // hold, so "" would pass as 0 wherever 0 is in range.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end must be the end of the whole string, which refuses "5s". The isfinite test is needed
  // for "nan", which compares false with both bounds and would pass the range check; "1e999"
  // overflows to infinity and is refused too.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

// Stores one value into `o` and returns an empty string, or returns the error text and leaves the
// field as it was. `name` comes without its dashes. A repeated flag overwrites the earlier value,
// so the last one wins.
std::string SetFlag(FeedOptions& o, std::string_view name, const std::string& value) {
  struct Num {
    const char* name;
    double FeedOptions::*field;
    double min, max;
    const char* range;
  };
  // Upper bounds keep the frame counts and timeouts far from overflow.
  static const Num kNums[] = {
      {"data-interval", &FeedOptions::data_interval, 0, 86400, "0 to 86400 seconds"},
      {"exit-timeout", &FeedOptions::exit_timeout, 0, 86400, "0 to 86400 seconds"},
      {"start-timeout", &FeedOptions::start_timeout, 0, 86400, "0 to 86400 seconds"},
      {"tone-hz", &FeedOptions::tone_hz, 1, 20000, "1 to 20000 Hz"},
  };
  for (auto [flag, field] :
       {std::pair{"wav", &FeedOptions::wav}, std::pair{"pcm", &FeedOptions::pcm},
        std::pair{"ogg", &FeedOptions::ogg}}) {
    if (name != flag) continue;
    // An empty name means "not given" to ParseFeedFlags and OpenInput, so accepting one here would
    // silently select another input.
    if (value.empty())
      return "invalid value \"\" for flag -" + std::string(flag) + ": empty file name";
    o.*field = value;
    return {};
  }
  if (name == "rate") {
    const auto v = ParseNumber(value, 0, 48000);
    // The range given to ParseNumber keeps the cast to uint32_t defined. The cast drops the
    // fraction, so 8000.5 would pass as 8000 without the comparison with floor.
    if (!v || !IsOpusSampleRate(static_cast<uint32_t>(*v)) || *v != std::floor(*v)) {
      return "invalid value \"" + value +
             "\" for flag -rate: want 8000, 12000, 16000, 24000 or 48000";
    }
    o.pcm_rate = static_cast<uint32_t>(*v);
    return {};
  }
  if (name == "channels") {
    // Compared as text, so "2.0" and "02" are refused and the single digit can be converted by
    // subtracting '0'.
    if (value != "1" && value != "2") {
      return "invalid value \"" + value + "\" for flag -channels: want 1 or 2";
    }
    o.pcm_channels = static_cast<uint16_t>(value[0] - '0');
    return {};
  }
  if (name == "seconds") {
    const auto v = ParseNumber(value, 0, 31 * 86400.0);
    // The lower limit is one 20 ms frame; a value such as 0.005 would round to a plan of no frames
    // at all. It is tested here rather than passed as the minimum, and both failures share one
    // message.
    if (!v || *v < 0.02) {
      return "invalid value \"" + value + "\" for flag -seconds: want 0.02 to 2678400 seconds";
    }
    o.seconds = *v;
    return {};
  }
  for (const auto& n : kNums) {
    if (name != n.name) continue;
    const auto v = ParseNumber(value, n.min, n.max);
    if (!v) {
      return "invalid value \"" + value + "\" for flag -" + n.name + ": want " + n.range;
    }
    o.*(n.field) = *v;
    return {};
  }
  return "flag provided but not defined: -" + std::string(name);
}

// The stream's default format drops trailing zeros, so 10 prints as "10" and 2.5 as "2.5", where
// std::to_string would give "10.000000".
std::string FormatSeconds(double seconds) {
  std::ostringstream s;
  s << seconds;
  return s.str();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

// Rounds to the nearest millisecond: 1.5 gives 1500, and 0.0004 gives 0, a wait that only checks
// once. The limits in SetFlag keep the largest value at 86400000.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

struct Input {
  std::unique_ptr<PacketSource> source;
  std::optional<int64_t> frames;  // the plan's; std::nullopt: until the input ends
};

// The packet source that the options ask for. `wake_fd` ends a wait for streamed input.
Result<Input> OpenInput(const FeedOptions& o, int wake_fd) {
  Input in;
  // An explicit length applies to every kind of input and is rounded to whole frames: at 20 ms
  // each, 2.5 s is 125 frames. Without it, PCM and Ogg leave `frames` empty and run until the
  // input ends.
  if (o.seconds) in.frames = std::llround(*o.seconds * kFramesPerSecond);
  std::unique_ptr<PcmSource> pcm;
  if (!o.ogg.empty() || !o.pcm.empty()) {
    auto file = InputFile::Open(o.ogg.empty() ? o.pcm : o.ogg, wake_fd);
    if (!file.ok()) return file.error();
    // Ogg input already holds Opus packets, so it returns here and skips the encoder that the PCM
    // sources are wrapped in below.
    if (!o.ogg.empty()) {
      in.source = std::make_unique<OggPacketSource>(std::move(file).value());
      return in;
    }
    pcm = std::make_unique<RawPcmSource>(std::move(file).value(), o.pcm_rate, o.pcm_channels);
  } else if (!o.wav.empty()) {
    auto wav = ReadWavFile(o.wav);
    if (!wav.ok()) return wav.error();
    auto source = std::make_unique<WavSource>(std::move(wav).value());
    if (!in.frames) in.frames = source->BlocksPerPass();
    pcm = std::move(source);
  } else {
    if (!in.frames) in.frames = 5 * kFramesPerSecond;
    pcm = std::make_unique<ToneSource>(o.tone_hz, 48000, 2);
  }
  auto packets = OpusPacketSource::New(std::move(pcm));
  if (!packets.ok()) return packets.error();
  in.source = std::move(packets).value();
  return in;
}

}  // namespace

FeedFlagParse ParseFeedFlags(const std::vector<std::string>& args) {
  FeedFlagParse result;
  // The options hold 48000 and 2 from the start, so their values cannot show whether -rate or
  // -channels was given; these two remember it for the check after the loop.
  bool rate_set = false, channels_set = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" or an empty argument also ends the flags, and it is not skipped: `i` still points
    // at it, so it becomes the program. After "--", by contrast, `i` has moved past the separator.
    if (arg.size() < 2 || arg[0] != '-') break;  // the program's path
    std::string_view name(arg);
    name.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.outcome = FeedFlagParse::Outcome::kError;
      result.message = "bad flag syntax: " + arg;
      return result;
    }
    ++i;
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    // Help returns at once, so later arguments are not looked at, but an error in an earlier flag
    // has already been returned.
    if (name == "h" || name == "help") {
      result.outcome = FeedFlagParse::Outcome::kHelp;
      return result;
    }
    bool known = false;
    for (const auto& f : kFlags) known = known || name == f.name;
    // The next argument is taken as it is, even if it starts with a dash; that is how "-pcm -"
    // selects standard input. An unknown flag takes nothing and goes to SetFlag with an empty
    // value, to be reported there.
    if (known && !value) {
      if (i >= args.size()) {
        result.outcome = FeedFlagParse::Outcome::kError;
        result.message = "flag needs an argument: -" + std::string(name);
        return result;
      }
      value = args[i++];
    }
    rate_set = rate_set || name == "rate";
    channels_set = channels_set || name == "channels";
    if (std::string msg = SetFlag(result.options, name, value.value_or("")); !msg.empty()) {
      result.outcome = FeedFlagParse::Outcome::kError;
      result.message = std::move(msg);
      return result;
    }
  }
  // `i` is now the index of the program: for -wav a.wav -- prog x it is 3, and the command becomes
  // prog x.
  result.options.command.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  const FeedOptions& o = result.options;
  // Each test counts as 0 or 1, so the sum is the number of inputs named. These checks come after
  // the loop because the flags may be given in any order.
  const int inputs = !o.wav.empty() + !o.pcm.empty() + !o.ogg.empty();
  if (inputs > 1) {
    result.outcome = FeedFlagParse::Outcome::kError;
    result.message = "flags -wav, -pcm and -ogg exclude each other";
  } else if (o.pcm.empty() && (rate_set || channels_set)) {
    result.outcome = FeedFlagParse::Outcome::kError;
    result.message = std::string("flag -") + (rate_set ? "rate" : "channels") +
                     " describes the -pcm input; there is none";
  } else if (result.options.command.empty()) {
    result.outcome = FeedFlagParse::Outcome::kError;
    result.message = "missing the program to run (after --)";
  }
  return result;
}

std::string FeedUsageText() {
  std::string text = kUsageLine;
  for (const auto& f : kFlags) {
    AppendFlagUsage(text, f.name, f.type, f.help, f.def != nullptr ? f.def : "");
  }
  text +=
      "Ctrl-C, SIGTERM or SIGHUP stop the feed and close the frame socket, so that the program\n"
      "leaves the room (a program still starting gets SIGTERM; a second request ends it at once);\n"
      "the exit code is then 128 + the signal (130 for Ctrl-C).\n";
  return text;
}

int RunFeed(const std::vector<std::string>& args, int out_fd, int err_fd) {
  const FeedFlagParse parsed = ParseFeedFlags(args);
  if (parsed.outcome == FeedFlagParse::Outcome::kHelp) {
    WriteAll(err_fd, FeedUsageText());
    return kExitOk;
  }
  if (parsed.outcome == FeedFlagParse::Outcome::kError) {
    WriteAll(err_fd, parsed.message + "\n" + FeedUsageText());
    return kExitUsage;
  }
  const FeedOptions& o = parsed.options;
  auto fail = [&](const std::string& text) {
    WriteAll(err_fd, "tavrin-feed: " + text + "\n");
    return kExitFailure;
  };

  // Ctrl-C, SIGTERM and SIGHUP are ours from here on. The program keeps no signal handler (a
  // signal ends it at once, without leaving the room), and it runs in a process group of its
  // own, so the terminal's Ctrl-C reaches only us; we forward the request in the way that makes
  // the program leave: by closing the frame socket, or with SIGTERM while it is still starting.
  // Every wait below also ends on a request. The exit code is then the shell's for the signal.
  auto installed = TerminationRequests::Install();
  if (!installed.ok()) return fail(installed.error().message());
  TerminationRequests& requests = **installed;
  auto interrupted = [&] { return requests.count() > 0; };
  auto interrupted_code = [&] { return 128 + requests.first_signal(); };

  // The audio first: a bad input is refused before anything is started, which for a stream
  // (PCM, Ogg) takes its first packet.
  auto input = OpenInput(o, requests.fd());
  if (!input.ok()) return fail(input.error().message());
  PacketSource& source = *input->source;
  auto first = source.Next();
  // Tested before the result: a request ends the wait for streamed input, and what Next then
  // returns must not be reported as a fault of the input.
  if (interrupted()) return interrupted_code();
  if (!first.ok()) {
    return fail(first.error().Is(EndOfAudio()) ? "the input holds no audio"
                                               : first.error().message());
  }

  auto started = ChildProcess::Start(o.command);
  if (!started.ok()) return fail(started.error().message());
  std::unique_ptr<ChildProcess> child = std::move(started).value();
  auto reader = StatusReader::Start(child->stdout_fd(), out_fd, err_fd);
  if (!reader) {
    child->Terminate(2s);
    return fail("cannot read the program's output");
  }
  // A request wakes the waits on the program's output; a second one ends the program at once.
  requests.SetHandler([&](int count) {
    // The request count is not part of the reader's state, so without this call a waiter whose
    // condition looks at interrupted() would sleep on until the next status line or its deadline.
    reader->Notify();
    if (count >= 2) child->Signal(SIGTERM);
  });
  // The handler uses `child` and `reader` by reference. Being declared after both, this guard is
  // destroyed before them on every return below, so the handler is taken out while they still
  // exist.
  struct HandlerReset {
    TerminationRequests& requests;
    ~HandlerReset() { requests.SetHandler({}); }
  } handler_reset{requests};  // before child and reader go
  auto announce = [&](const std::string& what) {
    WriteAll(err_fd, "tavrin-feed: " + SignalName(requests.first_signal()) + ": " + what + "\n");
  };

  // What the run ends with once the program has started: its output drained, the summary, and
  // the exit code.
  auto finish = [&](int ws, const FeedResult& fed, int code) {
    // The end of the output comes only when every holder of the pipe's write end has closed it,
    // which a process left behind by the program can delay; hence the bound of one second.
    reader->WaitUntil([](const StatusReader::State& s) { return s.ended; },
                      std::chrono::steady_clock::now() + 1s);
    reader->Stop();
    // Written after Stop has joined the reader's thread, which echoes status lines to the same
    // descriptor, so the summary is the last line.
    WriteAll(out_fd, "SUMMARY audio_frames=" + std::to_string(fed.audio_frames) +
                         " data_frames=" + std::to_string(fed.data_frames) +
                         " exit_code=" + std::to_string(ExitCodeOf(ws)) + "\n");
    return interrupted() ? interrupted_code() : code;
  };

  // Our own failure: the program is stopped (unless it ended already) and its output drained.
  // An early end with a non-zero code explains more than ours, so that code is kept.
  auto give_up = [&](const std::string& text) {
    WriteAll(err_fd, "tavrin-feed: " + text + "\n");
    // Read before Terminate, because afterwards status() holds a value whoever caused the end.
    const bool ended_itself = child->status().has_value();
    const int ws = ended_itself ? *child->status() : child->Terminate(2s);
    reader->WaitUntil([](const StatusReader::State& s) { return s.ended; },
                      std::chrono::steady_clock::now() + 1s);
    reader->Stop();
    const int code = ExitCodeOf(ws);
    if (interrupted()) return interrupted_code();
    // A program that ended by itself with 3 gives 3; one that ended with 0, or that was stopped
    // here, gives 1.
    return ended_itself && code != 0 ? code : kExitFailure;
  };

  // READY, then STATE CONNECTED: the program accepts the parent only after it has published.
  const auto deadline = std::chrono::steady_clock::now() + Millis(o.start_timeout);
  const StatusReader::State st = reader->WaitUntil(
      [&](const StatusReader::State& s) {
        return s.connected || s.error || s.ended || interrupted();
      },
      deadline);
  // If the connection came before or together with the request, the run goes on instead: Feed gets
  // the same `interrupted` test, and the program is then asked to leave through the closed socket.
  if (!st.connected && interrupted()) {
    // Still starting: no socket to close yet, so the program is asked to end.
    announce("the program has not connected yet; sending it SIGTERM");
    // Here the exit timeout is the grace between SIGTERM and SIGKILL. The empty FeedResult stands
    // for a feed that never began, and finish replaces the failure code by the signal's.
    return finish(child->Terminate(Millis(o.exit_timeout)), {}, kExitFailure);
  }
  if (!st.connected) {
    if (st.error || st.ended) {
      // An error line or closed output does not prove that the process has ended, so -1 marks one
      // still running after the timeout. An end seen here is also reaped, which lets give_up find
      // its status and keep its code.
      const int ws = child->Wait(Millis(o.exit_timeout)).value_or(-1);
      const std::string how =
          ws == -1 ? "stopped its output" : "ended (" + DescribeWaitStatus(ws) + ")";
      return give_up("the program " + how + " before STATE CONNECTED" +
                     (st.error ? ": " + *st.error : std::string()));
    }
    // Whether the address has arrived tells which of the two steps ran out of time.
    return give_up(std::string(st.ready ? "no STATE CONNECTED" : "no READY line") +
                   " from the program within " + FormatSeconds(o.start_timeout) + " s");
  }
  // The reader records the two lines independently and does not check their order, so the address
  // can be absent here, and Connect below needs it.
  if (!st.ready) return give_up("the program reported STATE CONNECTED without a READY line");

  auto connected = FrameSocket::Connect(*st.ready, 10s);
  if (!connected.ok()) return give_up(connected.error().message());
  std::unique_ptr<FrameSocket> sock = std::move(connected).value();
  sock->set_wake_fd(requests.fd());

  FeedPlan plan;
  plan.audio_frames = input->frames;
  // 0.5 s becomes 500000000 ns, and 0 stays 0, which sends no data frames. The limit of 86400 s is
  // far inside 64 bits.
  plan.data_interval = std::chrono::nanoseconds(std::llround(o.data_interval * 1e9));
  SteadyClock clock(requests.fd());
  std::optional<std::vector<uint8_t>> first_packet = std::move(*first);
  auto next_packet = [&]() -> Result<std::vector<uint8_t>> {
    // The packet pulled before the start was already taken from the source, so it is handed out
    // first or the audio would lose its beginning. The exchange empties the holder, and later
    // calls go to the source.
    if (first_packet) return *std::exchange(first_packet, std::nullopt);
    return source.Next();
  };
  const FeedResult fed = Feed(plan, next_packet, *sock, clock, interrupted);
  if (fed.stopped) announce("closing the frame socket; the program leaves the room");
  // Must come before the wait: the closed socket is the program's sign to leave, and with it open
  // the wait would run for the whole exit timeout.
  sock->Close();

  std::optional<int> ws = child->Wait(Millis(o.exit_timeout));
  bool own_error = false;
  bool stopped_by_us = false;
  if (fed.error) {
    WriteAll(err_fd, "tavrin-feed: " + fed.error.message() + "\n");
    own_error = true;
  }
  if (!ws) {
    WriteAll(err_fd, "tavrin-feed: the program did not end within " +
                         FormatSeconds(o.exit_timeout) +
                         " s after the frame socket closed; sending SIGTERM\n");
    ws = child->Terminate(2s);
    // The status now shows the effect of our own signal, for instance 143 after SIGTERM, so it
    // must not pass as the program's own failure; `stopped_by_us` makes the result 1.
    own_error = stopped_by_us = true;
  }
  const int child_code = ExitCodeOf(*ws);
  // After an error in the feed, a program that ended by itself with 3 gives 3 and one that ended
  // with 0 gives 1. Without an error of ours, its code is passed on unchanged, including 0.
  return finish(
      *ws, fed,
      own_error ? (child_code != 0 && !stopped_by_us ? child_code : kExitFailure) : child_code);
}

}  // namespace tavrin::feed
