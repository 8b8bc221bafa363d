/*
 * Serves a regular file as an HTTP reply without reading it into memory. ServePath opens a path
 * and turns open failures into 404, 403 or 500. ServeOpen then checks the descriptor and plans the
 * answer from the request's conditional and Range headers. It either answers without a body (304,
 * 412, 416) or hands spans of the file to the reply as file parts. The steps run in a fixed order:
 * CheckOpen, Plan, Last-Modified, AnsweredWithoutBody, content type, SendParts. The descriptor is
 * held in a shared OpenFile that is passed to each file part.
 */
#include "web/internal/file_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "base/format.h"
#include "base/log.h"
#include "web/content_type.h"
#include "web/internal/exchange.h"
#include "web/internal/http_date.h"
#include "web/internal/range.h"

namespace web::internal {
namespace {

// Draws four 32-bit values from std::random_device, which gives 16 random bytes, and hex-encodes
// them. A fresh boundary for each reply makes it unlikely that the file's own bytes contain the
// delimiter.
std::string RandomBoundary() {
  std::random_device rd;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    const uint32_t v = rd();
    bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
  }
  return base::HexLower(bytes);
}

// The last byte is inclusive. For example, start 10, length 5 and size 100 give "bytes 10-14/100".
std::string ContentRange(uint64_t start, uint64_t length, uint64_t size) {
  return base::StrFormat("bytes %llu-%llu/%llu", static_cast<unsigned long long>(start),
                         static_cast<unsigned long long>(start + length - 1),
                         static_cast<unsigned long long>(size));
}

}  // namespace

void FileResponse::ServePath(const std::string& path, FileOptions options) {
  // O_NONBLOCK so that a FIFO in place of the file cannot hang the request.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // errno is saved at once, because the header and reply calls below could overwrite it.
    const int err = errno;
    ctx_.SetHeader("X-Content-Type-Options", "nosniff");
    // A missing file and a path through a non-directory both read as "not found".
    if (err == ENOENT || err == ENOTDIR) {
      ctx_.Data(404, "text/plain; charset=utf-8", "404 page not found\n");
    } else if (err == EACCES || err == EPERM) {
      ctx_.Data(403, "text/plain; charset=utf-8", "403 Forbidden\n");
    } else {
      ctx_.Data(500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
    }
    return;
  }
  ServeOpen(std::move(fd), path, std::move(options));
}

void FileResponse::ServeOpen(base::UniqueFd owned, const std::string& name, FileOptions options) {
  // The raw number is taken before the UniqueFd moves into OpenFile. It stays valid because the
  // shared file owns the descriptor for the rest of this call.
  const int fd = owned.get();
  auto file = std::make_shared<const OpenFile>(std::move(owned));
  struct stat st {};
  // On failure CheckOpen has already described the reply.
  if (!CheckOpen(fd, &st)) return;
  // Size and modification time from the options take precedence over fstat's values.
  const uint64_t size = options.size.value_or(static_cast<uint64_t>(st.st_size));
  const int64_t mtime = options.last_modified.value_or(static_cast<int64_t>(st.st_mtime));
  const FilePlan plan = Plan(size, mtime);
  // An mtime of 0 means unknown, so no Last-Modified is sent. The header is set before the early
  // answers, so it is set for a 304 or 412 as well.
  if (mtime != 0) ctx_.SetHeader("Last-Modified", FormatHTTPDate(mtime));
  if (AnsweredWithoutBody(plan, size)) return;
  const std::string content_type =
      !options.content_type.empty() ? options.content_type : DetectFileContentType(name, fd, size);
  SendParts(plan, file, size, content_type);
}

