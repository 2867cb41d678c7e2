// A one-slot stand-in for the engine's queue of the server's track confirmations, for fakes of
// the local participant's engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "roomclient/participant/local_participant_engine.h"

namespace tavrin::roomclient::testing {

class TrackPublishedSlot final : public TrackPublishedWaiter {
 public:
  void Put(std::shared_ptr<const signal::TrackPublishedResponse> r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      item_ = std::move(r);
    }
    cv_.notify_all();
  }
  std::shared_ptr<const signal::TrackPublishedResponse> Take(
      std::chrono::nanoseconds timeout) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return item_ != nullptr; });
    return std::exchange(item_, nullptr);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const signal::TrackPublishedResponse> item_;
};

}  // namespace tavrin::roomclient::testing
