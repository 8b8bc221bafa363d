// Context::File: the standard file response. The reply names spans of the
// open file; the event loop sends them from the descriptor by the kernel
// (splice or sendfile), or reads them piece by piece where it cannot, so that
// no file is ever read into memory as a whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "base/format.h"
#include "base/log.h"
#include "web/content_type.h"
#include "web/context.h"
#include "web/internal/exchange.h"
#include "web/internal/http_date.h"
#include "web/internal/range.h"

namespace web {
namespace {

// Four 32-bit draws of std::random_device, sixteen bytes in host byte order, turned into text by
// base::HexLower; each multipart reply draws its own boundary.
std::string RandomBoundary() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    const uint32_t v = rd();
    bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
  }
  return base::HexLower(bytes);
}

// The last byte is start + length - 1, so start 15, length 5, size 20 gives "bytes 15-19/20";
// length must be at least 1 or the end wraps below start.
std::string ContentRange(uint64_t start, uint64_t length, uint64_t size) {
  return base::StrFormat("bytes %llu-%llu/%llu", static_cast<unsigned long long>(start),
                         static_cast<unsigned long long>(start + length - 1),
                         static_cast<unsigned long long>(size));
}

// At most the first 512 bytes, read for type detection with pread at offset 0, so the descriptor's
// offset is untouched; a failed or empty read gives an empty head.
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
  // Set before the open, so the header also rides on the 404, 403 or 500 answers below.
  if (!options.content_disposition.empty()) {
    SetHeader("Content-Disposition", options.content_disposition);
  }
  // O_NONBLOCK so that a FIFO in place of the file cannot hang the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    SetHeader("X-Content-Type-Options", "nosniff");
    // Only a missing path, or a non-directory along it, gives 404; permission errors give 403; any
    // other errno gives 500.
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
  auto file = std::make_shared<const internal::OpenFile>(fd);
  struct stat st {};
  // A negative fd passed to File(int, ...) ends here as a 500.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    Data(500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
    return;
  }
  // A directory opens without error but is not a regular file, so it is answered as not found, as
  // are FIFOs and devices.
  if (!S_ISREG(st.st_mode)) {
    SetHeader("X-Content-Type-Options", "nosniff");
    Data(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK only guarded the open; once the file is known to be regular, reads go back to
  // blocking.
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  // A caller's size or time overrides fstat's, as the test for a /proc file relies on.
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

  // An mtime of 0 sends no Last-Modified; setting it before the switch lets 304 and 412 carry it
  // too.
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

  // The head is read only when no type was given; a bare fd passes an empty name, leaving
  // detection to the bytes.
  const std::string content_type = !options.content_type.empty()
                                       ? options.content_type
                                       : DetectContentType(name, ReadHead(fd, size));
  internal::Reply body;
  std::string reply_type = content_type;
  std::string content_range;
  int status = 200;
  if (plan.answer == Answer::kWhole) {
    // An empty file adds no part, so parts_length stays 0 and an empty data reply goes out.
    if (size > 0) body.AddFilePart(file, 0, size);
  } else if (plan.ranges.size() == 1) {
    status = 206;
    const ByteRange& r = plan.ranges.front();
    body.AddFilePart(file, r.start, r.length);
    content_range = ContentRange(r.start, r.length, size);
  } else {
    status = 206;
    const std::string boundary = RandomBoundary();
    reply_type = "multipart/byteranges; boundary=" + boundary;
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
      const ByteRange& r = plan.ranges[i];
      // Every part header but the first starts with the CRLF that ends the previous part's data.
      body.AddBytesPart((i == 0 ? "" : "\r\n") + std::string("--") + boundary +
                        "\r\nContent-Range: " + ContentRange(r.start, r.length, size) +
                        "\r\nContent-Type: " + SanitizeHeaderValue(content_type) + "\r\n\r\n");
      body.AddFilePart(file, r.start, r.length);
    }
    body.AddBytesPart("\r\n--" + boundary + "--\r\n");
  }

  // When there are parts, Data gets no type, and the sanitized Content-Type goes straight into the
  // reply's fields at the end.
  if (body.parts_length == 0) {
    Data(status, reply_type, std::string());
  } else {
    Data(status, "", std::string());
  }
  SetHeader("Accept-Ranges", "bytes");
  if (!content_range.empty()) SetHeader("Content-Range", content_range);
  if (body.parts_length == 0) return;
  // The body becomes the gathered parts; parts_length counts both file spans and literal bytes.
  internal::Reply& reply = ex_.reply;
  reply.body = internal::Reply::Body::kParts;
  reply.parts = std::move(body.parts);
  reply.parts_length = body.parts_length;
  reply.fields.emplace("Content-Type", SanitizeHeaderValue(reply_type));
}

}  // namespace web
