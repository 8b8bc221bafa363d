// The logger: one line per event on standard error, beginning with the local
// time "YYYY/MM/DD HH:MM:SS ". Each line is one write(2), so lines of threads
// never interleave; a newline is added only when missing.
//
// Stdout lines (access log, mapper statements, the legacy clean-up and mount
// output) go through PrintStdout, also one write per line, no time prefix.
//
// Lines carry text that requests brought (targets, ids, paths, names, database
// file names, and error causes that quote them), so Log, Fatal and
// PrintStdout write every line with its control characters escaped
// (EscapeControls): such text can neither end the line and forge another nor
// reach a terminal as a control sequence. One line end at the end of the text
// is the line's own; a line without control characters is written as given.
//
// While a LogCapture is active on a thread, what that thread logs is
// collected instead (each line formatted, its time prefix included, when it
// is logged) and written later in one write per stream: the lines of one
// HTTP request go out together, never interleaved with other requests'.
//
//   base::LogBatch batch;
//   {
//     base::LogCapture capture(&batch);
//     base::Log("a");  // collected
//   }
//   batch.Write();  // written now
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Lines collected for a later write, in the order they were logged.
class LogBatch {
 public:
  bool empty() const { return parts_.empty(); }
  // Appends text (whole lines, line ends included) meant for descriptor fd.
  void Append(int fd, std::string_view text);
  // Appends every line of another batch after these.
  void Append(LogBatch&& other);
  // Writes everything and empties the batch: one write(2) when all lines go
  // to one stream or standard output and standard error are the same file,
  // else one per stream, each stream's lines in their order.
  void Write();

 private:
  struct Part {
    int fd;
    std::string text;
  };
  std::vector<Part> parts_;  // consecutive texts for one descriptor share a part
};

// Tells the logger that this process pointed standard output or standard
// error at another file (dup2 onto descriptor 1 or 2, say): whether the two
// are one file, which a batch with lines for both asks and which is otherwise
// looked at once per process, is then looked at again. Nothing in the service
// redirects them; code that does (the test helpers capturing a stream) calls
// this after each change.
void NoteStdStreamsRedirected();

// Collects the lines this thread logs (Log, PrintStdout, PrintStderr, and
// Fatal's line before it writes everything collected) into *batch for as
// long as it lives; captures nest, the innermost collects.
class LogCapture {
 public:
  // Writes what the calling thread's capture has collected so far (nothing
  // without one), so that work this thread hands to another thread logs
  // after it.
  static void Flush();

  explicit LogCapture(LogBatch* batch);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  LogBatch* previous_;
};

// A log line on standard error with the time prefix, controls escaped.
void Log(std::string_view line);
// Logs the line, then ends the process with status 1.
[[noreturn]] void Fatal(std::string_view line);
// A line on standard output, without prefix (newline added when missing),
// controls escaped as Log escapes them.
void PrintStdout(std::string_view line);
// Text on standard error as it is (no prefix, no newline added, nothing
// escaped): for the service's own multi-line texts, such as a backtrace.
void PrintStderr(std::string_view text);

// printf-style helper for building lines: StrFormat("id=%s n=%d", s.c_str(), n).
std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace base
