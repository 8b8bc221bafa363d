/*
 * Tests Engine construction and evaluation. MakeRule derives each rule's action from its ID, so a
 * result can be traced back to the rule that produced it. Build uses a fixed book name and version
 * that the results must echo. The cases cover ordering, result fields, disabled rules, keyword
 * normalization, blank keywords, flag tests, Unicode case, construction errors, copy independence
 * and the noop book.
 */
#include "normalization/rulebook/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "normalization/rulebook/default_books.h"

namespace rulebook {
namespace {

using base::testing::IsOk;
using ::testing::Not;

Rule MakeRule(std::string id, int64_t priority, std::vector<std::string> keywords,
              bool enabled = true) {
  Rule r;
  r.ID = std::move(id);
  r.Priority = priority;
  r.Enabled = enabled;
  r.Match.FileNameContains = std::move(keywords);
  // TargetDir becomes "OS/<id>", RuleType "type-<id>", and InferIsOS is true.
  r.Action = Action{"OS/" + r.ID, "type-" + r.ID, true};
  return r;
}

Engine Build(std::vector<Rule> rules) {
  auto engine = NewEngine(RuleBook{"book", "v3", std::move(rules)});
  EXPECT_THAT(engine, IsOk()) << engine.status().message();
  return std::move(engine).value();
}

EvalResult Eval(const Engine& e, std::string name, bool is_os = false, bool ent = false) {
  auto r = e.Evaluate(EvalInput{std::move(name), is_os, ent});
  EXPECT_THAT(r, IsOk());
  return *r;
}

std::vector<std::string> Order(const Engine& e) {
  std::vector<std::string> ids;
  for (const Rule& r : e.rules()) ids.push_back(r.ID);
  return ids;
}

TEST(EngineTest, SortsStablyByPriority) {
  Engine e = Build(
      {MakeRule("a", 10, {}), MakeRule("b", 5, {}), MakeRule("c", 5, {}), MakeRule("d", -1, {})});
  // Priorities 10, 5, 5 and -1 give d, then b and c in book order, then a.
  EXPECT_EQ(Order(e), (std::vector<std::string>{"d", "b", "c", "a"}));
  // d has no keywords, so it holds for any name.
  EXPECT_EQ(Eval(e, "x.iso").RuleID, "d");
}

TEST(EngineTest, FirstHoldingRuleDecidesAndFillsTheResult) {
  // "late" comes first in the book but has priority 9, so "early" (priority 1) is tried first. Its
  // "debian" misses and its "ubuntu" hits.
  Engine e = Build({MakeRule("late", 9, {"ubuntu"}), MakeRule("early", 1, {"debian", "ubuntu"})});
  EvalResult r = Eval(e, "ubuntu-22.04.iso");
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.RuleID, "early");
  EXPECT_EQ(r.RuleBook, "book");
  EXPECT_EQ(r.RuleVersion, "v3");
  EXPECT_EQ(r.TargetDir, "OS/early");
  EXPECT_EQ(r.RuleType, "type-early");
  EXPECT_EQ(r.Keyword, "ubuntu");
  EXPECT_TRUE(r.InferIsOS);
}

TEST(EngineTest, NoMatchStillNamesTheBook) {
  Engine e = Build({MakeRule("a", 0, {"fedora"})});
  EvalResult r = Eval(e, "debian.iso");
  EXPECT_FALSE(r.Matched);
  EXPECT_EQ(r.RuleBook, "book");
  EXPECT_EQ(r.RuleVersion, "v3");
  EXPECT_EQ(r.RuleID, "");
  EXPECT_EQ(r.TargetDir, "");
  EXPECT_FALSE(r.InferIsOS);
}

TEST(EngineTest, DisabledRulesNeverMatch) {
  // "off" has no keywords and would match everything, but it is disabled.
  Engine e = Build({MakeRule("off", 0, {}, /*enabled=*/false), MakeRule("on", 5, {"zzz"})});
  EXPECT_FALSE(Eval(e, "anything.iso").Matched);
  EXPECT_EQ(Eval(e, "zzz.iso").RuleID, "on");
}

TEST(EngineTest, KeywordsAreTrimmedLowerCasedAndReportedAsWritten) {
  Engine e = Build({MakeRule("deb", 0, {"  Debian ", "ubuntu"})});
  // Both sides are trimmed and lowered: "debian-12.iso" contains "debian".
  EvalResult r = Eval(e, "  DEBIAN-12.iso  ");
  ASSERT_TRUE(r.Matched);
  EXPECT_EQ(r.Keyword, "  Debian ");
  EXPECT_EQ(Eval(e, "xubuntu.iso").Keyword, "ubuntu");  // a substring, not a word
}

TEST(EngineTest, BlankKeywordsAreSkippedButAnEmptyListMatchesAll) {
  Engine blank = Build({MakeRule("blank", 0, {"", "   "})});
  EXPECT_FALSE(Eval(blank, "x.iso").Matched);
  Engine all = Build({MakeRule("all", 0, {})});
  EvalResult r = Eval(all, "x.iso");
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.Keyword, "");
}

