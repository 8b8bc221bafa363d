// The standard file response (Context::File). The reply names spans of the
// open file; the event loop sends them from the descriptor by the kernel
// (splice or sendfile), or reads them piece by piece where it cannot, so that
// no file is ever read into memory as a whole.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "web/context.h"
#include "web/internal/range.h"
#include "web/internal/reply.h"

namespace web::internal {

// Describes the reply of one request's context as the file response.
class FileResponse {
 public:
  FileResponse(Context& ctx, Exchange& ex) : ctx_(ctx), ex_(ex) {}

  // The file at `path`: 404, 403 or 500 as plain text when it cannot be opened.
  void ServePath(const std::string& path, FileOptions options);
  // An open file, named `name` for its content type (empty: by its bytes).
  void ServeOpen(base::UniqueFd fd, const std::string& name, FileOptions options);

 private:
  // Steps of ServeOpen. CheckOpen is false, AnsweredWithoutBody true, when
  // it has described the reply itself (an error; a 304, 412 or 416).
  bool CheckOpen(int fd, struct stat* st);
  FilePlan Plan(uint64_t size, int64_t mtime) const;
  bool AnsweredWithoutBody(const FilePlan& plan, uint64_t size);
  // The file, its range or its ranges as the reply's parts.
  void SendParts(const FilePlan& plan, const std::shared_ptr<const OpenFile>& file, uint64_t size,
                 const std::string& content_type);

  Context& ctx_;
  Exchange& ex_;
};

}  // namespace web::internal
