// Internal to the HTTP layer, for as long as the engine reads the requests
// it answers from text: a parsed request written as that text. The request
// line carries the origin-form target; the fields follow in arrival order
// with the shielded names renamed (connection.h), without the framing
// fields and without "Expect: 100-continue" (answered already, the engine
// would answer it again), every line ending in CRLF; then one
// "Content-Length: N" of the decoded body, and the body.
#pragma once

#include <string>

#include "web/request_parser.h"

namespace web::internal {

// 0 with the text in *out, or 431 when a renamed field line is longer than
// max_header_line_bytes or the written head longer than max_head_bytes (the
// engine's own limits, which would refuse it by themselves).
int WriteEngineRequest(const ParsedRequest& request, const FramingLimits& limits, std::string* out);

}  // namespace web::internal
