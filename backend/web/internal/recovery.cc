/*
 * Runs a route handler and turns any exception it throws into a logged report and a 500 status.
 * RunWithRecovery returns true only after such a recovery, and false when the handler returned
 * normally. Report logs the method, URL and message, then a backtrace of the stack at the time of
 * reporting.
 */
#include "web/internal/recovery.h"

#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "base/log.h"
#include "base/unique_fd.h"

namespace web {
namespace {

void Report(const Context& ctx, const char* what) {
  base::Log(base::StrFormat("[Recovery] panic recovered: %s %s: %s", ctx.Method().c_str(),
                            ctx.RequestURL().c_str(), what));
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // Written with the request's other lines: the frames are formatted into
  // a memory file, read back, and logged as one text.
  const base::UniqueFd mem(::memfd_create("backtrace", MFD_CLOEXEC));
  // Without a memory file, the frames go straight to stderr.
  if (!mem.valid()) return ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  ::backtrace_symbols_fd(frames, n, mem.get());
  std::string text;
  char buf[4096];
  ssize_t got;
  // Reads from offset 0 with pread, since writing the frames moved the file's own offset to its
  // end.
  for (off_t at = 0; (got = ::pread(mem.get(), buf, sizeof(buf), at)) > 0; at += got) {
    text.append(buf, static_cast<size_t>(got));
  }
  base::PrintStderr(text);
}

}  // namespace

bool RunWithRecovery(const Handler& handler, Context& ctx) {
  const char* what = nullptr;
  std::string text;
  try {
    handler(ctx);
    return false;
  } catch (const std::exception& e) {
    // The message is copied because the exception object ends with the catch block, before Report
    // runs.
    text = e.what();
    what = text.c_str();
  } catch (...) {
    what = "unknown exception";
  }
  Report(ctx, what);
  // The recovered request is answered with status 500.
  ctx.Status(500);
  return true;
}

}  // namespace web
