/*
 * Builds the catalogue of rule book files. ListAvailableRuleBooks globs the search pattern, sorts
 * the paths and splits each base name into a name and a version. It then validates each book
 * through ValidateRuleBookSpec and records either the book's details or an error message per
 * entry. AvailableRuleBookToJson turns one entry into an ordered JSON object.
 */
#include "normalization/rulebook_listing.h"

#include <glob.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "normalization/rulebook/text.h"
#include "normalization/rulebook_search_path.h"

namespace normalization {

nlohmann::ordered_json AvailableRuleBookToJson(const AvailableRuleBook& entry) {
  nlohmann::ordered_json out = {
      {"name", entry.Name},   {"version", entry.Version},    {"path", entry.Path},
      {"valid", entry.Valid}, {"book_name", entry.BookName}, {"rule_count", entry.RuleCount},
  };
  // Valid entries carry an empty Error, so their JSON has no "error" key.
  if (!entry.Error.empty()) out["error"] = entry.Error;
  return out;
}

std::vector<AvailableRuleBook> ListAvailableRuleBooks() {
  const std::string pattern = GetRuleBookSearchGlob();
  std::vector<AvailableRuleBook> entries;
  // GLOB_PERIOD: "*" also matches a leading dot, so ".json" is listed (and
  // reported as a bad file name) like any other file.
  glob_t matches{};
  // GLOB_NOSORT because the paths are sorted below with std::sort, which compares raw bytes.
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &matches);
  // Out of memory becomes a single entry whose path is the pattern. Any other non-zero result,
  // such as no match or a missing directory, leaves paths empty and the list empty.
  if (rc == GLOB_NOSPACE) {
    ::globfree(&matches);
    AvailableRuleBook entry;
    entry.Path = pattern;
    entry.Error = "glob " + pattern + ": out of memory";
    entries.push_back(std::move(entry));
    return entries;
  }
  std::vector<std::string> paths;
  if (rc == 0) paths.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  ::globfree(&matches);
  // Byte order puts '.' and upper-case letters before lower case, so ".json" and "Foo.V1.json"
  // come ahead of "a.v1.json".
  std::sort(paths.begin(), paths.end());

  for (const std::string& path : paths) {
    AvailableRuleBook entry;
    entry.Path = path;
    std::string stem = base::Base(path);
    if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
    // The last dot splits name from version: "a.b.v2" gives "a.b" and "v2". No dot, a leading dot
    // or a trailing dot is a bad file name; ".json" leaves an empty stem, so it fails here.
    const size_t dot = stem.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot == stem.size() - 1) {
      entry.Error = "invalid filename, expected <name>.<version>.json";
      entries.push_back(std::move(entry));
      continue;
    }
    // Lowered and trimmed before lookup, so "Foo.V1.json" is looked up as foo and v1 and may
    // resolve to another file or to none.
    entry.Name = rulebook::LowerTrim(std::string_view(stem).substr(0, dot));
    entry.Version = rulebook::LowerTrim(std::string_view(stem).substr(dot + 1));
    // The path the lookup tried is dropped; entry.Path keeps the listed one.
    std::string tried;
    auto book = ValidateRuleBookSpec(entry.Name, entry.Version, &tried);
    if (!book.ok()) {
      entry.Error = book.status().message();
    } else {
      entry.Valid = true;
      entry.BookName = book->Name;
      entry.RuleCount = static_cast<int64_t>(book->Rules.size());
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace normalization
