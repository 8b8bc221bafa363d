#include "base/testing/fd_capture.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/log.h"

namespace base::testing {

std::string CaptureFd(int fd, const std::function<void()>& body) {
  int p[2];
  if (pipe(p) != 0) return "";
  std::fflush(nullptr);
  const int saved = dup(fd);
  dup2(p[1], fd);
  close(p[1]);
  base::NoteStdStreamsRedirected();
  std::string data;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
  });
  body();
  std::fflush(nullptr);
  dup2(saved, fd);  // drops the last write end: the reader sees end of file
  close(saved);
  base::NoteStdStreamsRedirected();
  reader.join();
  close(p[0]);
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
