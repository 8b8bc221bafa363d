// The rule book records: a book as read from its file, and the input and
// result of evaluating one file name against a book.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/member.h"

namespace rulebook {

// What a record must satisfy ("match"). Absent tests are not applied.
struct Condition {
  std::optional<bool> IsOS;             // "is_os": the record's OS flag must equal it
  std::optional<bool> IsEntertainment;  // "is_entertainment": likewise
  // "file_name_contains": one of these keywords must occur in the file name
  // (case-insensitive). Empty: the file name is not tested.
  std::vector<std::string> FileNameContains;

  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("is_os", &Condition::IsOS),
                           json::Member("is_entertainment", &Condition::IsEntertainment),
                           json::Member("file_name_contains", &Condition::FileNameContains));
  }
};

// What a match yields ("action").
struct Action {
  std::string TargetDir;   // "target_dir": folder relative to the repository root
  std::string RuleType;    // "rule_type": the type name a match reports
  bool InferIsOS = false;  // "infer_is_os": a match marks the record as an OS image

  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("target_dir", &Action::TargetDir),
                           json::Member("rule_type", &Action::RuleType),
                           json::Member("infer_is_os", &Action::InferIsOS));
  }
};

struct Rule {
  std::string ID;             // "id"
  int64_t Priority = 0;       // "priority": lower values are tried first
  bool Enabled = false;       // "enabled": only enabled rules take part
  Condition Match;            // "match"
  ::rulebook::Action Action;  // "action"

  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("id", &Rule::ID), json::Member("priority", &Rule::Priority),
                           json::Member("enabled", &Rule::Enabled),
                           json::Member("match", &Rule::Match),
                           json::Member("action", &Rule::Action));
  }
};

struct RuleBook {
  std::string Name;         // "name"
  std::string Version;      // "version"
  std::vector<Rule> Rules;  // "rules", in file order

  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("name", &RuleBook::Name),
                           json::Member("version", &RuleBook::Version),
                           json::Member("rules", &RuleBook::Rules, "array of rules"));
  }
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
