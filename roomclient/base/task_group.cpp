#include "roomclient/base/task_group.h"

#include <exception>
#include <string>

#include "common/error.h"
#include "common/guarded.h"
#include "roomclient/base/logger.h"

namespace tavrin::roomclient {

void RunCatching(std::string_view what, const std::function<void()>& fn) {
  RunGuarded(fn, [&](const char* error) {
    log::DefaultLogger()->Error(Error(error), "background work ended by an exception", "task",
                                std::string(what));
  });
}

bool TaskGroup::Run(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The wrapper touches nothing of the group, which may be gone once a detached task ends.
    OwnedThread thread([what = what_, fn = std::move(fn), done]() mutable {
      RunCatching(what, fn);
      fn = nullptr;  // release what the task captured before it counts as finished
      done->store(true);
    });
    tasks_.push_back(Task{std::move(thread), std::move(done)});
  }
  // The finished ones have returned from fn; joining them is immediate.
  finished.clear();
  return true;
}

bool TaskGroup::SleepFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopped_; });
  return !stopped_;
}

bool TaskGroup::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

void TaskGroup::Stop() {
  std::list<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  cv_.notify_all();
  tasks.clear();  // each joined, or detached when it is the calling thread
}

void TaskGroup::JoinAll() {
  std::list<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

}  // namespace tavrin::roomclient
