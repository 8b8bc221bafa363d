// Two endpoints of the earlier single-list design that work directly on a
// path below the home root: the download of one home file and the loop mount
// of one image. Both map the caller's path with legacy::GetFullPathFromDBSubPath
// and refuse, with 400 {"error": "path must be under internal root"}, a result
// that leaves the home root lexically or once symbolic links are resolved.
#pragma once

#include <string>
#include <string_view>

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// GET /download?path=...: 400 "missing path"; 404 {"error": "file not found",
// "path"}; 400 {"error": "path is a directory", "path"} (also for any other
// file that is not a regular one); 500 "internal error" when its status
// fails. Otherwise the HTTP layer's file response of the resolved file, with
// the Content-Disposition of buildAttachmentContentDisposition for the last
// element of the mapped path.
void DownloadHandler(web::Context& ctx);

// POST /mount {"path": ...}: loop-mounts the image with nosuid and nodev on
// the folder beside it named like it without ".iso", through "sudo" "mount"
// (sys::RunProcess, no shell), unless a legacy row with that path is
// marked mounted ({"status": "already mounted in db"}) or the mount table
// (settings mount_table_path, escapes decoded) lists the folder
// ({"status": "already mounted"}). The image must be a regular file and the
// folder (created with its parents when absent) a directory that is not a
// link, both inside the resolved home root.
// Answers: 400 "参数错误" (body), 404 "iso文件不存在", 400 "iso文件不是普通文件",
// 400 "挂载目录无效", 500 "创建挂载目录失败", 500 {"error": "mount失败",
// "detail": launcher error}, 200 {"mountDir", "status": "ok"}.
void MountHandler(web::Context& ctx, const Services& services);

// The mount folder of an image: its path without the last four characters
// when the extension of the last element is exactly ".iso", else the image's
// path itself.
std::string mountFolderOf(std::string_view image_path);

}  // namespace handlers
