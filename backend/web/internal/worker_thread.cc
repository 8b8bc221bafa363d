/*
 * Starts a pthread with a fixed large stack that runs a body kept on the heap, and joins it
 * exactly once, on Join or on destruction.
 */
#include "web/internal/worker_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace web::internal {

WorkerThread::WorkerThread(std::function<void()> body)
    : body_(std::make_unique<std::function<void()>>(std::move(body))) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  const int err = pthread_create(&thread_, &attr, &WorkerThread::Entry, body_.get());
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "worker thread: %s\n", std::strerror(err));
    std::abort();
  }
}

WorkerThread::~WorkerThread() { Join(); }

void WorkerThread::Join() {
  if (joined_) return;
  joined_ = true;
  pthread_join(thread_, nullptr);
}

void* WorkerThread::Entry(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace web::internal
