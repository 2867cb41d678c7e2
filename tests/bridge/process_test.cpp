// The program as a parent sees it: command line, environment, status lines and exit codes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "tests/bridge/support.h"

namespace tavrin::bridge {
namespace {

// The code stays -1 unless the program exits by itself, so a run ended by a signal cannot pass for
// an exit status.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` and, when set, TAVRIN_PUBLISH_TOKEN=`token`; waits for its end.
Outcome RunProgram(const std::vector<std::string>& args, const char* token) {
  // O_CLOEXEC closes these descriptors at execve. The copies that dup2 makes do not carry the
  // flag, so the program keeps just its standard output and standard error from these pipes.
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited token is dropped first, so that a null `token` really means unset and a given
    // one does not appear twice. An empty `token` still sets the variable, to an empty value.
    if (std::string(*e).rfind("TAVRIN_PUBLISH_TOKEN=", 0) != 0) env_strings.emplace_back(*e);
  }
  if (token != nullptr) env_strings.push_back(std::string("TAVRIN_PUBLISH_TOKEN=") + token);
  // Both arrays hold pointers into the strings, so the string vectors must not change once the
  // pointers are taken. execve needs a null pointer at the end of each.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = TAVRIN_PUBLISHER_BIN;
  argv.push_back(bin.data());
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  // The arrays are built before the fork, which leaves the child only simple system calls to make;
  // exit code 127 means that execve failed. The parent then closes its write ends, since a pipe
  // reports its end only when no writer is left.
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  // Both pipes are watched together: if one were read to its end first, the program could block on
  // filling the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // The limit is 20 seconds without output, not for the whole run.
    if (::poll(fds, 2, 20000) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN, because a closed pipe may report only a
      // hang-up, and read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the clean-up loop below uses the same mark to avoid
        // closing one twice.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

const char* kToken = "s3cr3t-token-value";
// A loopback port that nothing listens on: the join fails at once with the dial error.
const std::string kClosedUrl = "-url=ws://127.0.0.1:1";
// Matches one line with any non-empty reason, so the wording of the dial error is not fixed.
const std::string kJoinFailed = "STATE ERROR connect: [^\n]+\n";

// The rows also fix the order of the checks: flags are parsed first, so help works without a
// token, then the token is looked at, then the URL. With both missing, only the token is reported.
TEST(Program, EnvironmentAndFlags) {
  struct Case {
    std::vector<std::string> args;
    const char* token;
    int code;
    std::string out;           // exact standard output
    std::string err_contains;  // a piece of standard error
  };
  const std::string missing_token =
      "STATE ERROR missing TAVRIN_PUBLISH_TOKEN environment variable\n";
  const std::vector<Case> cases = {
      {{}, nullptr, 2, missing_token, ""},
      {{"--url", "wss://h"}, "", 2, missing_token, ""},
      {{}, kToken, 2, "STATE ERROR missing --url\n", ""},
      {{"--", "--url", "wss://h"}, kToken, 2, "STATE ERROR missing --url\n", ""},
      {{"-h"}, nullptr, 0, "", "Usage of "},
      {{"--help"}, kToken, 0, "", "-url string"},
      {{"--bogus"}, kToken, 2, "", "flag provided but not defined: -bogus\nUsage of "},
      {{"--url"}, kToken, 2, "", "flag needs an argument: -url"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome o = RunProgram(c.args, c.token);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    // An empty expected piece is found at position 0, so those rows accept any standard error.
    EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find(kToken), std::string::npos);
    EXPECT_EQ(o.err.find(kToken), std::string::npos);
  }
}

TEST(Program, ListenFailureNamesTheAddressAsGiven) {
  // Hold a port so that the program cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname writes its number back into
  // `sa`.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    std::string addr;
    std::string want;
  };
  // The first two addresses fail in bind, while the last has no port and fails before it.
  const std::vector<Case> cases = {
      {busy, "STATE ERROR listen on " + busy + ": bind: Address already in use\n"},
      // A documentation-range address that is not on this machine: bind fails, nothing is sent.
      {"192.0.2.1:0", "STATE ERROR listen on 192.0.2.1:0: bind: Cannot assign requested address\n"},
      {"localhost",
       "STATE ERROR listen on localhost: address localhost: missing port in address\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const Outcome o = RunProgram({"--url", "wss://h", "--addr", c.addr}, kToken);
    EXPECT_EQ(o.code, 1);
    // Comparing the whole output also shows that neither READY nor STATE CONNECTING is printed
    // before a failed listen.
    EXPECT_EQ(o.out, c.want);
  }
  ::close(holder);
}

TEST(Program, ReportsTheChosenPortThenConnects) {
  struct Case {
    std::string addr;
    std::string ready_re;
  };
  std::vector<Case> cases = {{"127.0.0.1:0", R"(READY 127\.0\.0\.1:([0-9]+)\n)"},
                             {"localhost:0", R"(READY 127\.0\.0\.1:([0-9]+)\n)"}};
  // IPv6 loopback, where the machine has it.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Binding is tried as well as creating the socket, because a machine may support IPv6 yet have
  // no loopback address for it. Without one the row is left out.
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  sa6.sin6_addr = in6addr_loopback;
  if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0) {
    cases.push_back({"[::1]:0", R"(READY \[::1\]:([0-9]+)\n)"});
  }
  if (probe >= 0) ::close(probe);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const Outcome o = RunProgram({kClosedUrl, "-addr", c.addr}, kToken);
    EXPECT_EQ(o.code, 1);
    std::smatch m;
    // The match covers the whole output, which fixes the order READY, CONNECTING, ERROR. It must
    // be an ASSERT because m[1] is read next, and `m` points into o.out.
    ASSERT_TRUE(
        std::regex_match(o.out, m, std::regex(c.ready_re + "STATE CONNECTING\n" + kJoinFailed)))
        << o.out;
    // Port 0 was asked for, so a non-zero number shows that the bound port is reported and not the
    // requested one.
    EXPECT_NE(std::stoi(m[1].str()), 0);
  }
}

}  // namespace
}  // namespace tavrin::bridge
