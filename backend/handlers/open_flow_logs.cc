/*
 * Keeps the open-flow log in two places. openFlowLogf formats a printf-style message, writes it to
 * the standard log with the prefix, and then appends it with a UTC timestamp to a vector guarded
 * by a mutex. That vector is trimmed to the newest kOpenFlowLogCapacity entries, and
 * GetOpenFlowLogs serves a locked copy of it as JSON. isOpenFlow reads a thread-local pointer set
 * by OpenFlowMark, and also accepts the two open routes.
 */
#include "handlers/open_flow_logs.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "json/json.h"

namespace handlers {
namespace {

// The request marked by the innermost OpenFlowMark of this thread. A handler
// runs its request on one thread from start to end, so a thread-local pointer
// is the request's flag without a shared table.
thread_local const web::Context* marked_request = nullptr;

base::Mutex openFlowLogMu;
std::vector<openFlowLogEntry> openFlowLogList DS_GUARDED_BY(openFlowLogMu);  // oldest first

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // This first pass only measures the length, so it runs on a copy: a va_list can be walked once.
  // A negative result or an empty message gives an empty string.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Saving the outer mark lets nested marks restore it on destruction, so marks must end in the
// reverse order of their creation.
OpenFlowMark::OpenFlowMark(const web::Context& ctx) : previous_(marked_request) {
  marked_request = &ctx;
}

OpenFlowMark::~OpenFlowMark() { marked_request = previous_; }

bool isOpenFlow(const web::Context& ctx) {
  // The comparison is by address, so only the exact context that was marked counts.
  if (marked_request == &ctx) return true;
  const std::string& route = ctx.Path();
  return route == "/open" || route == "/api/open";
}

void openFlowLogf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  base::Log("OPEN_FLOW: " + message);
  appendOpenFlowLog(std::move(message));
}

void appendOpenFlowLog(std::string message) {
  base::MutexLock lock(&openFlowLogMu);
  openFlowLogEntry entry;
  entry.Time = base::FormatRFC3339(base::InUTC(base::Time::Now()));
  entry.Message = std::move(message);
  openFlowLogList.push_back(std::move(entry));
  // The list is trimmed after every push, so it is over the cap by at most one entry. With 301
  // entries, first_kept is index 1 and entry 0 is dropped.
  if (openFlowLogList.size() > kOpenFlowLogCapacity) {
    const auto first_kept =
        openFlowLogList.end() - static_cast<std::ptrdiff_t>(kOpenFlowLogCapacity);
    std::vector<openFlowLogEntry> kept(std::make_move_iterator(first_kept),
                                       std::make_move_iterator(openFlowLogList.end()));
    openFlowLogList = std::move(kept);
  }
}

std::vector<openFlowLogEntry> openFlowLogSnapshot() {
  base::MutexLock lock(&openFlowLogMu);
  // The copy is taken under the lock, so the handler serialises it without holding up appenders.
  return openFlowLogList;
}

void GetOpenFlowLogs(web::Context& ctx) {
  const std::vector<openFlowLogEntry> items = openFlowLogSnapshot();
  json::Value list = json::Value::array();
  for (const openFlowLogEntry& entry : items) {
    list.push_back(json::Value{{"time", entry.Time}, {"message", entry.Message}});
  }
  ctx.JSON(200, json::Map({{"count", items.size()}, {"items", std::move(list)}}));
}

}  // namespace handlers
