#include "base/log.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/time.h"

namespace base {
namespace {

thread_local LogBatch* capture = nullptr;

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

// The line with its controls escaped and one line end: a line end that ends
// `line` is kept as that one, any other is escaped with the rest.
void AppendLine(std::string* out, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  out->append(EscapeControls(line));
  out->push_back('\n');
}

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string TimePrefix() {
  const CivilTime c = ToCivil(Time::Now());
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04lld/%02d/%02d %02d:%02d:%02d ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Written now, or collected by the thread's capture.
void Emit(int fd, std::string_view text) {
  if (capture != nullptr) {
    capture->Append(fd, text);
  } else {
    WriteAll(fd, text);
  }
}

bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether standard output and standard error are one file, as last looked
// at. The two descriptors name the same files for the life of a process
// unless the process itself points one of them elsewhere, so the two fstat
// calls are made once rather than for every batch: again after a fork (the
// child may redirect before it writes, as a death test does) and after
// NoteStdStreamsRedirected.
enum StreamsKnown : int { kUnknown, kOneFile, kTwoFiles };
std::atomic<int> streams_known{kUnknown};

void ForgetStreams() { streams_known.store(kUnknown, std::memory_order_relaxed); }

bool StreamsAreOneFile() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, ForgetStreams);
    return true;
  }();
  (void)registered;
  int known = streams_known.load(std::memory_order_relaxed);
  if (known == kUnknown) {
    known = SameFile(STDOUT_FILENO, STDERR_FILENO) ? kOneFile : kTwoFiles;
    streams_known.store(known, std::memory_order_relaxed);
  }
  return known == kOneFile;
}

}  // namespace

void LogBatch::Append(int fd, std::string_view text) {
  if (parts_.empty() || parts_.back().fd != fd) parts_.push_back(Part{fd, std::string()});
  parts_.back().text.append(text);
}

void LogBatch::Append(LogBatch&& other) {
  for (Part& p : other.parts_) Append(p.fd, p.text);
  other.parts_.clear();
}

void LogBatch::Write() {
  if (parts_.empty()) return;
  std::vector<Part> parts;
  parts.swap(parts_);
  if (parts.size() == 1) return WriteAll(parts.front().fd, parts.front().text);
  // Both streams: together in their order when they are one file.
  const bool one_file = StreamsAreOneFile();
  std::string out;
  for (int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    for (const Part& p : parts) {
      if (one_file || p.fd == fd) out.append(p.text);
    }
    WriteAll(fd, out);
    if (one_file) return;
    out.clear();
  }
}

LogCapture::LogCapture(LogBatch* batch) : previous_(capture) { capture = batch; }

LogCapture::~LogCapture() { capture = previous_; }

void NoteStdStreamsRedirected() { ForgetStreams(); }

void LogCapture::Flush() {
  if (capture != nullptr) capture->Write();
}

void Log(std::string_view line) {
  std::string out = TimePrefix();
  AppendLine(&out, line);
  Emit(STDERR_FILENO, out);
}

void Fatal(std::string_view line) {
  Log(line);
  // The lines collected so far go out before the process ends.
  if (LogBatch* batch = capture) {
    capture = nullptr;
    batch->Write();
  }
  std::fflush(nullptr);
  // Like an immediate exit: no static destructors racing running workers.
  std::_Exit(1);
}

void PrintStdout(std::string_view line) {
  std::string out;
  AppendLine(&out, line);
  Emit(STDOUT_FILENO, out);
}

void PrintStderr(std::string_view text) { Emit(STDERR_FILENO, text); }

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
