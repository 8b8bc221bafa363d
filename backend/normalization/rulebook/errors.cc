/*
 * Builds the Status of a refused rule book through InvalidRuleBookError.
 */
#include "normalization/rulebook/errors.h"

#include <utility>

namespace rulebook {

base::Status ErrInvalidRuleBook(std::string reason) {
  return InvalidRuleBookError{std::move(reason)}.ToStatus();
}

}  // namespace rulebook
