// tavrin-feed: a ready-made parent for tavrin-publisher. It starts the program, echoes its
// status lines, connects to its frame socket once it is connected, and feeds it 20 ms Opus
// frames (from a WAV file, raw PCM, an Ogg Opus stream or a generated tone) in real time and a
// short data frame every so often; then it closes the socket, waits for the program's end and
// reports what it sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::feed {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct FeedOptions {
  // The audio: at most one of wav, pcm and ogg ("-" for standard input with the last two); none
  // gives the generated tone.
  std::string wav;
  std::string pcm;
  uint32_t pcm_rate = 48000;
  uint16_t pcm_channels = 2;
  std::string ogg;
  double tone_hz = 440;
  std::optional<double> seconds;     // default: the whole input, or 5 s of tone
  double data_interval = 1;          // seconds; 0 sends no data frames
  double start_timeout = 60;         // seconds until READY and STATE CONNECTED
  double exit_timeout = 10;          // seconds for the program to end after the socket closed
  std::vector<std::string> command;  // the program and its arguments
};

struct FeedFlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  FeedOptions options;
  std::string message;  // for kError
};

// Flags take one or two dashes, their value after "=" or as the next argument. "--" or the
// first argument that is not a flag ends them; what follows is the program to run and its
// arguments.
FeedFlagParse ParseFeedFlags(const std::vector<std::string>& args);
std::string FeedUsageText();

// Runs everything and returns the exit code: the program's own exit code after a complete run;
// 1 for an error of ours (the program's code instead when it ended early with a non-zero one);
// 2 for a bad command line (with the usage text on `err_fd`); 128 + the signal's number after a
// termination request (SIGINT, SIGTERM, SIGHUP), which is forwarded to the program as the end of
// the feed. Status lines of the program and the summary go to `out_fd`, errors to `err_fd`.
// Installs handlers for those signals while it runs: one call at a time per process.
int RunFeed(const std::vector<std::string>& args, int out_fd, int err_fd);

}  // namespace tavrin::feed
