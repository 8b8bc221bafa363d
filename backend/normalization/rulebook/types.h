// The rule book records: a book as read from its file, and the input and
// result of evaluating one file name against a book.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rulebook {

// What a record must satisfy ("match"). Absent tests are not applied.
struct Condition {
  std::optional<bool> IsOS;             // "is_os": the record's OS flag must equal it
  std::optional<bool> IsEntertainment;  // "is_entertainment": likewise
  // "file_name_contains": one of these keywords must occur in the file name
  // (case-insensitive). Empty: the file name is not tested.
  std::vector<std::string> FileNameContains;
};

// What a match yields ("action").
struct Action {
  std::string TargetDir;   // "target_dir": folder relative to the repository root
  std::string RuleType;    // "rule_type": the type name a match reports
  bool InferIsOS = false;  // "infer_is_os": a match marks the record as an OS image
};

struct Rule {
  std::string ID;             // "id"
  int64_t Priority = 0;       // "priority": lower values are tried first
  bool Enabled = false;       // "enabled": only enabled rules take part
  Condition Match;            // "match"
  ::rulebook::Action Action;  // "action"
};

struct RuleBook {
  std::string Name;         // "name"
  std::string Version;      // "version"
  std::vector<Rule> Rules;  // "rules", in file order
};

// The record being classified.
struct EvalInput {
  std::string FileName;
  bool IsOS = false;
  bool IsEntertainment = false;
};

// The outcome of one evaluation. RuleBook and RuleVersion are filled even
// when nothing matched; the other fields only on a match.
struct EvalResult {
  bool Matched = false;
  std::string RuleID;
  std::string RuleBook;     // the book's name
  std::string RuleVersion;  // the book's version
  std::string TargetDir;
  std::string RuleType;
  std::string Keyword;  // the keyword that matched, exactly as written in the book
  bool InferIsOS = false;
};

}  // namespace rulebook
