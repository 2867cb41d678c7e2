// A secret (access token, password) that must never reach a log line, a status line or a
// rendered URL. It converts to nothing implicitly; the only way to the text is Reveal(), which
// callers use at the single place where the secret leaves the process (an HTTP header, a TURN
// credential).
#pragma once

#include <string>
#include <utility>

namespace tavrin {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  bool empty() const { return value_.empty(); }
  const std::string& Reveal() const { return value_; }

  // What logs and debug renderings show instead of the value.
  static constexpr const char* kRedacted = "[REDACTED]";

  friend bool operator==(const Secret& a, const Secret& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

}  // namespace tavrin
