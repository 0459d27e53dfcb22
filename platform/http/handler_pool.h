// HandlerPool: the small set of threads on which the server runs handlers.
//
// Tasks run in the order submitted on at most `max_threads` threads; a thread
// is started only when a task finds no idle one, so a service answering one
// probe at a time uses one. Join (and the destructor) lets the queued tasks
// run, then ends and joins every thread: the pool's owner, and whatever the
// tasks reach through it, outlives every task. A task therefore must not
// hold the last reference to the pool's owner, and Join must not be called
// from a task.
//
// Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace vorlap::http {

class HandlerPool {
 public:
  explicit HandlerPool(int max_threads);
  // Joins (see Join).
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `task`. If no thread can be started at all, or the pool has been
  // joined, runs it on the caller.
  void Submit(std::function<void()> task) VORLAP_EXCLUDES(mu_);

  // Runs what is queued, then ends and joins every thread. Blocks while a
  // task runs. Idempotent.
  void Join() VORLAP_EXCLUDES(mu_);

 private:
  void Work() VORLAP_EXCLUDES(mu_);

  const int max_threads_;
  Mutex mu_;
  CondVar cv_;  // a task was queued, or the pool is stopping
  std::deque<std::function<void()>> queue_ VORLAP_GUARDED_BY(mu_);
  int threads_ VORLAP_GUARDED_BY(mu_) = 0;  // threads started and not yet ended
  int idle_ VORLAP_GUARDED_BY(mu_) = 0;     // threads waiting for a task
  bool stop_ VORLAP_GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ VORLAP_GUARDED_BY(mu_);
};

}  // namespace vorlap::http
