/*
 * Runs a table of argument lists through ParseCommandLine with one fixed default. For each case it
 * checks the outcome, the path when the outcome is kOk, a required prefix of the output when one
 * is given, and that every help or error output contains the -db usage line with that default.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

namespace main_cli {
namespace {

TEST(FlagsTest, ParsesLikeTheFlagPackage) {
  const std::string def = "/kvbapp/var/discshelf.db";
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string db;
    // Empty means the output is not checked; otherwise it must begin with this text.
    std::string message;  // expected prefix of output for errors
  } cases[] = {
      {{"p"}, ParseOutcome::kOk, def, ""},
      {{"p", "-db", "x.db"}, ParseOutcome::kOk, "x.db", ""},
      {{"p", "--db", "x.db"}, ParseOutcome::kOk, "x.db", ""},
      {{"p", "-db=x.db"}, ParseOutcome::kOk, "x.db", ""},
      {{"p", "--db=a=b"}, ParseOutcome::kOk, "a=b", ""},
      {{"p", "-db", "a", "-db", "b"}, ParseOutcome::kOk, "b", ""},
      {{"p", "extra", "-db", "x"}, ParseOutcome::kOk, def, ""},
      {{"p", "-db", "x", "rest", "-nope"}, ParseOutcome::kOk, "x", ""},
      {{"p", "--", "-nope"}, ParseOutcome::kOk, def, ""},
      {{"p", "-", "-nope"}, ParseOutcome::kOk, def, ""},
      {{"p", "-h"}, ParseOutcome::kHelp, def, "Usage of p:"},
      {{"p", "-help"}, ParseOutcome::kHelp, def, "Usage of p:"},
      {{"p", "--help"}, ParseOutcome::kHelp, def, "Usage of p:"},
      {{"p", "-nope"}, ParseOutcome::kError, def, "flag provided but not defined: -nope"},
      {{"p", "-db"}, ParseOutcome::kError, def, "flag needs an argument: -db"},
      {{"p", "-db="}, ParseOutcome::kError, def, "invalid value \"\" for flag -db"},
      {{"p", "-db", ""}, ParseOutcome::kError, def, "invalid value \"\" for flag -db"},
      {{"p", "---db"}, ParseOutcome::kError, def, "bad flag syntax: ---db"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ParseResult r = ParseCommandLine(c.args, def);
    EXPECT_EQ(r.outcome, c.outcome) << joined;
    if (c.outcome == ParseOutcome::kOk) {
      EXPECT_EQ(r.options.db_path, c.db) << joined;
    }
    if (!c.message.empty()) {
      // rfind anchored at 0 finds a match only at the start, so this is a prefix test.
      EXPECT_EQ(r.output.rfind(c.message, 0), 0u) << joined << r.output;
    }
    if (c.outcome != ParseOutcome::kOk) {
      EXPECT_NE(r.output.find("-db string\n    \tPath to the SQLite database file (default \"" +
                              def + "\")"),
                std::string::npos)
          << joined;
    }
  }
}

}  // namespace
}  // namespace main_cli
