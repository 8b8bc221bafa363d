// The answers the file routes share for failures that are no fault of the
// server: a path the request (or a record) names that no file system takes,
// a FIFO, device or socket where an image was wanted, and a file that
// another operation moved or deleted first. Each is decided by the error's
// kind or detail, never its text.
#pragma once

#include "base/status.h"
#include "web/context.h"

namespace handlers {

// "not a regular file" in the words of the routes: a FIFO, device or socket
// at a source or record path.
inline constexpr char kSourceNotRegularText[] = "source path is not a regular file";
inline constexpr char kPathNotRegularText[] = "path is not a regular file";

// 409 for a file that another operation moved or deleted between this
// request's look at it and its change.
inline constexpr char kFileGoneMeanwhileText[] = "file was moved or deleted by another operation";

// Answers 400 "file name too long" (ENAMETOOLONG) or 400 "too many levels of
// symbolic links" (ELOOP) and gives true when `cause` is one of them; false,
// answering nothing, otherwise.
bool answerPathFault(web::Context& ctx, const base::Status& cause);

}  // namespace handlers
