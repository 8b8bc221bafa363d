// One client connection, as the event loop (connection_loop.h) and the steps it
// goes through (connection_steps.h) see it. Whoever holds the connection
// (connection_reader.h) is the only one to touch it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "web/internal/exchange.h"
#include "web/internal/reply_writer.h"
#include "web/internal/request_parser.h"
#include "web/server.h"

namespace web::internal {

using Clock = std::chrono::steady_clock;

// The limits the server's options set on every request of a connection.
inline FramingLimits Limits(const ServerOptions& o) {
  return FramingLimits{o.max_request_line_bytes, o.max_header_line_bytes, o.max_head_bytes,
                       o.max_body_bytes};
}

struct Connection {
  enum class State {
    kReading,   // waiting for (the rest of) a request, or its request being answered
    kWriting,   // its reply is being written
    kDraining,  // refused and half-closed, its input dropped
  };

  Connection(base::UniqueFd socket, std::string peer, const FramingLimits& limits)
      : fd(std::move(socket)), peer(std::move(peer)), parser(limits) {}
  // The socket, closed by the reader when the connection ends (or with it).
  base::UniqueFd fd;
  const std::string peer;  // its address as logs write it
  uint32_t slot = 0;       // its place in the reader's table
  // The slot's generation as of the last claim: what its next arming carries.
  uint32_t generation = 0;
  State state = State::kReading;
  std::string in;  // received, not yet parsed
  // What the last receive brought, still in the thread's buffer, when
  // nothing was left over before it: parsed from there, and only what the
  // parser leaves is copied into `in`.
  std::string_view fresh;
  RequestParser parser;
  Clock::time_point deadline;
  Clock::time_point request_start;
  size_t served = 0;
  // Bytes received since the last reply ended (or since it opened): what
  // it has sent of the request in progress, for choosing whom to close at
  // the cap.
  uint64_t request_bytes = 0;
  // When it opened or its last reply ended: of two idle connections the
  // one idle longer makes room first, so a client that has just connected
  // is not closed before it could send.
  Clock::time_point idle_since;
  bool peer_closed = false;
  bool registered = false;  // in the epoll set
  // The last receive filled the buffer, and how many receives this turn made.
  bool read_full = false;
  int reads = 0;
  std::unique_ptr<Exchange> exchange;
  ReplyWriter writer;
  // When the reply last made progress, and the send queue then (UnsentBytes).
  Clock::time_point last_progress;
  int unsent_at_progress = -1;
};

}  // namespace web::internal
