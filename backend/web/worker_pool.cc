/*
 * Runs queued tasks on a fixed set of pthreads, each started with a stack of kWorkerStackBytes.
 * Run pushes a task onto the shared queue under mu_ and wakes one worker. The destructor sets
 * ending_, wakes all workers and joins them.
 */
#include "web/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace web::internal {

WorkerPool::WorkerPool(size_t threads) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  // A count of 0 still starts one worker, so queued tasks always run.
  for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) {
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, &WorkerPool::WorkEntry, this);
    if (err != 0) {
      // As std::thread would throw: a server without its workers cannot serve.
      std::fprintf(stderr, "worker thread: %s\n", std::strerror(err));
      std::abort();
    }
    threads_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
}

void* WorkerPool::WorkEntry(void* pool) {
  static_cast<WorkerPool*>(pool)->Work();
  return nullptr;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ending_ = true;
  }
  ready_.notify_all();
  for (pthread_t t : threads_) pthread_join(t, nullptr);
}

void WorkerPool::Run(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::Work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ready_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
      // A worker leaves only once the queue is empty, so tasks queued before ending_ was set still
      // run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Called after the lock is released, so other workers can take tasks while this one runs.
    task();
  }
}

}  // namespace web::internal
