#include "repository/main_db_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "orm/db.h"

namespace repository {

std::optional<MainDBFile> ExamineMainDBFile(orm::Conn& main_db) {
  auto* db = dynamic_cast<orm::DB*>(&main_db);
  if (db == nullptr) return std::nullopt;
  MainDBFile out;
  out.path = db->path();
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
  if (!db->ReadFileStart(out.state.header, kRepoDBHeaderSize).ok() ||
      !repoDBHeaderTracksWrites(out.state.header)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace repository
