/*
 * Tests the rule book loader end to end through temporary files. A broken file must fail at the
 * right stage, with the right message ending and the kind kInvalid. A good file must yield every
 * field, and absent, null or blank values must decode to zero values. A fixture gives each test a
 * directory named after the process id and removes it afterwards. Book wraps rule JSON in a valid
 * name and version.
 */
#include "normalization/rulebook/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/status_matchers.h"
#include "normalization/rulebook/errors.h"

namespace rulebook {
namespace {

using base::testing::IsOk;
using ::testing::Not;

namespace fs = std::filesystem;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes from sharing a directory.
    dir_ = fs::temp_directory_path() / ("rulebook_loader_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // remove_all deletes the whole directory along with every file Write created.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& contents) {
    const fs::path p = dir_ / name;
    // Binary mode writes the bytes unchanged, so cases with invalid UTF-8 or bare newlines reach
    // the loader as given.
    std::ofstream(p, std::ios::binary) << contents;
    return p.string();
  }

  fs::path dir_;
};

// One valid rule, used by the cases that break a single piece of it.
constexpr const char* kGoodRule =
    R"({"id":"r","priority":3,"enabled":true,)"
    R"("match":{"is_os":false,"is_entertainment":false,"file_name_contains":["a"]},)"
    R"("action":{"target_dir":"OS/A","rule_type":"a","infer_is_os":true}})";

// Book(R"({"id":"r"})") gives {"name":"b","version":"v1","rules":[{"id":"r"}]}, so only the rules
// can fail.
std::string Book(const std::string& rules) {
  return R"({"name":"b","version":"v1","rules":[)" + rules + "]}";
}

// One refused file. The stage names the message prefix, and an empty message_end accepts any cause
// text.
struct FailCase {
  const char* label;
  std::string contents;
  const char* stage;        // "decode" or "validate"
  std::string message_end;  // the message must end with this
};

// Runs every refused file through LoadRuleBookFromFile and checks the stage prefix, a non-empty
// cause, its ending and the kind.
TEST_F(LoaderTest, RefusesBrokenFilesWithTheirStageAndReason) {
  // Cases of note: 2.0 is refused even though it is integral, and an unknown key outranks a type
  // error. Unknown keys are found in byte order ("aa" before "zz") because the parsed object keeps
  // its keys sorted. Rule members are checked in JsonMembers order, so id fails before priority. A
  // null document or a null rule decodes and is refused only by Validate.
  const FailCase cases[] = {
      {"empty file", "", "decode", ""},
      {"blanks only", "  \n ", "decode", ""},
      {"malformed", R"({"name":)", "decode", ""},
      {"top-level array", "[]", "decode", "into rule book of type object"},
      {"unknown top key", R"({"name":"b","version":"v1","extra":1})", "decode",
       R"(unknown field "extra")"},
      {"key in another case", R"({"Name":"b","version":"v1"})", "decode",
       R"(unknown field "Name")"},
      {"unknown rule key", Book(R"({"id":"r","weight":1})"), "decode",
       R"(unknown field "weight" in rules[0])"},
      {"unknown condition key", Book(R"({"id":"r","match":{"regex":"x"}})"), "decode",
       R"(unknown field "regex" in rules[0].match)"},
      {"unknown action key", Book(R"({"id":"r","action":{"move":true}})"), "decode",
       R"(unknown field "move" in rules[0].action)"},
      {"fractional priority", Book(R"({"id":"r","priority":1.5})"), "decode",
       "cannot decode fractional number into rules[0].priority of type signed 64-bit integer"},
      {"integral float priority", Book(R"({"id":"r","priority":2.0})"), "decode",
       "into rules[0].priority of type signed 64-bit integer"},
      {"quoted priority", Book(R"({"id":"r","priority":"1"})"), "decode",
       "cannot decode string into rules[0].priority of type signed 64-bit integer"},
      {"priority above int64", Book(R"({"id":"r","priority":9223372036854775808})"), "decode",
       "overflows rules[0].priority of type signed 64-bit integer"},
      {"enabled as text", Book(R"({"id":"r","enabled":"true"})"), "decode",
       "cannot decode string into rules[0].enabled of type boolean"},
      {"keyword not a string", Book(R"({"id":"r","match":{"file_name_contains":["a",1]}})"),
       "decode", "cannot decode number into rules[0].match.file_name_contains[1] of type string"},
      {"rules not an array", R"({"name":"b","version":"v1","rules":{}})", "decode",
       "cannot decode object into rules of type array of rules"},
      {"name not a string", R"({"name":5,"version":"v1"})", "decode",
       "cannot decode number into name of type string"},
      {"unknown key reported before a type error", R"({"name":5,"version":"v1","zzz":1})", "decode",
       R"(unknown field "zzz")"},
      {"first unknown key in byte order", R"({"zz":1,"name":"b","aa":1})", "decode",
       R"(unknown field "aa")"},
      {"rule members in listed order", Book(R"({"priority":"x","id":5})"), "decode",
       "cannot decode number into rules[0].id of type string"},
      {"second rule's error", Book(std::string(kGoodRule) + R"(,{"id":"s","match":[]})"), "decode",
       "cannot decode array into rules[1].match of type object"},
      {"rule not an object", Book(R"("r")"), "decode",
       "cannot decode string into rules[0] of type object"},
      {"action flag as a number", Book(R"({"id":"r","action":{"infer_is_os":1}})"), "decode",
       "cannot decode number into rules[0].action.infer_is_os of type boolean"},
      {"condition flag as text", Book(R"({"id":"r","match":{"is_os":"yes"}})"), "decode",
       "cannot decode string into rules[0].match.is_os of type boolean"},
      {"invalid UTF-8 in a text", "{\"name\":\"\xff\"}", "decode", ""},
      {"empty name", R"({"name":"","version":""})", "validate",
       "invalid rule book: rule book name required"},
      {"null document", "null", "validate", "invalid rule book: rule book name required"},
      {"empty version", R"({"name":"b"})", "validate",
       "invalid rule book: rule book version required"},
      {"rule without id", Book(R"({"action":{"target_dir":"x","rule_type":"y"}})"), "validate",
       "invalid rule book: rule id required"},
      {"null rule", Book("null"), "validate", "invalid rule book: rule id required"},
      {"rule without target_dir and rule_type", Book(R"({"id":"r"})"), "validate",
       "invalid rule book: rule action target_dir required"},
      {"rule without rule_type", Book(R"({"id":"r","action":{"target_dir":"x"}})"), "validate",
       "invalid rule book: rule action rule_type required"},
      {"second rule broken after a good one",
       Book(std::string(kGoodRule) + R"(,{"id":"s","action":{"rule_type":"y"}})"), "validate",
       "invalid rule book: rule action target_dir required"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case overwrites the same case.json, so the path, and with it the expected prefix, is
    // the same every time.
    const std::string path = Write("case.json", c.contents);
    auto book = LoadRuleBookFromFile(path);
    ASSERT_THAT(book, Not(IsOk()));
    const std::string& msg = book.status().message();
    // Both stages must put the stage word and the quoted path before the cause.
    const std::string prefix = std::string(c.stage) + " rule book file \"" + path + "\": ";
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
    // Something must follow the prefix, even for cases whose message_end is empty.
    EXPECT_GT(msg.size(), prefix.size()) << msg;
    EXPECT_TRUE(msg.ends_with(c.message_end)) << msg;
    // Wrapping keeps the kind, so decode and validate failures both stay kInvalid.
    EXPECT_TRUE(book.status().Is(base::ErrorKind::kInvalid)) << msg;
  }
}

// Text after the first JSON value is ignored. The second rule shows the zero values of omitted
// fields: Enabled false, absent condition flags, no keywords and InferIsOS false.
TEST_F(LoaderTest, ReadsEveryFieldAndIgnoresTextAfterTheFirstValue) {
  const std::string path =
      Write("good.json",
            Book(std::string(kGoodRule) + R"(,{"id":"z","priority":-4,)"
                                          R"("action":{"target_dir":"t","rule_type":"u"}})") +
                "\n trailing { not json");
  auto book = LoadRuleBookFromFile(path);
  ASSERT_THAT(book, IsOk()) << book.status().message();
  EXPECT_EQ(book->Name, "b");
  EXPECT_EQ(book->Version, "v1");
  ASSERT_EQ(book->Rules.size(), 2u);
  const Rule& r = book->Rules[0];
  EXPECT_EQ(r.ID, "r");
  EXPECT_EQ(r.Priority, 3);
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Match.IsOS, std::optional<bool>(false));
  EXPECT_EQ(r.Match.IsEntertainment, std::optional<bool>(false));
  EXPECT_EQ(r.Match.FileNameContains, std::vector<std::string>{"a"});
  EXPECT_EQ(r.Action.TargetDir, "OS/A");
  EXPECT_EQ(r.Action.RuleType, "a");
  EXPECT_TRUE(r.Action.InferIsOS);
  const Rule& z = book->Rules[1];
  EXPECT_EQ(z.Priority, -4);
  EXPECT_FALSE(z.Enabled);
  EXPECT_FALSE(z.Match.IsOS.has_value());
  EXPECT_FALSE(z.Match.IsEntertainment.has_value());
  EXPECT_TRUE(z.Match.FileNameContains.empty());
  EXPECT_FALSE(z.Action.InferIsOS);
}

TEST_F(LoaderTest, AbsentNullAndEmptyRulesAllLoad) {
  // No rules key, a null rules value and an empty array all give a book with no rules, and
  // Validate accepts it.
  for (const char* rules : {"", R"(,"rules":null)", R"(,"rules":[])"}) {
    SCOPED_TRACE(rules);
    auto book = DecodeRuleBook(std::string(R"({"name":"b","version":"v1")") + rules + "}");
    ASSERT_THAT(book, IsOk()) << book.status().message();
    EXPECT_THAT(Validate(*book), IsOk());
    EXPECT_TRUE(book->Rules.empty());
  }
  // Null members, including a null action object, leave their fields at zero values instead of
  // failing.
  auto nulls = DecodeRuleBook(
      R"({"name":"b","version":"v1","rules":[{"id":"r","priority":null,"enabled":null,)"
      R"("match":{"is_os":null,"file_name_contains":null},"action":null}]})");
  ASSERT_THAT(nulls, IsOk()) << nulls.status().message();
  EXPECT_EQ(nulls->Rules[0].Priority, 0);
  EXPECT_FALSE(nulls->Rules[0].Match.IsOS.has_value());
}

TEST_F(LoaderTest, MissingFileNamesTheCleanedPath) {
  // Lexical cleaning drops the doubled slash, the "." and the "sub/.." pair, even though sub does
  // not exist.
  const std::string raw = dir_.string() + "//./sub/../absent.json";
  const std::string clean = dir_.string() + "/absent.json";
  auto book = LoadRuleBookFromFile(raw);
  ASSERT_THAT(book, Not(IsOk()));
  // The prefix and the open message both name the cleaned path, because the cleaned path is the
  // one opened.
  EXPECT_EQ(book.status().message(),
            "read rule book file \"" + clean + "\": open " + clean + ": no such file or directory");
  // Wrapping keeps the kNotFound that ReadWholeFile gives for ENOENT.
  EXPECT_TRUE(book.status().IsNotFound());
}

TEST(ValidateTest, BlankTextsPassBecauseNothingIsTrimmed) {
  // Single spaces are not empty, so every required text passes.
  RuleBook book{" ", " ", {Rule{" ", 0, false, {}, Action{" ", " ", false}}}};
  EXPECT_THAT(Validate(book), IsOk());
}

TEST(ValidateTest, NameIsReportedBeforeVersion) {
  // An empty book lacks both name and version, and only the first, the name, is reported.
  base::Status st = Validate(RuleBook{});
  EXPECT_EQ(st.message(), "invalid rule book: rule book name required");
  EXPECT_EQ(ErrInvalidRuleBook("x").message(), "invalid rule book: x");
}

}  // namespace
}  // namespace rulebook
