// Test helper: how far a server on this host has read what its clients
// sent, as the kernel lists its TCP sockets (/proc/net/tcp and tcp6 of the
// caller's network namespace).
#pragma once

#include <cstdint>
#include <vector>

namespace base::testing {

// For each established TCP connection whose local port is `port` (the
// server's ends of its connections), the bytes it has received that the
// server has not read yet; in no particular order.
std::vector<uint64_t> UnreadAtServer(int port);

}  // namespace base::testing
