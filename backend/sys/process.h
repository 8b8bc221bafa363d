// Running an external program and waiting for it to end.
//
// The program is started directly with an argument vector: no command
// interpreter is involved, so an argument is never split or expanded. The
// child keeps the service's standard output and standard error, reads its
// standard input from /dev/null (it can never wait for a password typed at
// the service's terminal) and inherits no other descriptor of the service
// (no listening socket, no database file), whatever flags they were opened
// with. Signal dispositions and the signal mask start at their defaults.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace sys {

// Runs argv[0] with the arguments `argv` and waits for it to end. A program
// name without "/" is looked up in the directories of the PATH environment
// variable at the time of the call, in order, as execvp does (an empty
// element is the working directory; "/bin:/usr/bin" when PATH is unset).
//
// Ok only when the program ends with status 0. Errors, worded for replies:
//   kInvalid   "empty argument vector"
//   kNotFound  exec: "<name>": executable file not found in $PATH
//   kIO        start "<name>": <reason>           (the start failed)
//   kInternal  exit status <n>                     (ended with n != 0)
//   kInternal  signal: <name>                      ("signal: killed")
base::Status RunProcess(const std::vector<std::string>& argv);

}  // namespace sys
