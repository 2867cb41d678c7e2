// A thread that its owner ends: joined when released, or detached when released on that very
// thread (an object destroyed by a callback that runs on its own worker cannot wait for itself;
// the thread is already returning once the caller is done).
#pragma once

#include <thread>
#include <utility>

namespace tavrin {

class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts `fn` on a new thread.
  template <typename Fn>
  explicit OwnedThread(Fn&& fn) : thread_(std::forward<Fn>(fn)) {}
  // Takes over a running (or empty) thread.
  explicit OwnedThread(std::thread thread) : thread_(std::move(thread)) {}

  ~OwnedThread() { JoinOrDetach(); }
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  OwnedThread(OwnedThread&& other) noexcept = default;
  // Releases the thread held so far (see JoinOrDetach) before taking `other`'s.
  OwnedThread& operator=(OwnedThread&& other) noexcept {
    if (this != &other) {
      JoinOrDetach();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }

  // Joins the thread, or detaches it when called on it; afterwards nothing is held. Idempotent.
  void JoinOrDetach() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // True while a thread is held (started and neither joined nor detached).
  bool Holds() const { return thread_.joinable(); }
  // True when the caller runs on the thread held.
  bool IsCurrent() const { return Holds() && thread_.get_id() == std::this_thread::get_id(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
};

}  // namespace tavrin
