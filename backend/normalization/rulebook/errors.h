// The error of a rule book that decodes but breaks a rule of the format.
#pragma once

#include <string>

#include "base/status.h"

namespace rulebook {

// A refused book. Its message is "invalid rule book: <reason>"; as a Status
// it has the kind kInvalid.
struct InvalidRuleBookError {
  std::string Reason;

  std::string Message() const { return "invalid rule book: " + Reason; }
  base::Status ToStatus() const { return base::InvalidError(Message()); }
};

// The Status of an InvalidRuleBookError with the given reason.
base::Status ErrInvalidRuleBook(std::string reason);

}  // namespace rulebook
