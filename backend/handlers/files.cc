#include "handlers/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/heavy_work.h"
#include "base/path.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"
#include "handlers/addiso.h"
#include "handlers/open_flow_logs.h"
#include "handlers/record_list_json.h"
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

// The sub-folders and ISO files of the folder `resolved` (read below the
// home root), in name order.
std::vector<FileInfo> ListedEntries(const std::string& resolved, std::vector<std::string> names) {
  std::vector<FileInfo> files;
  for (std::string& name : names) {
    struct stat st;
    if (lstat(base::Join({resolved, name}).c_str(), &st) != 0) continue;  // vanished meanwhile
    if (S_ISDIR(st.st_mode)) {
      files.push_back(FileInfo{std::move(name), 0, true});
    } else if (base::Ext(name) == ".iso") {
      files.push_back(FileInfo{std::move(name), static_cast<int64_t>(st.st_size), false});
    }
  }
  files.shrink_to_fit();
  return files;
}

// Bytes of reply text written per piece of a streamed listing.
constexpr size_t kListingPieceBytes = 64 * 1024;

// A folder's entries as the JSON array json::ToJsonList writes, piece by
// piece while the reply is sent, so that the text of a large folder is never
// held whole. Keeps the heavy-work turn the entries were read in until the
// reply is done, so that their memory is counted until then.
class FolderListing {
 public:
  FolderListing(std::vector<FileInfo> files, base::HeavyWorkGate::Turn turn)
      : files_(std::move(files)), turn_(std::move(turn)) {}

  // Appends the next piece to *out; true while more follows (see
  // web::Context::BodyPieces).
  base::StatusOr<bool> Next(std::string* out) {
    if (next_ == 0) out->push_back('[');
    while (next_ < files_.size() && out->size() < kListingPieceBytes) {
      if (next_ != 0) out->push_back(',');
      appendRecordJSON(files_[next_++], out);
    }
    if (next_ < files_.size()) return true;
    out->push_back(']');
    return false;
  }

 private:
  const std::vector<FileInfo> files_;
  const base::HeavyWorkGate::Turn turn_;
  size_t next_ = 0;
};

}  // namespace

const std::vector<base::FieldDesc<FileInfo>>& FileInfo::Fields() {
  static const std::vector<base::FieldDesc<FileInfo>> fields = {
      {"Name", "name", "name", &FileInfo::Name, {}},
      {"Size", "size", "size", &FileInfo::Size, {}},
      {"IsDir", "is_dir", "isDir", &FileInfo::IsDir, {}},
  };
  return fields;
}

void HandleOpen(web::Context& ctx, const Services& services) {
  OpenFlowMark mark(ctx);
  const std::string& url = ctx.RequestURL();
  const size_t question = url.find('?');
  const std::string raw_query = question == std::string::npos ? "" : url.substr(question + 1);
  openFlowLogf("entry method=%s path=%s raw_query=%s remote=%s", ctx.Method().c_str(),
               ctx.Path().c_str(), base::Quote(raw_query).c_str(), ctx.ClientIP().c_str());
  CreateISOs(ctx, services);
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
  // A large folder's names, entries and reply cost memory in proportion to
  // it: they are read in a turn of the heavy work, and the reply is written
  // from the entries as it is sent.
  base::HeavyWorkGate::Turn turn = base::HeavyWorkGate::Global().Enter();
  std::vector<std::string> names;
  if (!ReadNames(*resolved, &names)) return ctx.JSONError(500, kUnreadableFolderError);
  std::vector<FileInfo> files = ListedEntries(*resolved, std::move(names));
  if (files.empty()) return ctx.JSON(200, json::Value(nullptr));
  turn.EndTurn();
  auto listing = std::make_shared<FolderListing>(std::move(files), std::move(turn));
  base::Status streamed = ctx.Stream(200, "application/json; charset=utf-8",
                                     [listing](std::string* out) { return listing->Next(out); });
  // The listing's pieces never fail, so neither does its first.
  if (!streamed.ok()) ctx.JSONError(500, kUnreadableFolderError);
}

}  // namespace handlers
