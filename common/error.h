// Error values and results.
//
// Every operation that can fail returns an Error (or a Result<T>) beside its result. An Error
// carries a fixed English text, passed up unchanged or wrapped with a prefix. Errors that callers
// must recognise (the equivalent of sentinel errors) are made once with Error::Sentinel and
// compared with Is(), which follows the chain of wrapped errors.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrin {

class Error {
 public:
  // No error.
  Error() = default;

  // A plain error with the given text. An empty text still counts as an error.
  explicit Error(std::string message)
      : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

  // An error identity that can be compared with Is(). Keep sentinels in function-local statics
  // or as constants of the owning module; copies compare equal to the original.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // Wraps `cause` with a prefix: the text becomes prefix + cause text, and Is() finds the cause.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    if (!cause) return Error();
    Error e;
    e.node_ =
        std::make_shared<const Node>(Node{std::string(prefix) + cause.message(), cause.node_});
    return e;
  }

  // An error with its own text that still matches `cause` in Is().
  static Error WithCause(std::string message, const Error& cause) {
    Error e;
    e.node_ = std::make_shared<const Node>(Node{std::move(message), cause.node_});
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text; empty when there is no error.
  const std::string& message() const {
    static const std::string kEmpty;
    return node_ ? node_->message : kEmpty;
  }

  // True when this error is `target` or wraps it.
  bool Is(const Error& target) const {
    if (!target.node_) return !node_;
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavrin
