// The logger: one line per event on standard error, beginning with the local
// time "YYYY/MM/DD HH:MM:SS ". Each line is one write(2), so lines of threads
// never interleave; a newline is added only when missing.
//
// Stdout lines (access log, mapper statements, the legacy clean-up and mount
// output) go through PrintStdout, also one write per line, no time prefix.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A log line on standard error with the time prefix.
void Log(std::string_view line);
// Log(EscapeControls(line)), for every line that carries text a request
// brought (its target, ids, paths, names, and error causes that quote them):
// such text can then neither end the line and forge another nor reach a
// terminal as a control sequence. A line without control characters is
// written as Log writes it.
void LogEscaped(std::string_view line);
// Logs the line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view line);
// A line on standard output, without prefix (newline added when missing).
void PrintStdout(std::string_view line);

// printf-style helper for building lines: StrFormat("id=%s n=%d", s.c_str(), n).
std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
