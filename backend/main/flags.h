// The command line: one option, -db, given as one of "-db x", "--db x",
// "-db=x", "--db=x";
// parsing stops at the first argument that is not an option (or after "--"),
// and the rest is ignored.
#pragma once

#include <string>
#include <vector>

namespace main_cli {

struct Options {
  std::string db_path;
};

enum class ParseOutcome {
  kOk,     // run the service
  kHelp,   // -h / -help: usage printed, exit 0
  kError,  // bad option: message and usage printed, exit 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  Options options;
  std::string output;  // what to print on standard error (message and/or usage)
};

// The usage text: the option with its help text and default.
std::string UsageText(const std::string& program, const std::string& default_db);

// Parses argv[1..]; `default_db` is the value of -db when it is not given.
// An empty -db value is refused (kError): the service must never run on a
// throw-away database and lose its registry silently.
ParseResult ParseCommandLine(const std::vector<std::string>& args, const std::string& default_db);

}  // namespace main_cli
