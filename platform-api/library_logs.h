// The RPC libraries under the gateway client (gRPC, abseil, Protocol
// Buffers) write lines of their own on standard error: a failed TLS
// handshake, a failed connection attempt (one per retry of a dial), a text
// field that is not UTF-8. The gateway client reports every failure to its
// caller and logs nothing, so the service sends those lines nowhere.
#pragma once

namespace platform_api {

// Installs the libraries' log hooks so that their messages are dropped. A
// protobuf or abseil message about to end the process (FATAL) is still
// written, as the libraries would. Call once at start-up, before the first
// gateway client is built; calling it again changes nothing.
void DiscardLibraryLogs();

}  // namespace platform_api
