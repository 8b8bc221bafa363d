// Contexts cancelled when the peers of their sockets go away.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace web::internal {

// Cancels a context when the peer of a socket goes away. One thread serves
// every watched socket; the watch must be dropped before the socket closes.
class DisconnectWatcher {
 public:
  static DisconnectWatcher& Global();
  // 0 when the socket cannot be watched.
  uint64_t Watch(int fd, base::Context ctx);
  void Unwatch(uint64_t id, int fd);

 private:
  DisconnectWatcher();
  void Run();

  const base::UniqueFd epoll_fd_;
  base::Mutex mu_;
  uint64_t next_id_ DS_GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, base::Context> watched_ DS_GUARDED_BY(mu_);
};

}  // namespace web::internal
