#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "web/internal/connection_reader.h"

namespace web::internal {
namespace {

// Bytes written to the socket that the peer has not acknowledged yet (the
// send queue); -1 when the kernel does not say. A reply's bytes can sit in a
// large send buffer for minutes while a slow reader takes them, without the
// socket ever becoming writable: the queue shrinking is the client's progress.
int UnsentBytes(int fd) {
  int unsent = 0;
  return ioctl(fd, SIOCOUTQ, &unsent) == 0 ? unsent : -1;
}

}  // namespace

ssize_t ConnectionLoop::Reader::Receive(Connection* conn, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(conn->fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingYet : kBroken;
}

void ConnectionLoop::Reader::SendShort(Connection* conn, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(conn->fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

ReplyWriter::Result ConnectionLoop::Reader::WriteReply(Connection* conn, bool* progressed) {
  return conn->writer.Write(conn->fd, progressed);
}

void ConnectionLoop::Reader::ShutdownWrite(Connection* conn) { ::shutdown(conn->fd, SHUT_WR); }

bool ConnectionLoop::Reader::ReplyStalled(Connection* conn, Clock::time_point now) {
  const int unsent = UnsentBytes(conn->fd);
  if (unsent >= 0 && conn->unsent_at_progress >= 0 && unsent < conn->unsent_at_progress) {
    conn->last_progress = now;
  }
  conn->unsent_at_progress = unsent;
  const Clock::time_point cut = conn->last_progress + loop_->options_.write_timeout;
  if (now >= cut) return true;
  conn->deadline = std::min<Clock::time_point>(now + QueueCheckInterval(loop_->options_), cut);
  return false;
}

}  // namespace web::internal
