// One thread that runs posted tasks in order, for the events of a peer connection.
//
// Tasks run without any lock of the executor held, so a task may post further tasks or call
// Stop(). Stop() is idempotent: it lets the task in progress finish, drops the tasks not yet run
// and joins the thread. Called from a task, it only asks the thread to end; the thread is joined
// by a later Stop() from another thread or by the destructor.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/mutex.h"
namespace tavrin::rtc {

class SerialExecutor {
 public:
  using Task = std::function<void()>;

  SerialExecutor();
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Returns false (and drops the task) once Stop() was called.
  bool Post(Task task);
  void Stop();
  bool OnExecutorThread() const { return std::this_thread::get_id() == queue_->thread_id.load(); }

 private:
  // Shared with the thread, so that a task that destroys the executor does not pull the queue
  // from under the loop.
  struct Queue {
    Mutex mu;
    CondVar cv;
    std::deque<Task> tasks GUARDED_BY(mu);
    bool stop GUARDED_BY(mu) = false;
    std::atomic<std::thread::id> thread_id{};
  };
  static void Loop(const std::shared_ptr<Queue>& queue);

  const std::shared_ptr<Queue> queue_;
  Mutex join_mu_;
  std::thread thread_ GUARDED_BY(join_mu_);
};

}  // namespace tavrin::rtc
