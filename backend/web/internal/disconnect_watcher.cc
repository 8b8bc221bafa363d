/*
 * One detached thread waits on an epoll set in which each watched socket is registered once, for
 * the peer's hang-up, under a fresh id. When that event comes, the context kept under its id is
 * taken out of the map and cancelled. Unwatch removes both the registration and the context under
 * the same mutex, so an id it removed first is skipped by Run.
 */
#include "web/internal/disconnect_watcher.h"

#include <sys/epoll.h>

#include <cerrno>
#include <optional>
#include <thread>

namespace web::internal {

DisconnectWatcher& DisconnectWatcher::Global() {
  static DisconnectWatcher* watcher = new DisconnectWatcher();  // lives as long as the process
  return *watcher;
}

DisconnectWatcher::DisconnectWatcher() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
  // When the epoll set could not be made, no thread starts and Watch answers 0.
  if (epoll_fd_.valid()) std::thread([this] { Run(); }).detach();
}

uint64_t DisconnectWatcher::Watch(int fd, base::Context ctx) {
  if (!epoll_fd_.valid() || fd < 0) return 0;
  base::MutexLock lock(&mu_);
  const uint64_t id = next_id_++;
  epoll_event ev{};
  // EPOLLONESHOT disarms the socket after one event, so each id fires at most once.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(id, std::move(ctx));
  return id;
}

void DisconnectWatcher::Unwatch(uint64_t id, int fd) {
  if (id == 0) return;
  base::MutexLock lock(&mu_);
  epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(id);
}

void DisconnectWatcher::Run() {
  epoll_event events[64];
  while (true) {
    const int n = epoll_wait(epoll_fd_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::optional<base::Context> ctx;
      {
        base::MutexLock lock(&mu_);
        auto it = watched_.find(events[i].data.u64);
        if (it == watched_.end()) continue;
        ctx = it->second;
        watched_.erase(it);
      }
      // Cancel runs outside the lock, so Watch and Unwatch do not wait on it.
      ctx->Cancel();
    }
  }
}

}  // namespace web::internal
