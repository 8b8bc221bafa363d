// The open-flow log: every line written for a request of the open flow (a file
// handed to the service through /open) goes to the standard log with the
// prefix "OPEN_FLOW: " and into a bounded in-memory list of the last
// kOpenFlowLogCapacity entries, which GET /debug/open-flow-logs returns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "web/context.h"

namespace handlers {

// The number of entries the in-memory list keeps (the newest ones).
inline constexpr size_t kOpenFlowLogCapacity = 300;

// One entry of the list: the UTC time it was appended (RFC 3339, up to nine
// fraction digits, "Z") and the message without the prefix.
struct openFlowLogEntry {
  std::string Time;
  std::string Message;
};

// Marks the request of `ctx` as belonging to the open flow for the life of
// this object (the request's "open_flow" flag). The flag is seen by
// isOpenFlow on the thread that created the mark, which is the thread that
// runs the request's handler.
class OpenFlowMark {
 public:
  explicit OpenFlowMark(const web::Context& ctx);
  ~OpenFlowMark();
  OpenFlowMark(const OpenFlowMark&) = delete;
  OpenFlowMark& operator=(const OpenFlowMark&) = delete;

 private:
  const web::Context* previous_;
};

// True when the request carries the "open_flow" mark, or when the route it
// was matched by is "/open" or "/api/open" (both static, so the decoded path
// is the route's pattern). POST /addiso is never in the open flow.
bool isOpenFlow(const web::Context& ctx);

// Formats one message (printf conventions; callers quote "%q" values with
// base::Quote), writes "OPEN_FLOW: <message>" to the standard log, then
// appends the message to the list. Never fails.
void openFlowLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends one entry, timed now, under openFlowLogMu; keeps only the newest
// kOpenFlowLogCapacity entries. Used by openFlowLogf.
void appendOpenFlowLog(std::string message);

// A copy of the list, oldest first.
std::vector<openFlowLogEntry> openFlowLogSnapshot();

// GET /debug/open-flow-logs: 200 {"count": n, "items": [{"time", "message"}...]},
// oldest first; an empty log gives {"count": 0, "items": []}.
void GetOpenFlowLogs(web::Context& ctx);

}  // namespace handlers
