#include "handlers/file_within_root.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "fs/safe_file.h"
#include "web/content_type.h"

namespace handlers {
namespace {

// The bytes the content type is detected from, as the layer reads them.
constexpr uint64_t kHeadBytes = 512;

std::string ReadHead(int fd, uint64_t size) {
  std::string head(static_cast<size_t>(std::min(size, kHeadBytes)), '\0');
  ssize_t got;
  do {
    got = ::pread(fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return head;
}

}  // namespace

void serveFileWithinRoot(web::Context& ctx, const std::string& root, const std::string& abs_path,
                         web::FileOptions options) {
  base::StatusOr<fs::OpenedFile> opened =
      fs::openRegularFileWithinRoot(root, abs_path, fs::OpenFor::kRead);
  if (!opened.ok()) return ctx.File(-1, std::move(options));
  serveOpenedFile(ctx, *std::move(opened), std::move(options));
}

void serveOpenedFile(web::Context& ctx, fs::OpenedFile opened, web::FileOptions options) {
  if (!opened.fd.valid()) return ctx.File(-1, std::move(options));
  if (options.content_type.empty()) {
    const uint64_t size = options.size.value_or(static_cast<uint64_t>(opened.st.st_size));
    options.content_type = web::DetectContentType(opened.resolved, ReadHead(opened.fd.get(), size));
  }
  ctx.File(opened.fd.release(), std::move(options));
}

}  // namespace handlers
