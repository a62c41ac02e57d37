#include "app/server/thread_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace tessaron::app {

GrowingThreadPool::GrowingThreadPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<std::size_t>(1, max_threads)), idle_exit_(idle_exit) {}

GrowingThreadPool::~GrowingThreadPool() { shutdown(); }

void GrowingThreadPool::enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(fn));
  // Idle threads take queued work first; a new thread is added only when
  // every thread is busy (or already claimed by earlier jobs).
  if (idle_ < jobs_.size() && alive_ < max_threads_) {
    ++alive_;
    lock.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // The system refused a thread: the job waits for a running one.
      lock.lock();
      --alive_;
      ended_cv_.notify_all();
      if (alive_ == 0) {
        // Nothing will ever run it; a connection without a thread is closed.
        jobs_.clear();
      }
    }
    return;
  }
  work_cv_.notify_one();
}

void GrowingThreadPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool got = work_cv_.wait_for(lock, idle_exit_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty() && (stopping_ || !got)) break;
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // the connection's state goes before the thread waits again
    lock.lock();
  }
  --alive_;
  ended_cv_.notify_all();
}

void GrowingThreadPool::shutdown() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  ended_cv_.wait(lock, [this] { return alive_ == 0; });
}

std::size_t GrowingThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace tessaron::app
