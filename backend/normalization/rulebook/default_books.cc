/*
 * Builds the built-in empty book "noop", version "v1", with no rules.
 */
#include "normalization/rulebook/default_books.h"

namespace rulebook {

RuleBook DefaultNoopRuleBook() { return RuleBook{"noop", "v1", {}}; }

}  // namespace rulebook
