/*
 * CaptureFd points a descriptor at a pipe with dup2 and drains the pipe on a thread while body
 * runs. It then restores the saved descriptor so the reader reaches end of file. SplitLines cuts
 * the result at newlines.
 */
#include "base/testing/fd_capture.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "base/unique_fd.h"

namespace base::testing {

std::string CaptureFd(int fd, const std::function<void()>& body) {
  int p[2];
  if (pipe(p) != 0) return "";
  const UniqueFd read_end(p[0]);
  // Flushes stdio first so output buffered before the capture does not land in the pipe.
  std::fflush(nullptr);
  const UniqueFd saved(dup(fd));
  {
    // Closing this copy at the end of the block leaves fd as the only write end.
    const UniqueFd write_end(p[1]);
    dup2(write_end.get(), fd);
  }
  base::NoteStdStreamsRedirected();
  std::string data;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(read_end.get(), buf, sizeof(buf))) > 0) {
      data.append(buf, static_cast<size_t>(n));
    }
  });
  body();
  // Pushes output that body left in stdio buffers into the pipe before fd is restored.
  std::fflush(nullptr);
  dup2(saved.get(), fd);  // drops the last write end: the reader sees end of file
  base::NoteStdStreamsRedirected();
  reader.join();
  return data;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace base::testing
