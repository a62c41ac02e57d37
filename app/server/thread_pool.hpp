// The server's pool of connection threads.
//
// The HTTP library serves each connection on a thread of its task queue,
// and an open event stream or a slow client holds its thread for as long as
// it lasts. A fixed pool is therefore starved by a few dozen of them. This
// pool starts empty, adds a thread whenever a connection arrives and no
// thread is idle (up to a high cap, past which connections wait in line),
// and lets threads that stayed idle for a while end, so it costs nothing
// when the page is quiet and keeps answering with hundreds of streams open.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tessaron::app {

class GrowingThreadPool final : public httplib::TaskQueue {
 public:
  /// `max_threads` (at least 1) bounds the threads alive at once; a thread
  /// idle for `idle_exit` ends.
  explicit GrowingThreadPool(std::size_t max_threads,
                             std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~GrowingThreadPool() override;

  void enqueue(std::function<void()> fn) override;
  /// Runs the queued work to its end and waits until every thread ended.
  void shutdown() override;

  /// Threads alive now (tests).
  [[nodiscard]] std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable ended_cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tessaron::app
