// What the layer knows of a connection's peer: its address as logs write it, and
// whether it has gone away.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace web::internal {

// A peer's address as logs write it (IPv4 peers of a dual-stack listener
// without their "::ffff:" prefix); empty when it cannot be written.
std::string AddressText(const sockaddr_storage& address, socklen_t length);

// True when the peer has closed or reset the connection on fd.
bool PeerGone(int fd);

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
