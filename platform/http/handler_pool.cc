#include "platform/http/handler_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vorlap::http {

struct HandlerPool::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  int max_threads = 1;
  int threads = 0;
  int idle = 0;
  bool stop = false;
};

HandlerPool::HandlerPool(int max_threads) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads < 1 ? 1 : max_threads;
}

HandlerPool::~HandlerPool() {
  std::scoped_lock lock(state_->mu);
  state_->stop = true;
  state_->cv.notify_all();
}

void HandlerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(task));
  if (static_cast<int>(state_->queue.size()) <= state_->idle || state_->threads >= state_->max_threads) {
    state_->cv.notify_one();
    return;
  }
  try {
    std::thread(Work, state_).detach();
    ++state_->threads;
  } catch (const std::system_error&) {
    if (state_->threads > 0) return;  // a running thread will take it
    auto fallback = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();
    fallback();
  }
}

void HandlerPool::Work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    ++state->idle;
    state->cv.wait(lock, [&] { return state->stop || !state->queue.empty(); });
    --state->idle;
    if (state->queue.empty()) break;  // stopped and drained
    {
      auto task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      task();
    }  // the task (and what it owns) is gone before the lock is taken again
    lock.lock();
  }
  --state->threads;
}

}  // namespace vorlap::http
