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
    MutexLock lock(mu_);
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
  MutexLock lock(mu_);
  cv_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return stopped_; });
  return !stopped_;
}

bool TaskGroup::Stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

void TaskGroup::Stop() {
  std::list<Task> tasks;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  cv_.NotifyAll();
  tasks.clear();  // each joined, or detached when it is the calling thread
}

void TaskGroup::JoinAll() {
  std::list<Task> tasks;
  {
    MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();
}

}  // namespace tavrin::roomclient
