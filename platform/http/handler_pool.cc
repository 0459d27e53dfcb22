/*
 * Runs tasks from one queue on worker threads started on demand. Submit queues a task and wakes or
 * starts a thread; Work takes tasks until Join has set stop_ and the queue is empty.
 */
#include "platform/http/handler_pool.h"

#include <system_error>
#include <utility>

namespace vorlap::http {

HandlerPool::HandlerPool(int max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

HandlerPool::~HandlerPool() { Join(); }

void HandlerPool::Submit(std::function<void()> task) {
  MutexLock lock(mu_);
  if (!stop_) {
    queue_.push_back(std::move(task));
    // The queue already holds the new task: with one idle thread and two queued tasks, another
    // thread is started.
    if (static_cast<int>(queue_.size()) <= idle_ || threads_ >= max_threads_) {
      cv_.NotifyOne();
      return;
    }
    try {
      workers_.emplace_back([this] { Work(); });
      ++threads_;
      return;
    } catch (const std::system_error&) {
      if (threads_ > 0) return;  // a running thread will take it
      // No thread exists to take the task, so it is withdrawn and run below, without the lock.
      task = std::move(queue_.back());
      queue_.pop_back();
    }
  }
  lock.Unlock();
  task();
}

void HandlerPool::Join() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(mu_);
    stop_ = true;
    cv_.NotifyAll();
    workers.swap(workers_);
  }
  // Joined without the lock, which the workers need in order to finish.
  for (std::thread& t : workers) t.join();
}

void HandlerPool::Work() {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.Wait(lock, [this]() VORLAP_REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;  // stopped and drained
    {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      task();
    }  // the task (and what it owns) is gone before the lock is taken again
    lock.Lock();
  }
  --threads_;
}

}  // namespace vorlap::http
