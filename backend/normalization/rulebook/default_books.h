// The one book that exists without a file.
#pragma once

#include "normalization/rulebook/types.h"

namespace rulebook {

// The empty book "noop", version "v1": no rules, matches nothing. The
// fallback whenever a book cannot be loaded or built.
RuleBook DefaultNoopRuleBook();

}  // namespace rulebook