bool FileResponse::CheckOpen(int fd, struct stat* st) {
  if (fd < 0 || ::fstat(fd, st) != 0) {
    ctx_.Data(500, "text/plain; charset=utf-8", "500 Internal Server Error\n");
    return false;
  }
  // Directories, FIFOs and devices answer like a missing file, so they are not told apart from
  // one.
  if (!S_ISREG(st->st_mode)) {
    ctx_.SetHeader("X-Content-Type-Options", "nosniff");
    ctx_.Data(404, "text/plain; charset=utf-8", "404 page not found\n");
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was only wanted while opening. Once the file is known to be regular, the flag is
  // cleared so later reads and sends block normally. If F_GETFL fails, the flags are left as they
  // are.
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return true;
}

FilePlan FileResponse::Plan(uint64_t size, int64_t mtime) const {
  // Each header is copied into a local string, and PlanFileResponse alone decides from them.
  const std::string range = ctx_.Header("Range");
  const std::string if_range = ctx_.Header("If-Range");
  const std::string if_match = ctx_.Header("If-Match");
  const std::string if_none_match = ctx_.Header("If-None-Match");
  const std::string if_modified_since = ctx_.Header("If-Modified-Since");
  const std::string if_unmodified_since = ctx_.Header("If-Unmodified-Since");
  const FileConditions conditions{ctx_.Method(),      range,         if_range,
                                  if_match,           if_none_match, if_modified_since,
                                  if_unmodified_since};
  return PlanFileResponse(conditions, size, mtime);
}

bool FileResponse::AnsweredWithoutBody(const FilePlan& plan, uint64_t size) {
  switch (plan.answer) {
    case FilePlan::Answer::kNotModified:
      ctx_.Status(304);
      return true;
    case FilePlan::Answer::kPreconditionFailed:
      ctx_.Status(412);
      return true;
    case FilePlan::Answer::kUnsatisfiable:
      ctx_.Data(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      ctx_.SetHeader("Content-Range",
                     base::StrFormat("bytes */%llu", static_cast<unsigned long long>(size)));
      ctx_.SetHeader("Accept-Ranges", "bytes");
      return true;
    // Whole and partial answers fall through to false; SendParts builds their bodies.
    case FilePlan::Answer::kWhole:
    case FilePlan::Answer::kPartial:
      break;
  }
  return false;
}

void FileResponse::SendParts(const FilePlan& plan, const std::shared_ptr<const OpenFile>& file,
                             uint64_t size, const std::string& content_type) {
  Reply body;
  std::string reply_type = content_type;
  std::string content_range;
  int status = 200;
  if (plan.answer == FilePlan::Answer::kWhole) {
    // An empty file adds no part, so parts_length stays 0 and the reply goes out through Data with
    // an empty body.
    if (size > 0) body.AddFilePart(file, 0, size);
  } else if (plan.ranges.size() == 1) {
    status = 206;
    const ByteRange& r = plan.ranges.front();
    body.AddFilePart(file, r.start, r.length);
    content_range = ContentRange(r.start, r.length, size);
  } else {
    status = 206;
    // With several ranges, each span is preceded by a delimiter carrying its own Content-Range and
    // Content-Type. Every delimiter except the first starts with CRLF, and "--boundary--" closes
    // the body.
    const std::string boundary = RandomBoundary();
    reply_type = "multipart/byteranges; boundary=" + boundary;
    for (size_t i = 0; i < plan.ranges.size(); ++i) {
      const ByteRange& r = plan.ranges[i];
      body.AddBytesPart((i == 0 ? "" : "\r\n") + std::string("--") + boundary +
                        "\r\nContent-Range: " + ContentRange(r.start, r.length, size) +
                        "\r\nContent-Type: " + SanitizeHeaderValue(content_type) + "\r\n\r\n");
      body.AddFilePart(file, r.start, r.length);
    }
    body.AddBytesPart("\r\n--" + boundary + "--\r\n");
  }

  // With no parts, Data carries the content type. Otherwise Data only sets the status with no
  // type, and Content-Type is added below with the parts.
  if (body.parts_length == 0) {
    ctx_.Data(status, reply_type, std::string());
  } else {
    ctx_.Data(status, "", std::string());
  }
  ctx_.SetHeader("Accept-Ranges", "bytes");
  if (!content_range.empty()) ctx_.SetHeader("Content-Range", content_range);
  // An empty body needs nothing more on the exchange's reply.
  if (body.parts_length == 0) return;
  Reply& reply = ex_.reply;
  reply.body = Reply::Body::kParts;
  reply.parts = std::move(body.parts);
  reply.parts_length = body.parts_length;
  // The type is sanitized here because it can come from the caller's options.
  reply.fields.emplace("Content-Type", SanitizeHeaderValue(reply_type));
}

}  // namespace web::internal
