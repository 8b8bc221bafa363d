// What the layer knows of a connection's peer: its address as logs write it, and
// whether it has gone away.
#pragma once

#include <sys/socket.h>

#include <string>

namespace web::internal {

// A peer's address as logs write it (IPv4 peers of a dual-stack listener
// without their "::ffff:" prefix); empty when it cannot be written.
std::string AddressText(const sockaddr_storage& address, socklen_t length);

// True when the peer has closed or reset the connection on fd.
bool PeerGone(int fd);

}  // namespace web::internal
