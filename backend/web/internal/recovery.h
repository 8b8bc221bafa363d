// Crash recovery around every handler call.
#pragma once

#include "web/context.h"
#include "web/router.h"

namespace web {

// Runs the handler. An exception escaping it is written to standard error
// with its what() and the stack of the recovering thread, and the reply
// becomes 500 without a body (headers the handler set stay). True when the
// handler crashed.
bool RunWithRecovery(const Handler& handler, Context& ctx);

}  // namespace web
