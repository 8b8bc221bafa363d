// Context::File: the standard file response, sent from the file's
// descriptor by the kernel (sendfile) where the connection allows, else read
// with pread piece by piece, so that no file is ever read into memory as a
// whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "base/format.h"
#include "base/log.h"
#include "web/connection.h"
#include "web/content_type.h"
#include "web/context.h"
#include "web/http_date.h"
#include "web/range.h"

namespace web {
namespace {

constexpr size_t kChunk = 256 * 1024;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A piece of the reply body: literal text (multipart headers) or a span of the file.
struct Segment {
  uint64_t out_start = 0;
  uint64_t length = 0;
  bool from_file = false;
  uint64_t file_offset = 0;
  std::string literal;
};

struct BodyPlan {
  std::shared_ptr<OwnedFd> file;
  std::vector<Segment> segments;
  uint64_t total = 0;
  std::vector<char> buffer;

  void AddLiteral(std::string text) {
    Segment s;
    s.out_start = total;
    s.length = text.size();
    s.literal = std::move(text);
    total += s.length;
    segments.push_back(std::move(s));
  }
  void AddFile(uint64_t offset, uint64_t length) {
    Segment s;
    s.out_start = total;
    s.length = length;
    s.from_file = true;
    s.file_offset = offset;
    total += length;
    segments.push_back(std::move(s));
  }

  // Writes the next piece at `offset` of the body; false ends the connection.
  bool Provide(uint64_t offset, uint64_t max, httplib::DataSink& sink) {
    size_t i = segments.size();
    while (i > 0 && segments[i - 1].out_start > offset) --i;
    if (i == 0) return false;
    const Segment& s = segments[i - 1];
    const uint64_t within = offset - s.out_start;
    if (within >= s.length) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({s.length - within, max, kChunk}));
    if (!s.from_file) return sink.write(s.literal.data() + within, n);
    if (buffer.size() < n) buffer.resize(n);
    const uint64_t at = s.file_offset + within;
    internal::RequestState* state = internal::CurrentRequest();
    if (state != nullptr && state->stream != nullptr) {
      state->stream->SendFileSpanOnNextWrite(file->get(), at, buffer.data(), n);
      return sink.write(buffer.data(), n);
    }
    ssize_t got;
    do {
      got = ::pread(file->get(), buffer.data(), n, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    // A file cut short while it is sent cannot keep the announced length.
    if (got <= 0) return false;
    return sink.write(buffer.data(), static_cast<size_t>(got));
  }
};

std::string RandomBoundary() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    const uint32_t v = rd();
    bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
  }
  return base::HexLower(bytes);
}

std::string ContentRange(uint64_t start, uint64_t length, uint64_t size) {
  return base::StrFormat("bytes %llu-%llu/%llu", static_cast<unsigned long long>(start),
                         static_cast<unsigned long long>(start + length - 1),
                         static_cast<unsigned long long>(size));
}

std::string ReadHead(int fd, uint64_t size) {
  std::string head(static_cast<size_t>(std::min<uint64_t>(size, 512)), '\0');
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return head;
}

}  // namespace

void Context::File(const std::string& path, FileOptions options) {
  if (!options.content_disposition.empty()) {
    SetHeader("Content-Disposition", options.content_disposition);
  }
  // O_NONBLOCK so that a FIFO in place of the file cannot hang the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    SetHeader("X-Content-Type-Options", "nosniff");
    if (err == ENOENT || err == ENOTDIR) {
      Data(404, "text/plain; charset=utf-8", "404 page not found\n");
    } else if (err == EACCES || err == EPERM) {
      Data(403, "text/plain; charset=utf-8", "403 Forbidden\n");
    } else {
      Data(500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
    }
    return;
  }
  ServeOpenFile(fd, path, std::move(options));
}

void Context::File(int fd, FileOptions options) {
  if (!options.content_disposition.empty()) {
    SetHeader("Content-Disposition", options.content_disposition);
  }
  ServeOpenFile(fd, std::string(), std::move(options));
}

void Context::ServeOpenFile(int fd, const std::string& name, FileOptions options) {
  auto file = std::make_shared<OwnedFd>(fd);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    Data(500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    SetHeader("X-Content-Type-Options", "nosniff");
    Data(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  const uint64_t size = options.size.value_or(static_cast<uint64_t>(st.st_size));
  const int64_t mtime = options.last_modified.value_or(static_cast<int64_t>(st.st_mtime));

  const std::string range = Header("Range");
  const std::string if_range = Header("If-Range");
  const std::string if_match = Header("If-Match");
  const std::string if_none_match = Header("If-None-Match");
  const std::string if_modified_since = Header("If-Modified-Since");
  const std::string if_unmodified_since = Header("If-Unmodified-Since");
  const FileConditions conditions{
      Method(), range, if_range, if_match, if_none_match, if_modified_since, if_unmodified_since};
  FilePlan plan = PlanFileResponse(conditions, size, mtime);

  if (mtime != 0) SetHeader("Last-Modified", FormatHTTPDate(mtime));
  using Answer = FilePlan::Answer;
  switch (plan.answer) {
    case Answer::kNotModified:
      Status(304);
      return;
    case Answer::kPreconditionFailed:
      Status(412);
      return;
    case Answer::kUnsatisfiable:
      Data(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      SetHeader("Content-Range",
                base::StrFormat("bytes */%llu", static_cast<unsigned long long>(size)));
      SetHeader("Accept-Ranges", "bytes");
      return;
    case Answer::kWhole:
    case Answer::kPartial:
      break;
  }

  const std::string content_type = !options.content_type.empty()
                                       ? options.content_type
                                       : DetectContentType(name, ReadHead(fd, size));
  auto body = std::make_shared<BodyPlan>();
  body->file = file;
  std::string reply_type = content_type;
  std::string content_range;
  int status = 200;
  if (plan.answer == Answer::kWhole) {
    if (size > 0) body->AddFile(0, size);
  } else if (plan.ranges.size() == 1) {
    status = 206;
    const ByteRange& r = plan.ranges.front();
    body->AddFile(r.start, r.length);
    content_range = ContentRange(r.start, r.length, size);
  } else {
    status = 206;
    const std::string boundary = RandomBoundary();
    reply_type = "multipart/byteranges; boundary=" + boundary;
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
      const ByteRange& r = plan.ranges[i];
      body->AddLiteral((i == 0 ? "" : "\r\n") + std::string("--") + boundary +
                       "\r\nContent-Range: " + ContentRange(r.start, r.length, size) +
                       "\r\nContent-Type: " + SanitizeHeaderValue(content_type) + "\r\n\r\n");
      body->AddFile(r.start, r.length);
    }
    body->AddLiteral("\r\n--" + boundary + "--\r\n");
  }

  if (body->total == 0) {
    Data(status, reply_type, std::string());
  } else {
    Data(status, "", std::string());
  }
  SetHeader("Accept-Ranges", "bytes");
  if (!content_range.empty()) SetHeader("Content-Range", content_range);
  if (body->total == 0) return;
  res_.set_content_provider(static_cast<size_t>(body->total), SanitizeHeaderValue(reply_type),
                            [body](size_t offset, size_t length, httplib::DataSink& sink) {
                              try {
                                return body->Provide(offset, length, sink);
                              } catch (...) {
                                return false;
                              }
                            });
}

}  // namespace web
