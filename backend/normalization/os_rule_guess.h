// Classification of a file name by the default rule book alone, for the
// manual edit and the record refresh, which ignore repository bindings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace normalization {

// The rule of the default book that a file name matches.
struct OSRuleMatch {
  std::string TypeName;   // the rule's "rule_type"
  std::string TargetDir;  // the rule's "target_dir"
  std::string Keyword;    // the keyword that matched, as written in the book
};

// Evaluates DefaultOSRelocationRuleEngine() with `file_name` and both record
// flags false. nullopt when no rule matches (always with the noop fallback
// engine); rules that require "is_os" or "is_entertainment" to be true never
// match here.
std::optional<OSRuleMatch> GuessOSRuleByFileName(std::string_view file_name);

}  // namespace normalization
