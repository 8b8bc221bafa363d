// For tests of the gateway client and its users: a unix socket that stands
// where the gateway will be and drops the connections it takes, so a test
// can tell that a dial has tried and failed. Header-only, like test_pki.h.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"

namespace platform_api::testing {

class RefusingListener {
 public:
  explicit RefusingListener(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ok_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          ::listen(fd_.get(), 4) == 0;
  }
  ~RefusingListener() { Close(); }
  bool ok() const { return ok_; }
  // Blocks until a client connects, then drops that connection.
  bool AcceptAndDrop() {
    const base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return conn.valid();
  }
  // Stops listening and frees the path for the real server.
  void Close() {
    if (fd_.valid()) {
      (void)fd_.reset();
      ::unlink(path_.c_str());
    }
  }

 private:
  std::string path_;
  base::UniqueFd fd_;
  bool ok_ = false;
};

}  // namespace platform_api::testing
