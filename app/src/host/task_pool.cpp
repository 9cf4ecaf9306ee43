/*
 * Worker threads share one mutex-guarded queue: post appends a task and wakes one worker, and each
 * worker pops a task and runs it outside the lock. The destructor sets closing_, empties the
 * queue, wakes all workers and joins them.
 */
#include "host/task_pool.h"

#include "core/thread.h"

namespace qv::shell {

TaskPool::TaskPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.push_back(spawn_named("host-task", [this] { work(); }));
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Checked before the queue, so once closing starts no queued task runs.
      if (closing_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A failing task ends alone; its call stays unanswered.
    }
  }
}

}  // namespace qv::shell
