#include "orm/statement_log.h"

#include "base/log.h"

namespace orm {

std::string RenderSQLForLog(std::string_view sql, const Args& args) {
  std::string out;
  size_t next_arg = 0;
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
  base::PrintStdout(base::StrFormat(
      "%s:%u %s [%.3fms] [rows:%lld] %s", caller.file_name(), static_cast<unsigned>(caller.line()),
      what.c_str(), ms, static_cast<long long>(rows), RenderSQLForLog(sql, args).c_str()));
}

}  // namespace orm
