/*
 * Serves a download from a descriptor opened beneath a root rather than by name again:
 * serveFileWithinRoot opens the file, then serveOpenedFile fills in a missing content type and
 * hands the descriptor to ctx.File.
 */
#include "handlers/file_within_root.h"

#include <cstdint>
#include <utility>

#include "fs/safe_file.h"
#include "web/content_type.h"

namespace handlers {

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
    // A size the caller put in the options wins over the size seen when the file was opened.
    const uint64_t size = options.size.value_or(static_cast<uint64_t>(opened.st.st_size));
    options.content_type = web::DetectFileContentType(opened.resolved, opened.fd.get(), size);
  }
  ctx.File(opened.fd.release(), std::move(options));
}

}  // namespace handlers
