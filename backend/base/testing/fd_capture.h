// Test helper: what a piece of code writes to a file descriptor (standard
// error for log lines, standard output for access and statement lines).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace base::testing {

// Points `fd` into a pipe while `body` runs and returns everything written to
// it. The pipe is drained by a reader thread, so writers never block.
std::string CaptureFd(int fd, const std::function<void()>& body);

// The text split at '\n' (a final newline does not add an empty line).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace base::testing
