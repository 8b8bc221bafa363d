// The listing of the rule book files the service can find, each loaded and
// validated, as the rule book endpoints report it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace normalization {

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

// The files matching GetRuleBookSearchGlob(), in byte order of their paths.
// Each is looked up again by the name and version its file name gives
// (through the candidates, not necessarily from the listed path) and loaded.
// A missing or unreadable directory gives an empty list. Never fails.
std::vector<AvailableRuleBook> ListAvailableRuleBooks();

}  // namespace normalization
