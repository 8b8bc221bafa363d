#include "handlers/file_fault_answer.h"

#include "fs/path_fault.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kNameTooLong[] = "file name too long";
constexpr char kLinkLoop[] = "too many levels of symbolic links";
}  // namespace answers
}  // namespace

bool answerPathFault(web::Context& ctx, const base::Status& cause) {
  if (fs::isNameTooLong(cause)) {
    ctx.JSONError(400, answers::kNameTooLong);
    return true;
  }
  if (fs::isLinkLoop(cause)) {
    ctx.JSONError(400, answers::kLinkLoop);
    return true;
  }
  return false;
}

}  // namespace handlers
