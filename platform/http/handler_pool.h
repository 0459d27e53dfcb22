// HandlerPool: the small set of threads on which the server runs handlers.
//
// Tasks run in the order submitted on at most `max_threads` threads; a thread
// is started only when a task finds no idle one, so a service answering one
// probe at a time uses one. Threads are detached: nothing ever waits for a
// handler that blocks, and destroying the pool only tells its threads to end
// once the queue is empty. A task may therefore own (and drop) the last
// reference to the pool's owner.
//
// Thread-safe.
#pragma once

#include <functional>
#include <memory>

namespace vorlap::http {

class HandlerPool {
 public:
  explicit HandlerPool(int max_threads);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Queues `task`. If no thread can be started at all, runs it on the caller.
  void Submit(std::function<void()> task);

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace vorlap::http
