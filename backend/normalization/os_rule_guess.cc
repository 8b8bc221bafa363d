/*
 * Asks the shared default OS relocation rule engine to evaluate a bare file name and copies a
 * match's rule type, target directory and keyword into an OSRuleMatch; a missing engine, an
 * evaluation error or no match all give nullopt.
 */
#include "normalization/os_rule_guess.h"

#include "normalization/rulebook_engine_cache.h"

namespace normalization {

std::optional<OSRuleMatch> GuessOSRuleByFileName(std::string_view file_name) {
  const std::shared_ptr<const rulebook::Engine>& engine = DefaultOSRelocationRuleEngine();
  if (!engine) return std::nullopt;
  rulebook::EvalInput input;
  input.FileName = std::string(file_name);
  base::StatusOr<rulebook::EvalResult> result = engine->Evaluate(input);
  if (!result.ok() || !result->Matched) return std::nullopt;
  OSRuleMatch match;
  match.TypeName = result->RuleType;
  match.TargetDir = result->TargetDir;
  match.Keyword = result->Keyword;
  return match;
}

}  // namespace normalization
