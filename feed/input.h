// The audio input of tavrin-feed as bytes: a file, or standard input ("-"), read as it arrives
// (standard input may never end), and given up once a termination request has arrived.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace tavrin::feed {

class InputFile {
 public:
  // Opens `path`; "-" is standard input, which stays open after this object. `wake_fd`, unless
  // -1, ends every wait for input once it is readable (the read then fails).
  static Result<std::unique_ptr<InputFile>> Open(const std::string& path, int wake_fd = -1);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The path, or "standard input"; errors begin with it.
  const std::string& name() const { return name_; }
  // Reads until `buf` is full or the input has ended: fewer bytes only at the end.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Reads what has arrived, waiting for at least one byte: 0 only at the end.
  Result<size_t> ReadSome(std::span<uint8_t> buf);

 private:
  InputFile(int fd, bool owned, std::string name, int wake_fd)
      : fd_(fd), owned_(owned), name_(std::move(name)), wake_fd_(wake_fd) {}
  const int fd_;
  const bool owned_;
  const std::string name_;
  const int wake_fd_;
};

}  // namespace tavrin::feed
