// One request and the reply it gets, from the moment it has fully arrived (the
// thread that holds its connection routes it and builds the reply) until the
// reply is written.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "web/internal/reply.h"
#include "web/internal/request_parser.h"
#include "web/router.h"

namespace web::internal {

struct Exchange {
  ParsedRequest request;
  // The connection's socket (for noticing that the client went away) and
  // its peer's address as logs write it; both read once per connection.
  int fd = -1;
  const std::string* peer = nullptr;
  // When the request had fully arrived; its access line counts from here.
  std::chrono::steady_clock::time_point arrived;
  // The client address of the access line (client_address.h).
  std::string client;
  // The request's percent-decoded path and its route, decided before it is
  // handled (RequestHandler::Route).
  std::string path;
  RouteMatch route;
  // Its handler runs in a place of the reader's heavy share (heavy_share.h).
  bool heavy = false;
  // Texts handlers attached for the access line.
  std::vector<std::string> errors;
  // The lines logged while the request was handled (and while its streamed
  // pieces were produced), written together (RequestHandler::Finish).
  base::LogBatch logs;
  Reply reply;
  // The connection ends after this reply: set by the loop before the
  // request is handled (keep-alive count, stopping), by the server for a
  // request it refuses, and by the loop from the request and its reply
  // (DecideReplyEnd) before the reply is written. The reply's head then
  // says "Connection: close".
  bool last = false;
};

}  // namespace web::internal
