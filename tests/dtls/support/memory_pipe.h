// Two connected in-memory PacketTransports for tests.
//
// Each end delivers what the other sends on a thread of its own, in order, like a network
// transport would. An optional drop rule on the sending side simulates loss.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "rtc/base/callback_slot.h"
#include "rtc/base/packet_transport.h"

namespace tavrin::rtc::testing {

class MemoryEnd : public PacketTransport {
 public:
  // Decides per outgoing datagram whether it is lost; called with the index of the datagram.
  using DropRule = std::function<bool(uint64_t index, std::span<const uint8_t> packet)>;

  MemoryEnd() : thread_([this] { Run(); }) {}
  ~MemoryEnd() override { Close(); }

  Error Send(std::span<const uint8_t> packet) override {
    std::shared_ptr<MemoryEnd> peer;
    DropRule drop;
    uint64_t index;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("memory transport closed");
      peer = peer_.lock();
      drop = drop_;
      index = sent_++;
    }
    if (!peer) return Error("memory transport has no peer");
    if (drop && drop(index, packet)) return Error();
    peer->Enqueue(std::vector<uint8_t>(packet.begin(), packet.end()));
    return Error();
  }

  void SetReceiver(Receiver receiver) override { receiver_.Set(std::move(receiver)); }

  void SetDropRule(DropRule rule) {
    std::lock_guard lock(mu_);
    drop_ = std::move(rule);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  static std::pair<std::shared_ptr<MemoryEnd>, std::shared_ptr<MemoryEnd>> Pair() {
    auto a = std::make_shared<MemoryEnd>();
    auto b = std::make_shared<MemoryEnd>();
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
  }

 private:
  void Enqueue(std::vector<uint8_t> packet) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(std::move(packet));
    }
    cv_.notify_one();
  }

  void Run() {
    for (;;) {
      std::vector<uint8_t> packet;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (closed_) return;
        packet = std::move(queue_.front());
        queue_.pop_front();
      }
      receiver_.Call(std::span<const uint8_t>(packet));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  std::weak_ptr<MemoryEnd> peer_;
  DropRule drop_;
  uint64_t sent_ = 0;
  bool closed_ = false;
  CallbackSlot<std::span<const uint8_t>> receiver_;
  std::thread thread_;  // last: starts after the other members exist
};

}  // namespace tavrin::rtc::testing
