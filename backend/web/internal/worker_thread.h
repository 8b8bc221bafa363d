// The threads that serve connections, which run handlers and produce streamed
// pieces as well as reading and writing.
//
// Each gets a stack of kWorkerStackBytes of its own rather than the thread
// library's default, which follows the process's stack limit (ulimit -s):
// decoding a request body nested to the JSON decoder's depth limit needs
// about a MiB (several under sanitizers), and a service started with a
// small limit must not crash on such a body.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace web::internal {

// AddressSanitizer's frames are several times larger: the decoder's depth
// limit takes some 20 MiB of stack in that build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kWorkerStackBytes = 64 * 1024 * 1024;
#else
inline constexpr size_t kWorkerStackBytes = 16 * 1024 * 1024;
#endif

// A started thread running `body`, joined by Join() or on destruction.
// Failing to start one aborts the process, as std::thread would throw: a
// server without its threads cannot serve.
class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> body);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void Join();

 private:
  static void* Entry(void* body);

  std::unique_ptr<std::function<void()>> body_;
  pthread_t thread_{};
  bool joined_ = false;
};

}  // namespace web::internal
