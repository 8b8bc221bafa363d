// Rule book lookup: from a book name and version to its file, the catalogue
// of rule book files, the binding of a repository to a book (two keys of its
// "flags_json"), and the engines handed out through a cache shared by all
// repositories.
//
// Names and versions become file names only after they are lower-cased,
// trimmed and matched against bookNameSafePattern / bookVersionPattern, so
// nothing a request sends can name a file outside the rule book directories.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/repo_info.h"
#include "normalization/rulebook/engine.h"
#include "normalization/rulebook/types.h"

namespace orm {
class Conn;
}

namespace normalization {

// Names the directory searched first for a book file (the file lies
// directly in it) and, when set, the only directory the catalogue lists.
inline constexpr char kRuleBookDirEnv[] = "DISCSHELF_RULEBOOK_DIR";
// Where book files lie below the program's directory or the working directory.
inline constexpr char kRuleBookRelativeDir[] = "normalization/rules";

inline constexpr char kNoopBookName[] = "noop";
inline constexpr char kDefaultBookVersion[] = "v1";
inline constexpr char kDefaultOSRelocationBookName[] = "default-os-relocation";

// Keys of the binding inside "flags_json".
inline constexpr char kFlagRuleBookName[] = "rulebook_name";
inline constexpr char kFlagRuleBookVersion[] = "rulebook_version";

// Whole-text matches of "^[a-z0-9][a-z0-9-]*$" and "^v[0-9]+$" (RE2),
// applied to text that is already lower-cased and trimmed.
bool IsSafeBookName(std::string_view name);
bool IsBookVersion(std::string_view version);

// A book name and version.
struct RuleBookSpec {
  std::string Name;
  std::string Version;
};

// The file of a book: name and version are lower-cased and trimmed; a name
// that fails its pattern gives kInvalid "invalid rulebook_name", then a
// version that fails gives "invalid rulebook_version". Returns the first
// candidate of "normalization/rules/<name>.<version>.json" that exists (any
// kind of entry), else the first candidate.
base::StatusOr<std::string> buildRuleBookFilePath(std::string_view name, std::string_view version);

// The places of a relative book path, in search order: $DISCSHELF_RULEBOOK_DIR
// (trimmed, when not blank) joined with the file name alone; the program's
// directory joined with the path (when /proc/self/exe can be read); the path
// itself, relative to the working directory.
std::vector<std::string> buildRuleBookPathCandidates(std::string_view relative_path);

// The one file pattern the catalogue lists: "$DISCSHELF_RULEBOOK_DIR/*.json"
// when that is set (whether or not it exists); else
// "<program dir>/normalization/rules/*.json" when that directory exists; else
// "normalization/rules/*.json".
std::string getRuleBookSearchGlob();

// Finds the book's file (buildRuleBookFilePath) and loads it
// (rulebook::LoadRuleBookFromFile). `*path` receives the path tried, also
// when loading fails; it stays empty when name or version is invalid.
base::StatusOr<rulebook::RuleBook> ValidateRuleBookSpec(std::string_view name,
                                                        std::string_view version,
                                                        std::string* path);

// One entry of the catalogue of rule book files.
struct AvailableRuleBook {
  std::string Name;       // "name": from the file name, trimmed, lower case
  std::string Version;    // "version": likewise
  std::string Path;       // "path": as the directory listing gave it
  bool Valid = false;     // "valid": the book loads and validates
  std::string BookName;   // "book_name": the "name" inside the file (valid entries)
  int64_t RuleCount = 0;  // "rule_count": its number of rules (valid entries)
  std::string Error;      // "error": why it is not valid; left out of JSON when empty
};

// The entry as a JSON object, keys in the order above.
nlohmann::ordered_json AvailableRuleBookToJson(const AvailableRuleBook& entry);

// The files matching getRuleBookSearchGlob(), in byte order of their paths.
// Each is looked up again by the name and version its file name gives
// (through the candidates, not necessarily from the listed path) and loaded.
// A missing or unreadable directory gives an empty list. Never fails.
std::vector<AvailableRuleBook> ListAvailableRuleBooks();

// The effective binding of a repository.
struct ResolvedRuleBookBinding {
  std::string Name = kNoopBookName;
  std::string Version = kDefaultBookVersion;
  // "explicit", "invalid-flags-fallback", "invalid-binding-fallback",
  // "legacy-auto-normalize" or "default-noop".
  std::string Source = "default-noop";
  bool Explicit = false;       // only for "explicit"
  std::string RawFlagsJSON;    // the row's "flags_json" as stored
  std::string ResolutionNote;  // why a fallback was taken
};

// Decides the book of a metadata row from its "flags_json" binding keys and,
// without a binding, its "auto_normalize" switch. Reads nothing else; never
// fails (a broken binding resolves to the noop book with a note).
ResolvedRuleBookBinding ResolveEffectiveRuleBookBinding(const models::RepoInfo& info);

// The book of a stored repository: reads the metadata row (id 1) of `repo_db`
// and resolves it. No row gives noop/v1 silently; a failed query gives
// noop/v1 and a log line; a binding that is not explicit logs the derived
// binding (on every call).
RuleBookSpec resolveRepoRuleBookBinding(uint64_t repo_id, orm::Conn& repo_db);
// The same from the outcome of a read of that row already made.
RuleBookSpec resolveRepoRuleBookBindingOf(uint64_t repo_id,
                                          const base::StatusOr<models::RepoInfo>& row);

// The engine for a repository: resolveRepoRuleBookBinding, then the cache.
// Always returns an engine (the noop engine when the book cannot be used).
// The engine stays valid for the holder after the cache is invalidated.
std::shared_ptr<const rulebook::Engine> getRuleEngineForRepo(uint64_t repo_id, orm::Conn& repo_db);

// The cached engine of the book "<name>@<version>", loaded with
// loadRuleEngineByBookSpec on a miss (outside the lock; the later store wins).
std::shared_ptr<const rulebook::Engine> getRuleEngineForBook(uint64_t repo_id,
                                                             std::string_view name,
                                                             std::string_view version);

// Loads a book into a new engine, recording the load status and logging one
// "RuleBook: ..." line; falls back to the noop engine on any failure. The
// repository id only appears in the log line.
std::shared_ptr<const rulebook::Engine> loadRuleEngineByBookSpec(uint64_t repo_id,
                                                                 std::string_view name,
                                                                 std::string_view version);

// Forgets every cached engine. Engines already handed out stay usable.
void InvalidateRuleBookEngineCache();

// The engine of "default-os-relocation" "v1" (or the noop engine when that
// failed), loaded once on first use and never replaced; not part of the
// cache. Start-up calls InitRuleBookProvider() so that the load, its status
// and its log line happen before requests are served.
const std::shared_ptr<const rulebook::Engine>& DefaultOSRelocationRuleEngine();
void InitRuleBookProvider();

}  // namespace normalization
