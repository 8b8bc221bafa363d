// Where rule book files are looked for: from a book name and version to its
// file, and the one directory the listing reads.
//
// Names and versions become file names only after they are lower-cased,
// trimmed and matched against the patterns of rulebook_spec.h, so nothing a
// request sends can name a file outside the rule book directories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "normalization/rulebook/types.h"

namespace normalization {

// Names the directory searched first for a book file (the file lies
// directly in it) and, when set, the only directory the catalogue lists.
inline constexpr char kRuleBookDirEnv[] = "DISCSHELF_RULEBOOK_DIR";
// Where book files lie below the program's directory or the working directory.
inline constexpr char kRuleBookRelativeDir[] = "normalization/rules";

// The file of a book: name and version are lower-cased and trimmed; a name
// that fails its pattern gives kInvalid "invalid rulebook_name", then a
// version that fails gives "invalid rulebook_version". Returns the first
// candidate of "normalization/rules/<name>.<version>.json" that exists (any
// kind of entry), else the first candidate.
base::StatusOr<std::string> BuildRuleBookFilePath(std::string_view name, std::string_view version);

// The places of a relative book path, in search order: $DISCSHELF_RULEBOOK_DIR
// (trimmed, when not blank) joined with the file name alone; the program's
// directory joined with the path (when /proc/self/exe can be read); the path
// itself, relative to the working directory.
std::vector<std::string> BuildRuleBookPathCandidates(std::string_view relative_path);

// The one file pattern the catalogue lists: "$DISCSHELF_RULEBOOK_DIR/*.json"
// when that is set (whether or not it exists); else
// "<program dir>/normalization/rules/*.json" when that directory exists; else
// "normalization/rules/*.json".
std::string GetRuleBookSearchGlob();

// Finds the book's file (BuildRuleBookFilePath) and loads it
// (rulebook::LoadRuleBookFromFile). `*path` receives the path tried, also
// when loading fails; it stays empty when name or version is invalid.
base::StatusOr<rulebook::RuleBook> ValidateRuleBookSpec(std::string_view name,
                                                        std::string_view version,
                                                        std::string* path);

}  // namespace normalization
