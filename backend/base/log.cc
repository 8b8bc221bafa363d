#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/time.h"

namespace base {
namespace {

// Writes the whole buffer with as few write(2) calls as the kernel allows
// (one for any line of ordinary length), retrying after signals.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendLine(std::string* out, std::string_view line) {
  out->append(line);
  if (line.empty() || line.back() != '\n') out->push_back('\n');
}

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string TimePrefix() {
  const CivilTime c = ToCivil(Time::Now());
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04lld/%02d/%02d %02d:%02d:%02d ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

}  // namespace

void Log(std::string_view line) {
  std::string out = TimePrefix();
  AppendLine(&out, line);
  WriteAll(STDERR_FILENO, out);
}

void LogEscaped(std::string_view line) { Log(EscapeControls(line)); }

void Fatal(std::string_view line) {
  Log(line);
  std::fflush(nullptr);
  // Like an immediate exit: no static destructors racing running workers.
  std::_Exit(1);
}

void PrintStdout(std::string_view line) {
  std::string out;
  AppendLine(&out, line);
  WriteAll(STDOUT_FILENO, out);
}

std::string StrFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof(small), fmt, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(copy);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, copy);
    out.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  return out;
}

}  // namespace base
