// Internal to the HTTP layer: the worker threads that run handlers and
// produce streamed pieces. Tasks run in the order they were queued.
//
// Each worker gets a stack of kWorkerStackBytes of its own rather than the
// thread library's default, which follows the process's stack limit
// (ulimit -s): decoding a request body nested to the JSON decoder's depth
// limit needs about a MiB (several under sanitizers), and a service started
// with a small limit must not crash on such a body.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace web::internal {

inline constexpr size_t kWorkerStackBytes = 16 * 1024 * 1024;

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
  static void* WorkEntry(void* pool);

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool ending_ = false;                      // guarded by mu_
  std::vector<pthread_t> threads_;
};

}  // namespace web::internal
