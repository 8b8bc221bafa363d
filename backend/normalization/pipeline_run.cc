/*
 * Implements the state one pipeline run shares across its steps. Clean relative record paths are
 * joined to the root directly, and only other paths go through the full resolver. The repository
 * metadata row is cached and reused while the database file's stat, journal and header show no
 * change. Each record's file is opened with openat2 beneath a root descriptor that is opened once
 * per run. Steps call RecordAbsPath and then OpenRecordFile, and NextRecord drops the descriptor
 * between records.
 */
#include "normalization/pipeline_run.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "fs/repo_path.h"
#include "fs/repoiso_file_ops.h"
#include "normalization/pipeline_steps.h"
#include "orm/db.h"
#include "orm/value.h"
#include "records/owned_record_path.h"

namespace normalization {
namespace {

// A relative path in clean form: no leading or trailing slash, no empty,
// "." or ".." element, no NUL and no backslash (whose reading the resolver
// decides on disk).
bool IsCleanRelative(std::string_view path) {
  // An empty, absolute or trailing-slash path is not clean, so it goes to the full resolver.
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // Example: "OS/Linux/a.iso" yields "OS", "Linux", "a.iso" in turn; "OS//a.iso" yields an empty
    // element and is rejected.
    const std::string_view element = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    // The two-byte view is needed: a view built from "\0\\" alone would stop at the NUL and hold
    // nothing.
    if (element.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

PipelineRun::PipelineRun(repository::Registry& registry, std::string root)
    : registry_(registry),
      root_(std::move(root)),
      root_clean_(base::IsAbs(root_) && base::Clean(root_) == root_) {}

base::StatusOr<std::string> PipelineRun::RecordAbsPath(const std::string& record_path) const {
  if (!root_clean_ || !IsCleanRelative(record_path)) {
    return records::resolveRepoISOAbsPath(registry_, root_, record_path);
  }
  std::string abs;
  abs.reserve(root_.size() + 1 + record_path.size());
  abs.append(root_);
  // This avoids a doubled slash: root "/" with "a.iso" gives "/a.iso", and root "/srv/r" gives
  // "/srv/r/a.iso".
  if (root_ != "/") abs.push_back('/');
  abs.append(record_path);
  return abs;
}

std::optional<repository::RepoDBFileState> PipelineRun::FileStateOf(orm::Conn& repo_db) {
  auto* db = dynamic_cast<orm::DB*>(&repo_db);
  if (db == nullptr) return std::nullopt;  // a transaction: read it
  repository::RepoDBFileState state;
  struct stat st;
  if (::stat(db->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  state.dev = st.st_dev;
  state.ino = st.st_ino;
  state.size = st.st_size;
  state.ctime = st.st_ctim;
  state.mtime = st.st_mtim;
  struct stat journal;
  const std::string journal_path = db->path() + "-journal";
  // A non-empty rollback journal means a write may be under way, so the file state proves nothing;
  // a stat failure other than absence is treated the same way.
  if (::stat(journal_path.c_str(), &journal) == 0) {
    if (journal.st_size > 0) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }
  // Equal states imply no commit only when the header carries a write counter.
  if (!db->ReadFileStart(state.header, repository::kRepoDBHeaderSize).ok() ||
      !repository::repoDBHeaderTracksWrites(state.header)) {
    return std::nullopt;
  }
  return state;
}

base::StatusOr<models::RepoInfo> PipelineRun::RepoInfo(orm::Conn& repo_db) {
  // Taken before the read: a write between the two shows at the next check.
  std::optional<repository::RepoDBFileState> state = FileStateOf(repo_db);
  // Reuse needs a known state now, a cached row, and the same state as at the last read.
  if (state && info_ && info_state_ && *info_state_ == *state) return *info_;
  base::StatusOr<models::RepoInfo> row =
      repo_db.First<models::RepoInfo>("id = ?", {orm::ToValue(uint64_t{1})}, "id");
  // Only a successful read or a definite not-found is cached. Other errors and unknown states
  // clear the cache, so the next call reads again.
  if (state && (row.ok() || row.status().IsNotFound())) {
    info_state_ = std::move(state);
    info_ = row;
  } else {
    info_state_.reset();
    info_.reset();
  }
  return row;
}

const fs::OpenedFile* PipelineRun::OpenRecordFile(const std::string& abs_path) {
  // Steps of the same record reuse the descriptor; any other path drops it first.
  if (file_ && file_->abs_path == abs_path) return &file_->opened;
  file_.reset();
  // The root is opened at most once per run, and a failure is remembered, so later calls return
  // nullptr at once.
  if (!root_tried_) {
    root_tried_ = true;
    root_fd_ = base::UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!root_fd_.valid()) return nullptr;
  // The path below the root: the caller made sure, lexically, that it is.
  if (abs_path.size() <= root_.size() || abs_path.compare(0, root_.size(), root_) != 0) {
    return nullptr;
  }
  // The relative part starts after the root and after any slashes that follow it.
  size_t rel_start = root_.size();
  while (rel_start < abs_path.size() && abs_path[rel_start] == '/') ++rel_start;
  if (rel_start == abs_path.size()) return nullptr;
  struct open_how how = {};
  // O_NONBLOCK keeps the open of a FIFO from blocking, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // RESOLVE_BENEATH refuses any resolution that leaves the root descriptor's tree, including
  // absolute links and ".." above it; RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd =
      ::syscall(SYS_openat2, root_fd_.get(), abs_path.c_str() + rel_start, &how, sizeof(how));
  // openat2 is called through syscall, which returns -1 on failure.
  if (fd < 0) return nullptr;
  RecordFile file;
  file.abs_path = abs_path;
  file.opened.fd = base::UniqueFd(static_cast<int>(fd));
  // A file that is not regular is closed when `file` goes out of scope, and nothing is cached.
  if (::fstat(file.opened.fd.get(), &file.opened.st) != 0 || !S_ISREG(file.opened.st.st_mode)) {
    return nullptr;
  }
  file_ = std::move(file);
  return &file_->opened;
}

}  // namespace normalization
