/*
 * Runs a handler, and when it throws, logs the method, the URL and the message with a backtrace to
 * stderr, then sets status 500.
 */
#include "web/recovery.h"

#include <execinfo.h>
#include <unistd.h>

#include <exception>

#include "base/log.h"

namespace web {
namespace {

void Report(const Context& ctx, const char* what) {
  base::LogEscaped(base::StrFormat("[Recovery] panic recovered: %s %s: %s", ctx.Method().c_str(),
                                   ctx.RequestURL().c_str(), what));
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

bool RunWithRecovery(const Handler& handler, Context& ctx) {
  const char* what = nullptr;
  std::string text;
  try {
    handler(ctx);
    return false;
  } catch (const std::exception& e) {
    // The message is copied into text, so what still points at valid storage once the exception
    // object is gone.
    text = e.what();
    what = text.c_str();
  } catch (...) {
    what = "unknown exception";
  }
  Report(ctx, what);
  ctx.Status(500);
  return true;
}

}  // namespace web
