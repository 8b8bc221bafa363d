/*
 * Builds rule engines and evaluates inputs against them. NewEngine checks the book's name and each
 * rule ID, then stably sorts a copy of the rules by Priority. Evaluate walks that order and takes
 * the first enabled rule whose flag tests and keyword test hold, filling the result from it. When
 * no rule holds, the result carries only the book's name and version.
 */
#include "normalization/rulebook/engine.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "normalization/rulebook/text.h"

namespace rulebook {
namespace {

// The keyword that made the condition hold (empty for a rule without
// keywords), or nothing when it does not hold.
std::optional<std::string> matchCondition(const Condition& cond, const EvalInput& input,
                                          const std::string& comparison_name) {
  // An unset flag condition places no constraint on that flag.
  if (cond.IsOS.has_value() && *cond.IsOS != input.IsOS) return std::nullopt;
  if (cond.IsEntertainment.has_value() && *cond.IsEntertainment != input.IsEntertainment) {
    return std::nullopt;
  }
  // A rule with no keywords holds on its flags alone and reports an empty keyword.
  if (cond.FileNameContains.empty()) return std::string();
  for (const std::string& keyword : cond.FileNameContains) {
    const std::string needle = LowerTrim(keyword);
    // Blank keywords are skipped, so a list holding only blanks never matches.
    if (needle.empty()) continue;
    // The keyword is reported as written, not in its lowered form.
    if (comparison_name.find(needle) != std::string::npos) return keyword;
  }
  return std::nullopt;
}

}  // namespace

base::StatusOr<EvalResult> Engine::Evaluate(const EvalInput& input) const {
  EvalResult result;
  result.RuleBook = name_;
  result.RuleVersion = version_;
  // Lowered and trimmed once here, then shared by every rule.
  const std::string comparison_name = LowerTrim(input.FileName);
  for (const Rule& rule : rules_) {
    if (!rule.Enabled) continue;
    std::optional<std::string> keyword = matchCondition(rule.Match, input, comparison_name);
    if (!keyword.has_value()) continue;
    result.Matched = true;
    result.RuleID = rule.ID;
    result.TargetDir = rule.Action.TargetDir;
    result.RuleType = rule.Action.RuleType;
    result.InferIsOS = rule.Action.InferIsOS;
    result.Keyword = std::move(*keyword);
    // The first holding rule wins, so later rules are never consulted.
    break;
  }
  return result;
}

base::StatusOr<Engine> NewEngine(const RuleBook& book) {
  if (base::TrimUnicodeSpace(book.Name).empty())
    return base::InvalidError("rule book name required");
  for (const Rule& rule : book.Rules) {
    if (base::TrimUnicodeSpace(rule.ID).empty()) return base::InvalidError("rule id required");
  }
  std::vector<Rule> rules = book.Rules;
  // A stable sort keeps book order among rules of equal Priority.
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule& a, const Rule& b) { return a.Priority < b.Priority; });
  return Engine(book.Name, book.Version, std::move(rules));
}

Engine MustNewEngine(const RuleBook& book) {
  auto engine = NewEngine(book);
  // Fatal ends the process, so the value below is only reached on success.
  if (!engine.ok()) base::Fatal("rulebook: build engine failed: " + engine.status().message());
  return std::move(engine).value();
}

}  // namespace rulebook
