// Internal to the HTTP layer: the worker threads that run handlers and
// produce streamed pieces. Tasks run in the order they were queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace web::internal {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  // Runs every task queued before it, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Run(std::function<void()> task);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool ending_ = false;                      // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace web::internal
