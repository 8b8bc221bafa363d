/*
 * Finds the registry's basic repository row and, at start-up, either inserts it or brings a found
 * row's location fields into the required shape, saving only when something differed.
 * EnsureBasicRepository checks the main database path before any query, so a bad path returns with
 * nothing read or written. findBasicRepository supplies the row, RepairBasicRow reports whether a
 * save is needed, and RowSummary builds the log text. BasicDBDirFor falls back to the settings'
 * var directory when no directory can be derived from the path.
 */
#include "repository/basic_repository.h"

#include <memory>
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "orm/db.h"
#include "repository/repo_runtime_db.h"
#include "settings/settings.h"

namespace repository {

base::StatusOr<models::Repository> findBasicRepository(orm::Conn& main_db) {
  base::StatusOr<models::Repository> flagged =
      main_db.First<models::Repository>("basic = ?", {true}, "id ASC");
  // A NotFound from the flag query falls through to the name lookup; a found row or any other
  // error is returned unchanged. Example: with rows {kBasicRepoName, not basic} as id 1 and {b,
  // basic} as id 2, the flag query finds id 2 and the name is never asked.
  if (flagged.ok() || !flagged.status().IsNotFound()) return flagged;
  // "id ASC" makes First return the lowest id when several rows share the name.
  return main_db.First<models::Repository>("name = ?", {std::string(kBasicRepoName)}, "id ASC");
}

namespace {

// Brings a found row into the required shape; true when a field changed.
bool RepairBasicRow(models::Repository& row, const std::string& root) {
  bool changed = false;
  if (!row.Basic) {
    row.Basic = true;
    changed = true;
  }
  if (row.RootPath != root) {
    row.RootPath = root;
    changed = true;
  }
  // Compared after trimming, so a stored " repo.db " counts as matching and is left as stored
  // rather than rewritten.
  if (base::TrimUnicodeSpace(row.DBFile) != kDefaultRepoDBFileName) {
    row.DBFile = kDefaultRepoDBFileName;
    changed = true;
  }
  if (!row.IsInternal) {
    row.IsInternal = true;
    changed = true;
  }
  if (!row.ExternalDeviceName.empty()) {
    row.ExternalDeviceName.clear();
    changed = true;
  }
  return changed;
}

std::string RowSummary(const models::Repository& row, bool with_basic) {
  std::string out = base::StrFormat("id=%llu name=%s", static_cast<unsigned long long>(row.ID),
                                    base::Quote(row.Name).c_str());
  // The "already synced" line omits the flag, since a row that needed no repair is already basic.
  if (with_basic) out += std::string(" basic=") + base::FormatBool(row.Basic);
  out += " root=" + base::Quote(row.RootPath) + " dbfile=" + base::Quote(row.DBFile);
  return out;
}

}  // namespace

std::string BasicDBDirFor(std::string_view main_db_path) {
  base::StatusOr<std::string> dir = deriveBasicRepoDBDir(main_db_path);
  // Any derivation error is swallowed here; EnsureBasicRepository reports the same error instead.
  return dir.ok() ? *dir : settings::Get().VarDir();
}

base::Status EnsureBasicRepository(Registry& registry, std::string_view main_db_path) {
  orm::DB& main_db = registry.Main();
  // Checked first so a failure writes nothing: the test's blank path "  " returns its error with
  // zero rows.
  RETURN_IF_ERROR(deriveBasicRepoDBDir(main_db_path).status());
  const std::string root = deriveBasicRepoRootPath();

  base::StatusOr<models::Repository> found = findBasicRepository(main_db);
  // Only NotFound leads to an insert; any other lookup error aborts before writing.
  if (!found.ok() && !found.status().IsNotFound()) return found.status();

  if (!found.ok()) {
    models::Repository row;
    row.Name = kBasicRepoName;
    row.Basic = true;
    row.RootPath = root;
    row.DBFile = kDefaultRepoDBFileName;
    row.IsInternal = true;
    // Stored explicitly, so the row reads back as an optional holding false rather than an empty
    // one.
    row.IsActive = false;
    RETURN_IF_ERROR(main_db.Insert(row));
    base::Log("EnsureBasicRepository: created " + RowSummary(row, /*with_basic=*/true));
    return base::Status::Ok();
  }

  // Name and UUID keep their stored values; RepairBasicRow never looks at them.
  models::Repository row = std::move(found).value();
  if (!RepairBasicRow(row, root)) {
    base::Log("EnsureBasicRepository: already synced " + RowSummary(row, /*with_basic=*/false));
    return base::Status::Ok();
  }
  // One save of the whole row covers every field RepairBasicRow changed.
  RETURN_IF_ERROR(main_db.Save(row));
  base::Log("EnsureBasicRepository: updated " + RowSummary(row, /*with_basic=*/true));
  return base::Status::Ok();
}

}  // namespace repository
