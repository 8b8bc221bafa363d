/*
 * Builds and writes the statement log line. RenderSQLForLog substitutes arguments into the SQL
 * text, and LogStatement decides whether to log, caps the rendered text and prints it with the
 * caller's location, timing and row count.
 */
#include "orm/statement_log.h"

#include "base/log.h"

namespace orm {

namespace {
constexpr size_t kMaxLoggedSQLBytes = 4096;
}  // namespace

std::string RenderSQLForLog(std::string_view sql, const Args& args) {
  std::string out;
  size_t next_arg = 0;
  // Holds the opening quote character while inside a quoted span, 0 outside; a doubled quote
  // closes and reopens the span, so the text stays quoted.
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?' && next_arg < args.size()) {
      out += FormatValueForLog(args[next_arg++]);
      continue;
    }
    out += c;
  }
  return out;
}

void LogStatement(const std::source_location& caller, const base::Status& status,
                  std::chrono::nanoseconds elapsed, int64_t rows, std::string_view sql,
                  const Args& args) {
  if (status.ok() && elapsed <= kSlowStatementThreshold) return;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  std::string what = status.ok() ? "SLOW SQL >= 200ms" : status.message();
  std::string rendered = RenderSQLForLog(sql, args);
  // A batch insert renders to megabytes; the head of it identifies the statement.
  if (rendered.size() > kMaxLoggedSQLBytes) {
    // A 10000-byte rendering keeps 4096 bytes and appends '... (5904 more bytes)'.
    const size_t cut = rendered.size() - kMaxLoggedSQLBytes;
    rendered.resize(kMaxLoggedSQLBytes);
    rendered += base::StrFormat("... (%zu more bytes)", cut);
  }
  base::PrintStdout(base::StrFormat("%s:%u %s [%.3fms] [rows:%lld] %s", caller.file_name(),
                                    static_cast<unsigned>(caller.line()), what.c_str(), ms,
                                    static_cast<long long>(rows), rendered.c_str()));
}

}  // namespace orm
