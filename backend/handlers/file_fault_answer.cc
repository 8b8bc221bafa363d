#include "handlers/file_fault_answer.h"

#include "fs/path_fault.h"

namespace handlers {

bool answerPathFault(web::Context& ctx, const base::Status& cause) {
  if (fs::isNameTooLong(cause)) {
    ctx.JSONError(400, "file name too long");
    return true;
  }
  if (fs::isLinkLoop(cause)) {
    ctx.JSONError(400, "too many levels of symbolic links");
    return true;
  }
  return false;
}

}  // namespace handlers