TEST(EngineTest, FlagTests) {
  Rule not_os = MakeRule("not-os", 0, {});
  not_os.Match.IsOS = false;
  Rule ent = MakeRule("ent", 1, {});
  ent.Match.IsEntertainment = true;
  Rule any = MakeRule("any", 2, {});
  Engine e = Build({not_os, ent, any});
  struct Case {
    bool is_os, ent;
    const char* want;
  } cases[] = {
      {false, false, "not-os"}, {true, false, "any"}, {true, true, "ent"}, {false, true, "not-os"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(Eval(e, "f.iso", c.is_os, c.ent).RuleID, c.want);
  }
}

TEST(EngineTest, ComparesUnderUnicodeLowerCase) {
  Engine e = Build({MakeRule("u", 0, {"übuntu"}), MakeRule("k", 1, {"ΚΑΛΗ"})});
  EXPECT_EQ(Eval(e, "ÜBUNTU-24.04.iso").RuleID, "u");
  EXPECT_EQ(Eval(e, "Übuntu.iso").RuleID, "u");
  EXPECT_EQ(Eval(e, "καλη.iso").RuleID, "k");
  // Lower-casing maps Ü to ü, never to u.
  EXPECT_FALSE(Eval(e, "UBUNTU.iso").Matched);  // Ü is not U
}

TEST(EngineTest, ConstructionRefusesBlankNameAndIds) {
  auto blank_name = NewEngine(RuleBook{"  ", "v1", {}});
  ASSERT_THAT(blank_name, Not(IsOk()));
  EXPECT_EQ(blank_name.status().message(), "rule book name required");
  // A blank ID fails even when it follows a valid rule, and an empty version is accepted.
  auto blank_id = NewEngine(RuleBook{"b", "", {MakeRule("ok", 0, {}), MakeRule(" ", 0, {})}});
  ASSERT_THAT(blank_id, Not(IsOk()));
  EXPECT_EQ(blank_id.status().message(), "rule id required");
  auto untrimmed = NewEngine(RuleBook{" b ", " v1 ", {}});
  // Trimming is used only for the check; the name and version are stored as given.
  ASSERT_THAT(untrimmed, IsOk());
  EXPECT_EQ(untrimmed->name(), " b ");
  EXPECT_EQ(untrimmed->version(), " v1 ");
}

TEST(EngineTest, EngineKeepsItsOwnCopyOfTheRules) {
  RuleBook book{"b", "v1", {MakeRule("a", 0, {"x"})}};
  Engine e = MustNewEngine(book);
  // Changes to the book after building never reach the engine.
  book.Rules[0].Match.FileNameContains = {"y"};
  book.Rules.push_back(MakeRule("b", -5, {}));
  EXPECT_EQ(Eval(e, "x.iso").RuleID, "a");
  EXPECT_FALSE(Eval(e, "y.iso").Matched);
}

TEST(EngineTest, NoopBookMatchesNothing) {
  Engine e = MustNewEngine(DefaultNoopRuleBook());
  // Even with both flags set, the noop book matches nothing.
  EvalResult r = Eval(e, "ubuntu.iso", true, true);
  EXPECT_FALSE(r.Matched);
  EXPECT_EQ(r.RuleBook, "noop");
  EXPECT_EQ(r.RuleVersion, "v1");
}

}  // namespace
}  // namespace rulebook
