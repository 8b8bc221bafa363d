/*
 * Owns the single metadata row of a repository database. loadRepoInfoSingleton reads it and
 * enforces exactly one row with id 1. EnsureRepoInfoFromRepository builds the row from the
 * registry row when absent, or repairs and upgrades an existing row. applyRepoInfoPresetByType
 * layers a type's switches and rule book binding over the ensured row. Presets sit in a constant
 * table looked up by normalized type name, so type validation and preset application agree on
 * which types exist. Each step tracks whether a field really differed, and the row is saved only
 * then.
 */
#include "repository/repo_info_meta.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "models/flags_json.h"
#include "orm/db.h"
#include "orm/tx.h"
#include "repository/repo_runtime_db.h"

namespace repository {
namespace {

// The switches and rule book binding a repository type starts with.
struct RepoTypePreset {
  // Lower-case type name; FindPreset compares against it exactly.
  const char* type;
  bool add_button;
  bool delete_button;
  bool auto_normalize;
  bool show_md5;
  bool show_size;
  bool single_move;
  // Written into flags_json as "rulebook_name" together with kPresetRulebookVersion.
  const char* rulebook_name;
};

// These entries are the only valid repository types: normalizeCreateRepoType rejects any type
// FindPreset cannot find.
constexpr RepoTypePreset kRepoTypePresets[] = {
    {"os", false, false, true, false, false, false, "default-os-relocation"},
    {"none", true, true, false, true, true, true, "noop"},
};
// Every preset binding is written with this version.
constexpr const char* kPresetRulebookVersion = "v1";

// Blank means empty after Unicode-space trimming, so a value of only spaces or tabs counts as
// missing.
bool IsBlank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

// ASCII lower-casing is exact here: no other character lower-cases to a
// letter of "os" or "none".
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A linear scan with exact comparison. Callers must trim and lower-case first; "OS" or " os"
// returns nullptr.
const RepoTypePreset* FindPreset(std::string_view type) {
  for (const RepoTypePreset& preset : kRepoTypePresets) {
    if (type == preset.type) return &preset;
  }
  return nullptr;
}

// Sets *field to value; true when that changed it.
bool SetIfDifferent(bool* field, bool value) {
  if (*field == value) return false;
  *field = value;
  return true;
}

// The schema upgrade steps of an existing row; true when the row changed.
// The steps only ever switch on, and only for a basic repository.
bool UpgradeSchemaVersion(models::RepoInfo& info, bool basic) {
  // Zero or negative means no recorded version. The row jumps straight to the current version
  // without the 1→2 and 2→3 switch changes. Example: schema -4 on a basic row becomes 3 with
  // show_md5 still off.
  if (info.SchemaVersion <= 0) {
    info.SchemaVersion = kRepoInfoSchemaVersion;
    return true;
  }
  bool changed = false;
  // The two checks run in sequence, so a version-1 row passes through both steps. A basic row goes
  // 1→2→3 and ends with show_md5, show_size and single_move on. Versions above 3 match neither
  // check and stay as they are.
  if (info.SchemaVersion == 1) {
    if (basic) {
      info.ShowMD5 = true;
      info.ShowSize = true;
    }
    info.SchemaVersion = 2;
    changed = true;
  }
  if (info.SchemaVersion == 2) {
    if (basic) info.SingleMove = true;
    info.SchemaVersion = 3;
    changed = true;
  }
  return changed;
}

// ERR_get_error takes the oldest queued OpenSSL error; 0 means the queue was empty, so a generic
// cause is given. ERR_error_string_n truncates to the 256-byte buffer.
std::string OpenSSLErrorText() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "random source unavailable";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// The rule book binding key's value when it is a string, else "".
std::string StringMember(const nlohmann::json& object, const char* key) {
  // A missing key and a non-string value both give "". A numeric binding therefore never equals a
  // preset name and gets overwritten.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

base::StatusOr<std::optional<models::RepoInfo>> loadRepoInfoSingleton(orm::Conn& repo_db) {
  ASSIGN_OR_RETURN(std::vector<models::RepoInfo> rows,
                   repo_db.Find<models::RepoInfo>("", {}, "id ASC"));
  // An empty table is the normal state of a fresh database, so it is reported as nullopt rather
  // than as an error.
  if (rows.empty()) return std::optional<models::RepoInfo>();
  if (rows.size() > 1) {
    return base::InternalError(
        base::StrFormat("repo_info singleton violated: found %zu rows", rows.size()));
  }
  // The single row must carry kRepoInfoSingletonID; a row with id 5 gives "got 5 want 1".
  if (rows.front().ID != kRepoInfoSingletonID) {
    return base::InternalError(
        base::StrFormat("repo_info singleton id mismatch: got %llu want %llu",
                        static_cast<unsigned long long>(rows.front().ID),
                        static_cast<unsigned long long>(kRepoInfoSingletonID)));
  }
  return std::optional<models::RepoInfo>(std::move(rows.front()));
}

base::StatusOr<models::RepoInfo> EnsureRepoInfoFromRepository(orm::Conn& repo_db,
                                                              const models::Repository& repo,
                                                              bool* wrote) {
  // Reset first, so every early error return leaves *wrote false.
  if (wrote != nullptr) *wrote = false;
  ASSIGN_OR_RETURN(std::optional<models::RepoInfo> loaded, loadRepoInfoSingleton(repo_db));
  if (!loaded) {
    // Built before the transaction, so a UUID generation failure returns before anything is
    // written.
    ASSIGN_OR_RETURN(models::RepoInfo created, buildRepoInfoFromRepository(repo));
    // Read again and insert in one write transaction: another ensure may
    // have inserted the row since the read above, and is then taken up below.
    bool inserted = false;
    auto create = [&](orm::Conn& conn) -> base::Status {
      ASSIGN_OR_RETURN(loaded, loadRepoInfoSingleton(conn));
      // Another ensure inserted first. `loaded` now holds that row and `inserted` stays false, so
      // the row is repaired below like any row found on the first read.
      if (loaded) return base::Status::Ok();
      RETURN_IF_ERROR(conn.Insert(created));
      inserted = true;
      return base::Status::Ok();
    };
    // A plain DB handle opens its own write transaction. Any other connection, such as a Tx, is
    // used as given, so the read-and-insert joins the caller's transaction.
    if (auto* db = dynamic_cast<orm::DB*>(&repo_db)) {
      RETURN_IF_ERROR(db->Transaction([&](orm::Tx& tx) { return create(tx); }));
    } else {
      RETURN_IF_ERROR(create(repo_db));  // the caller's transaction already writes
    }
    // The fresh row goes back directly. Its UUID and fallback name are never blank and its
    // switches, version and flags already meet the repair rules below.
    if (inserted) {
      if (wrote != nullptr) *wrote = true;
      return created;
    }
  }

  // Reached with `loaded` set in both cases: the row existed on the first read, or another
  // ensure's row was taken up inside the transaction.
  models::RepoInfo info = std::move(*loaded);
  bool changed = false;
  if (IsBlank(info.RepoUUID)) {
    ASSIGN_OR_RETURN(info.RepoUUID, repositoryOrNewUUID(repo.RepoUUID));
    changed = true;
  }
  if (IsBlank(info.Name)) {
    info.Name = fallbackRepoDisplayName(repo);
    changed = true;
  }
  // The row counts as basic when either the stored row or the registry row says so. A row flagged
  // non-basic still gets the upgrade switches if the registry row is basic.
  changed |= UpgradeSchemaVersion(info, info.Basic || repo.Basic);
  // Only blank text is replaced; "null", an array or broken JSON is kept as stored.
  if (IsBlank(info.FlagsJSON)) {
    info.FlagsJSON = "{}";
    changed = true;
  }
  // The buttons always follow the registry row, even over a preset. A non-basic repository preset
  // to "none" has both buttons turned off again by its next ensure.
  changed |= SetIfDifferent(&info.AddButton, repo.Basic);
  changed |= SetIfDifferent(&info.DeleteButton, repo.Basic);
  if (changed) {
    RETURN_IF_ERROR(repo_db.Save(info));
    if (wrote != nullptr) *wrote = true;
  }
  return info;
}

base::StatusOr<models::RepoInfo> buildRepoInfoFromRepository(const models::Repository& repo) {
  models::RepoInfo info;
  // The id is fixed, so an inserted row satisfies loadRepoInfoSingleton.
  info.ID = kRepoInfoSingletonID;
  ASSIGN_OR_RETURN(info.RepoUUID, repositoryOrNewUUID(repo.RepoUUID));
  info.Name = fallbackRepoDisplayName(repo);
  info.Basic = repo.Basic;
  info.AddButton = repo.Basic;
  info.DeleteButton = repo.Basic;
  info.ShowMD5 = repo.Basic;
  info.ShowSize = repo.Basic;
  info.SingleMove = repo.Basic;
  // Off for every new row; only the "os" preset turns it on.
  info.AutoNormalize = false;
  info.SchemaVersion = kRepoInfoSchemaVersion;
  info.FlagsJSON = "{}";
  return info;
}

std::string fallbackRepoDisplayName(const models::Repository& repo) {
  std::string name = base::TrimUnicodeSpace(repo.Name);
  if (!name.empty()) return name;
  if (repo.Basic) return "基础仓库";
  // The last fallback uses the registry id, so id 12 gives "repo-12".
  return base::StrFormat("repo-%llu", static_cast<unsigned long long>(repo.ID));
}

base::StatusOr<std::string> repositoryOrNewUUID(std::string_view current) {
  std::string trimmed = base::TrimUnicodeSpace(current);
  // The trimmed form is returned, so " R-1 " becomes "R-1".
  if (!trimmed.empty()) return trimmed;
  return newRepoUUID();
}

base::StatusOr<std::string> newRepoUUID() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 on success. Any other result is failure, and the queued OpenSSL error is
  // appended to the message.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return base::InternalError("generate repo uuid failed: " + OpenSSLErrorText());
  }
  // Setting the top nibble of byte 6 to 4 marks version 4, and setting the top two bits of byte 8
  // to 10 marks the RFC 4122 variant. As a result, the third group always starts with 4 and the
  // fourth group with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4 dashes,
  // 36 characters.
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

base::StatusOr<std::string> normalizeCreateRepoType(std::string_view repo_type) {
  // Only the ends are trimmed, so "\tNoNe\n" maps to "none" but "o s" and "nones" still fail the
  // lookup.
  std::string type = AsciiLower(base::TrimUnicodeSpace(repo_type));
  if (type.empty()) return std::string("os");
  if (FindPreset(type) == nullptr) return base::InvalidError("must be one of: none, os");
  return type;
}

base::Status applyRepoInfoPresetByType(Registry& registry, const models::Repository& repo,
                                       std::string_view repo_type) {
  // Part of a new repository's registration: its first database.
  base::StatusOr<RepoDatabase> opened = openRepoScopedDB(registry, repo, RepoDBOpening::kFirst);
  if (!opened.ok()) return opened.status().Wrap("open repo db failed");
  // The handle closes when `scoped` goes, on every path below.
  RepoDatabase scoped = std::move(opened).value();

  // The ensure runs before the type is checked. With an invalid type, a missing row is still
  // created and stays stored when the type error returns.
  base::StatusOr<models::RepoInfo> ensured = EnsureRepoInfoFromRepository(*scoped.db, repo);
  if (!ensured.ok()) {
    return ensured.status().Wrap("ensure repo_info failed for db=" + scoped.db_path);
  }
  models::RepoInfo info = std::move(ensured).value();

  ASSIGN_OR_RETURN(std::string type, normalizeCreateRepoType(repo_type));
  // normalizeCreateRepoType returns only types the table holds, so this lookup is non-null.
  const RepoTypePreset& preset = *FindPreset(type);
  bool changed = false;
  changed |= SetIfDifferent(&info.AddButton, preset.add_button);
  changed |= SetIfDifferent(&info.DeleteButton, preset.delete_button);
  changed |= SetIfDifferent(&info.AutoNormalize, preset.auto_normalize);
  changed |= SetIfDifferent(&info.ShowMD5, preset.show_md5);
  changed |= SetIfDifferent(&info.ShowSize, preset.show_size);
  changed |= SetIfDifferent(&info.SingleMove, preset.single_move);
  // A binding change counts like a switch change toward the single save below.
  changed |= setRepoRulebookBindingOnInfo(&info, preset.rulebook_name, kPresetRulebookVersion);
  // Nothing differs, so no save is made.
  if (!changed) return base::Status::Ok();

  base::Status saved = scoped.db->Save(info);
  if (!saved.ok()) return saved.Wrap("save repo_info preset failed for db=" + scoped.db_path);
  return base::Status::Ok();
}

bool setRepoRulebookBindingOnInfo(models::RepoInfo* info, std::string_view name,
                                  std::string_view version) {
  if (info == nullptr) return false;
  const nlohmann::json flags = models::ReadFlagsObject(info->FlagsJSON);
  const std::string current_name = StringMember(flags, "rulebook_name");
  const std::string current_version = StringMember(flags, "rulebook_version");
  // Only the stored values are trimmed before comparing. A stored " noop " matches "noop" and
  // keeps its padding, because the text is then left untouched.
  if (base::TrimUnicodeSpace(current_name) == name &&
      base::TrimUnicodeSpace(current_version) == version)
    return false;
  // WriteFlagsObject keeps every other key of the stored text and replaces only these two.
  info->FlagsJSON = models::WriteFlagsObject(
      info->FlagsJSON, nlohmann::json{{"rulebook_name", std::string(name)},
                                      {"rulebook_version", std::string(version)}});
  return true;
}

}  // namespace repository
