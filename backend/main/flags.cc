/*
 * Builds the usage text and reads the command line. ParseCommandLine walks the arguments from the
 * second on, accepts the one -db option in its four spellings, and stops at the first non-option
 * or at "--". Its result carries the outcome, the database path, starting from the default, and
 * the text for standard error: usage alone for help, or the message followed by usage for an
 * error.
 */
#include "main/flags.h"

namespace main_cli {

std::string UsageText(const std::string& program, const std::string& default_db) {
  return "Usage of " + program +
         ":\n  -db string\n    \tPath to the SQLite database file (default \"" + default_db +
         "\")\n";
}

ParseResult ParseCommandLine(const std::vector<std::string>& args, const std::string& default_db) {
  ParseResult r;
  r.options.db_path = default_db;
  // With no arguments at all, a fixed program name stands in for the usage line.
  const std::string program = args.empty() ? "discshelf" : args[0];
  // Returns a copy of the result with kError and the message followed by a newline and the full
  // usage.
  auto fail = [&](const std::string& message) {
    r.outcome = ParseOutcome::kError;
    r.output = message + "\n" + UsageText(program, default_db);
    return r;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is also shorter than two characters, so it ends parsing like a plain argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" terminator
    std::string name = arg.substr(dashes);
    // "---db" leaves the name "-db" and "-=x" leaves "=x"; both are refused rather than guessed.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::string value;
    bool has_value = false;
    // The split is at the first "=", so "--db=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help is checked before any value is taken, so "-h=x" also prints usage and exits with
    // success.
    if (name == "h" || name == "help") {
      r.outcome = ParseOutcome::kHelp;
      r.output = UsageText(program, default_db);
      return r;
    }
    if (name != "db") return fail("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as the value verbatim, even when it starts with "-".
      value = args[++i];
    }
    // A later -db replaces an earlier one: "-db a -db b" gives "b".
    r.options.db_path = value;
  }
  // Checked after the loop, so an empty "-db=", an empty separate value and an empty default are
  // all refused.
  if (r.options.db_path.empty())
    return fail("invalid value \"\" for flag -db: database path is required");
  return r;
}

}  // namespace main_cli
