// tavrin-feed: a ready-made parent for tavrin-publisher. See README.md.
#include <csignal>
#include <string>
#include <vector>

#include "feed/feed.h"

int main(int argc, char** argv) {
  // A program that dies while we write leaves EPIPE on the socket, handled where it happens.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavrin::feed::RunFeed(args, 1, 2);
}
