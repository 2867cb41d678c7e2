#include "rtc/pc/serial_executor.h"

#include <pthread.h>

#include "common/guarded.h"
#include "common/mutex.h"
#include "rtc/base/log.h"

namespace tavrin::rtc {

SerialExecutor::SerialExecutor() : queue_(std::make_shared<Queue>()) {
  thread_ = std::thread([q = queue_] { Loop(q); });
}

SerialExecutor::~SerialExecutor() {
  Stop();
  MutexLock lock(join_mu_);
  // Still running only when a task destroys the executor; the loop ends right after that task
  // and owns its queue, so it touches nothing of this object.
  if (thread_.joinable()) thread_.detach();
}

bool SerialExecutor::Post(Task task) {
  {
    MutexLock lock(queue_->mu);
    if (queue_->stop) return false;
    queue_->tasks.push_back(std::move(task));
  }
  queue_->cv.NotifyOne();
  return true;
}

void SerialExecutor::Stop() {
  std::deque<Task> dropped;
  {
    MutexLock lock(queue_->mu);
    queue_->stop = true;
    dropped.swap(queue_->tasks);
  }
  queue_->cv.NotifyAll();
  dropped.clear();  // outside the lock: a task's captures may own objects that post
  if (OnExecutorThread()) return;
  MutexLock lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void SerialExecutor::Loop(const std::shared_ptr<Queue>& q) {
  pthread_setname_np(pthread_self(), "pc-events");
  q->thread_id.store(std::this_thread::get_id());
  for (;;) {
    Task task;
    {
      MutexLock lock(q->mu);
      q->cv.Wait(lock, [&]() REQUIRES(q->mu) { return q->stop || !q->tasks.empty(); });
      if (q->stop) return;
      task = std::move(q->tasks.front());
      q->tasks.pop_front();
    }
    // A task that throws (an application callback, say) is dropped; the ones after it run.
    RunGuarded(task, [](const char* what) {
      LoggerFactory::FromEnvironment()->NewLogger("pc")->Errorf("event task failed: %s", what);
    });
  }
}

}  // namespace tavrin::rtc
