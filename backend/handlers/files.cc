#include "handlers/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"
#include "handlers/addiso.h"
#include "handlers/open_flow_logs.h"
#include "json/json.h"
#include "settings/settings.h"

namespace handlers {
namespace {

constexpr char kUnreadableFolderError[] = "无法读取目录";
constexpr char kFolderOutsideHomeError[] = "dir must be under internal root";

// The entry names of `dir` ("." and ".." left out), sorted by bytes; false
// when the folder cannot be read.
bool ReadNames(const std::string& dir, std::vector<std::string>* names) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  while (const dirent* entry = readdir(d.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(name);
  }
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

const std::vector<base::FieldDesc<FileInfo>>& FileInfo::Fields() {
  static const std::vector<base::FieldDesc<FileInfo>> fields = {
      {"Name", "name", "name", &FileInfo::Name, {}},
      {"Size", "size", "size", &FileInfo::Size, {}},
      {"IsDir", "is_dir", "isDir", &FileInfo::IsDir, {}},
  };
  return fields;
}

void HandleOpen(web::Context& ctx) {
  OpenFlowMark mark(ctx);
  const std::string& url = ctx.RequestURL();
  const size_t question = url.find('?');
  const std::string raw_query = question == std::string::npos ? "" : url.substr(question + 1);
  openFlowLogf("entry method=%s path=%s raw_query=%s remote=%s", ctx.Method().c_str(),
               ctx.Path().c_str(), base::Quote(raw_query).c_str(), ctx.ClientIP().c_str());
  CreateISOs(ctx);
}

void FilesHandler(web::Context& ctx) {
  const std::string home = settings::Get().HomeRoot();
  const std::string dir = ctx.Query("dir");
  const std::string folder = dir.empty() ? home + "/" : base::Join({home, dir});
  if (!fs::isPathWithinRoot(home, folder)) {
    return ctx.JSONError(400, kFolderOutsideHomeError);
  }
  // A link inside the home root must not open a folder outside it.
  auto resolved = fs::checkDirectoryWithinRoot(home, folder);
  if (!resolved.ok()) {
    if (fs::isOutOfRoot(resolved.status())) {
      return ctx.JSONError(400, kFolderOutsideHomeError);
    }
    return ctx.JSONError(500, kUnreadableFolderError);
  }
  std::vector<std::string> names;
  if (!ReadNames(*resolved, &names)) return ctx.JSONError(500, kUnreadableFolderError);

  std::vector<FileInfo> files;
  for (const std::string& name : names) {
    struct stat st;
    if (lstat(base::Join({*resolved, name}).c_str(), &st) != 0) continue;  // vanished meanwhile
    if (S_ISDIR(st.st_mode)) {
      files.push_back(FileInfo{name, 0, true});
    } else if (base::Ext(name) == ".iso") {
      files.push_back(FileInfo{name, static_cast<int64_t>(st.st_size), false});
    }
  }
  ctx.JSON(200, json::ToJsonList(files, /*null_when_empty=*/true));
}

}  // namespace handlers
