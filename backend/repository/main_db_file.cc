#include "repository/main_db_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/path.h"
#include "fs/change_watch.h"
#include "orm/db.h"
#include "repository/repo_state_cache.h"

namespace repository {
namespace {

// The main database file as it is now.
std::optional<MainDBFile> ExamineNow(orm::DB& db) {
  MainDBFile out;
  out.path = db.path();
  struct stat st;
  if (::stat(out.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  out.state.dev = st.st_dev;
  out.state.ino = st.st_ino;
  out.state.size = st.st_size;
  out.state.ctime = st.st_ctim;
  out.state.mtime = st.st_mtim;
  // A journal with content is a write under way or one a crash left behind:
  // the header may not yet (or no longer) tell the committed state.
  struct stat journal;
  const std::string journal_path = out.path + "-journal";
  if (::stat(journal_path.c_str(), &journal) == 0) {
    if (journal.st_size > 0) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  if (!db.ReadFileStart(out.state.header, kRepoDBHeaderSize).ok() ||
      !repoDBHeaderTracksWrites(out.state.header)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<MainDBFile> ExamineMainDBFile(RepoStateCache& cache, orm::Conn& main_db) {
  auto* db = dynamic_cast<orm::DB*>(&main_db);
  if (db == nullptr) return std::nullopt;
  fs::TakeInChanges();
  if (std::optional<MainDBFile> known = cache.FindMainExamination(db->path())) return known;
  // Taken before the examination, so that any change after it shows.
  std::optional<fs::ChangeStamp> stamp =
      fs::WatchFile(db->path(), {base::Base(db->path()) + "-journal"}, {});
  std::optional<MainDBFile> out = ExamineNow(*db);
  if (out && stamp) cache.RememberMainExamination(*out, std::move(*stamp));
  return out;
}

}  // namespace repository
