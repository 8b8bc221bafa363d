#include "handlers/download_mount.h"

#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "fs/beneath_root.h"
#include "fs/make_dirs.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"
#include "handlers/content_disposition.h"
#include "handlers/file_fault_answer.h"
#include "handlers/file_within_root.h"
#include "handlers/services.h"
#include "json/decode.h"
#include "json/json.h"
#include "legacy/home_path.h"
#include "legacy/isos.h"
#include "legacy/legacy_list.h"
#include "settings/settings.h"
#include "sys/mount_table.h"
#include "sys/process.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kMakeMountDirFailed[] = "创建挂载目录失败";
constexpr char kInvalidMountDir[] = "挂载目录无效";
constexpr char kMissingPath[] = "missing path";
constexpr char kFileNotFound[] = "file not found";
constexpr char kInternalError[] = "internal error";
constexpr char kPathIsDirectory[] = "path is a directory";
constexpr char kBadParams[] = "参数错误";
constexpr char kAlreadyMountedInDB[] = "already mounted in db";
constexpr char kISONotRegular[] = "iso文件不是普通文件";
constexpr char kISONotFound[] = "iso文件不存在";
constexpr char kAlreadyMounted[] = "already mounted";
constexpr char kMountFailed[] = "mount失败";
}  // namespace answers

constexpr char kOutsideHomeError[] = "path must be under internal root";

// The options of every loop mount: a user's image must not bring set-user-id
// programs or device files into the host.
constexpr char kLoopMountOptions[] = "loop,nosuid,nodev";

struct MountRequest {
  std::string path;
  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("path", &MountRequest::path));
  }
};

json::Value errorWithPath(std::string_view message, const std::string& path) {
  return json::Map({{"error", std::string(message)}, {"path", path}});
}

// Whether the legacy list has a row with exactly this path marked mounted; a
// failing query counts as no.
bool legacyRowMarkedMounted(const std::string& path, const Services& services) {
  base::StatusOr<std::vector<legacy::ISOs>> rows =
      legacy::FindLegacyISOsByPath(services.registry->Main(), path);
  if (!rows.ok()) return false;
  for (const legacy::ISOs& row : *rows) {
    if (row.IsMounted) return true;
  }
  return false;
}

