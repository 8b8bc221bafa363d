// For tests of the gateway client and its users: a unix socket that stands
// where the gateway will be and drops the connections it takes, so a test
// can tell that a dial has tried and failed. Header-only, like test_pki.h.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace platform_api::testing {

class RefusingListener {
 public:
  explicit RefusingListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~RefusingListener() { Close(); }
  bool ok() const { return ok_; }
  // Blocks until a client connects, then drops that connection.
  bool AcceptAndDrop() {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }
  // Stops listening and frees the path for the real server.
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
      fd_ = -1;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace platform_api::testing