// The mount table's text; nullopt when it cannot be read.
std::optional<std::string> readMountTable() {
  std::ifstream in(settings::Get().mount_table_path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Makes the mount folder when it is absent (with its parents, inside the
// home root) and checks that it is a directory that is not a link, inside the
// resolved home root. Gives its resolved path, or answers and gives nullopt.
std::optional<std::string> prepareMountFolderOrAnswer(web::Context& ctx, const std::string& home,
                                                      const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    base::StatusOr<std::string> target = fs::checkTargetWithinRoot(home, folder);
    if (!target.ok()) {
      if (fs::isOutOfRoot(target.status())) {
        ctx.JSONError(400, kOutsideHomeError);
      } else {
        ctx.JSONError(500, answers::kMakeMountDirFailed);
      }
      return std::nullopt;
    }
    if (!fs::makeDirsWithinRoot(home, folder).ok()) {
      ctx.JSONError(500, answers::kMakeMountDirFailed);
      return std::nullopt;
    }
  }
  if (lstat(folder.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    ctx.JSONError(400, answers::kInvalidMountDir);
    return std::nullopt;
  }
  base::StatusOr<std::string> resolved = fs::checkDirectoryWithinRoot(home, folder);
  if (!resolved.ok()) {
    ctx.JSONError(
        400, fs::isOutOfRoot(resolved.status()) ? kOutsideHomeError : answers::kInvalidMountDir);
    return std::nullopt;
  }
  return std::move(resolved).value();
}

}  // namespace

std::string mountFolderOf(std::string_view image_path) {
  if (base::Ext(image_path) == ".iso") {
    return std::string(image_path.substr(0, image_path.size() - 4));
  }
  return std::string(image_path);
}

void DownloadHandler(web::Context& ctx) {
  const std::string path = ctx.Query("path");
  if (path.empty()) {
    base::Log("DownloadHandler: missing path query param");
    return ctx.JSONError(400, answers::kMissingPath);
  }
  const std::string home = settings::Get().HomeRoot();
  const std::string full = legacy::GetFullPathFromDBSubPath(path);
  base::Log(
      base::StrFormat("Download requested, dbSubPath=%s mappedTo=%s", path.c_str(), full.c_str()));
  if (!fs::isPathWithinRoot(home, full)) return ctx.JSONError(400, kOutsideHomeError);

  // Links are resolved so that a link inside the home root cannot serve a
  // file outside it, and only a regular file is served.
  base::StatusOr<fs::OpenedFile> file = fs::openWithinRoot(home, full, fs::OpenFor::kLookup);
  if (!file.ok()) {
    const base::Status& st = file.status();
    if (st.IsNotFound()) {
      base::Log("DownloadHandler: file does not exist: " + full);
      return ctx.JSON(404, errorWithPath(answers::kFileNotFound, full));
    }
    if (fs::isOutOfRoot(st)) return ctx.JSONError(400, kOutsideHomeError);
    base::Log(base::StrFormat("DownloadHandler: stat error for %s: %s", full.c_str(),
                              st.message().c_str()));
    return ctx.JSONError(500, answers::kInternalError);
  }
  if (S_ISDIR(file->st.st_mode)) {
    base::Log("DownloadHandler: path is a directory, not a file: " + full);
    return ctx.JSON(400, errorWithPath(answers::kPathIsDirectory, full));
  }
  if (!S_ISREG(file->st.st_mode)) {
    base::Log("DownloadHandler: path is not a regular file: " + full);
    return ctx.JSON(400, errorWithPath(kPathNotRegularText, full));
  }

  web::FileOptions options;
  options.content_disposition = buildAttachmentContentDisposition(base::Base(full));
  serveFileWithinRoot(ctx, home, full, std::move(options));
}

void MountHandler(web::Context& ctx, const Services& services) {
  MountRequest req;
  if (!json::DecodeBody(ctx.Body(), &req).ok()) return ctx.JSONError(400, answers::kBadParams);
  if (legacyRowMarkedMounted(req.path, services)) {
    return ctx.JSON(200, json::Map({{"status", answers::kAlreadyMountedInDB}}));
  }

  const std::string home = settings::Get().HomeRoot();
  const std::string image = legacy::GetFullPathFromDBSubPath(req.path);
  if (!fs::isPathWithinRoot(home, image)) return ctx.JSONError(400, kOutsideHomeError);
  base::StatusOr<fs::CheckedFile> checked = fs::checkRegularFileWithinRoot(home, image);
  if (!checked.ok()) {
    const base::Status& st = checked.status();
    if (fs::isOutOfRoot(st)) return ctx.JSONError(400, kOutsideHomeError);
    if (fs::isNotRegularFile(st)) return ctx.JSONError(400, answers::kISONotRegular);
    return ctx.JSONError(404, answers::kISONotFound);
  }

  const std::string folder = mountFolderOf(image);
  std::optional<std::string> resolved_folder = prepareMountFolderOrAnswer(ctx, home, folder);
  if (!resolved_folder) return;

  // The kernel lists mount points with their links resolved and blanks,
  // tabs, line feeds and backslashes escaped; the table helpers decode them.
  if (std::optional<std::string> table = readMountTable()) {
    if (sys::mountTableListsMountPoint(*table, *resolved_folder) ||
        sys::mountTableListsMountPoint(*table, folder)) {
      return ctx.JSON(200, json::Map({{"status", answers::kAlreadyMounted}}));
    }
  }

  // What was checked is what is mounted: the resolved image and folder.
  const base::Status mounted = sys::RunProcess(
      {"sudo", "mount", "-o", kLoopMountOptions, checked->resolved, *resolved_folder});
  if (!mounted.ok()) {
    return ctx.JSON(500,
                    json::Map({{"error", answers::kMountFailed}, {"detail", mounted.message()}}));
  }
  base::PrintStdout(base::StrFormat("[MOUNT] 成功: %s -> %s\n", image.c_str(), folder.c_str()));
  ctx.JSON(200, json::Map({{"status", "ok"}, {"mountDir", folder}}));
}

}  // namespace handlers
