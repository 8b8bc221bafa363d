/*
 * Tests the whole rule book provider. It covers binding resolution from a repository's flags, name
 * and version checks, the order of path candidates, the catalogue, the engine cache with its load
 * status, repository lookups through a real database, and the shipped books. A global test
 * environment loads the default engine from the shipped directory once before any test runs.
 * ProviderTest gives each test its own temporary rules and working directories, sets the
 * environment variable and empties the cache before and after, so tests never see each other's
 * engines. Log lines are captured from stderr and matched by their endings.
 */
#include "normalization/rulebook_provider.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fd_capture.h"
#include "normalization/rulebook/loader.h"
#include "normalization/rulebook_binding.h"
#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_listing.h"
#include "normalization/rulebook_search_path.h"
#include "normalization/rulebook_spec.h"
#include "normalization/rulebook_status.h"
#include "orm/db.h"

namespace normalization {
namespace {

namespace fs = std::filesystem;

// The rule book files shipped in the source tree.
fs::path ShippedRulesDir() { return DISCSHELF_SHIPPED_RULES_DIR; }

// Every test process loads the default engine from the shipped books first,
// as the service does at start, before any test points the lookup elsewhere.
class ShippedDefaultEnvironment : public ::testing::Environment {
 public:
  // The variable is set only around InitRuleBookProvider, so the static default engine comes from
  // the shipped books; tests that later change the variable never alter it.
  void SetUp() override {
    ::setenv(kRuleBookDirEnv, ShippedRulesDir().c_str(), 1);
    InitRuleBookProvider();
    ::unsetenv(kRuleBookDirEnv);
  }
};
// Evaluated at program start, before the tests run; gtest takes ownership of the environment and
// calls its SetUp before the first test.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ShippedDefaultEnvironment);

// One enabled rule, r1, sends names containing "foo" to T with type t. The book calls itself b,
// version v9, under whatever file name it is written.
constexpr const char* kBookB =
    R"({"name":"b","version":"v9","rules":[{"id":"r1","enabled":true,)"
    R"("match":{"file_name_contains":["foo"]},"action":{"target_dir":"T","rule_type":"t"}}]})";

// A temporary rule book directory named by DISCSHELF_RULEBOOK_DIR and a
// temporary working directory, so neither the build tree nor the caller's
// working directory holds books the test does not know of.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the directories of parallel runs and of different tests
    // apart.
    root_ = fs::temp_directory_path() /
            ("rulebook_provider_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that had the same pid and test name.
    fs::remove_all(root_);
    rules_ = root_ / "rules";
    work_ = root_ / "work";
    fs::create_directories(rules_);
    fs::create_directories(work_);
    old_cwd_ = fs::current_path();
    // The working directory moves into work_ because the last path candidate is the relative
    // normalization/rules/..., resolved against it.
    fs::current_path(work_);
    ::setenv(kRuleBookDirEnv, rules_.c_str(), 1);
    // The cache is process-wide and keyed only by name and version, so it is emptied before each
    // test to avoid serving engines loaded from another test's directory.
    InvalidateRuleBookEngineCache();
  }
  void TearDown() override {
    ::unsetenv(kRuleBookDirEnv);
    // Emptied again, and the old working directory restored, before the temporary tree is deleted.
    InvalidateRuleBookEngineCache();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Creates parent directories so nested paths under work_ can be written directly; the temporary
  // stream flushes and closes at the end of the statement.
  static void WriteFile(const fs::path& p, const std::string& contents) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
  }

  fs::path root_, rules_, work_, old_cwd_;
};

// ---- binding resolution ----

models::RepoInfo Row(std::string flags, bool auto_normalize) {
  // Fixed id and UUID; the binding cases vary only the flags text and auto_normalize.
  models::RepoInfo info;
  info.ID = 1;
  info.RepoUUID = "u";
  info.FlagsJSON = std::move(flags);
  info.AutoNormalize = auto_normalize;
  return info;
}

// Each case lists the flags, auto_normalize, and the expected name, version, source and note.
// Together they show the precedence: a decodable, valid explicit name wins. Undecodable flags, or
// a binding that is present but invalid, fall back to noop@v1. Only when neither key is set does
// auto_normalize choose between default-os-relocation and noop.
TEST(BindingTest, ResolvesEveryCase) {
  struct Case {
    const char* label;
    std::string flags;
    bool auto_normalize;
    const char* name;
    const char* version;
    const char* source;
    std::string note;  // "*" means: any non-empty decoder message
  } cases[] = {
      {"explicit, name trimmed and lowered, version defaulted",
       R"({"rulebook_name":"  Default-OS-Relocation "})", false, "default-os-relocation", "v1",
       "explicit", ""},
      {"explicit with version and other keys",
       R"({"legacy_x":1,"rulebook_name":"noop",)"
       R"("rulebook_version":" V7 "})",
       true, "noop", "v7", "explicit", ""},
      {"explicit with blank version", R"({"rulebook_name":"abc","rulebook_version":"  "})", false,
       "abc", "v1", "explicit", ""},
      {"version without name", R"({"rulebook_version":"v2"})", true, "noop", "v1",
       "invalid-binding-fallback", "missing rulebook_name"},
      {"name with underscore", R"({"rulebook_name":"bad_name"})", false, "noop", "v1",
       "invalid-binding-fallback", R"(invalid binding name="bad_name" version="v1")"},
      {"bad version", R"({"rulebook_name":"good","rulebook_version":"1"})", false, "noop", "v1",
       "invalid-binding-fallback", R"(invalid binding name="good" version="1")"},
      {"name is a number", R"({"rulebook_name":5})", true, "noop", "v1", "invalid-flags-fallback",
       "cannot decode number into rulebook_name of type string"},
      {"name is a fraction", R"({"rulebook_name":1.5})", true, "noop", "v1",
       "invalid-flags-fallback", "cannot decode number into rulebook_name of type string"},
      {"version is a bool", R"({"rulebook_name":"a","rulebook_version":true})", true, "noop", "v1",
       "invalid-flags-fallback", "cannot decode boolean into rulebook_version of type string"},
      {"both broken: the name is reported", R"({"rulebook_version":[],"rulebook_name":{}})", true,
       "noop", "v1", "invalid-flags-fallback",
       "cannot decode object into rulebook_name of type string"},
      {"not json", "{oops", true, "noop", "v1", "invalid-flags-fallback", "*"},
      {"json array", "[]", true, "noop", "v1", "invalid-flags-fallback",
       "cannot decode array into flags_json of type object"},
      {"json number", "1.5", true, "noop", "v1", "invalid-flags-fallback",
       "cannot decode number into flags_json of type object"},
      {"trailing text", R"({} x)", true, "noop", "v1", "invalid-flags-fallback", "*"},
      {"empty flags, auto on", "", true, "default-os-relocation", "v1", "legacy-auto-normalize",
       "missing explicit binding, inferred from auto_normalize=true"},
      {"blank flags, auto off", "  ", false, "noop", "v1", "default-noop", ""},
      {"json null, auto on", "null", true, "default-os-relocation", "v1", "legacy-auto-normalize",
       "missing explicit binding, inferred from auto_normalize=true"},
      {"null keys and other keys, auto off",
       R"({"rulebook_name":null,"rulebook_version":null,"legacy_base_iso_done":true})", false,
       "noop", "v1", "default-noop", ""},
      {"other keys only, auto on", R"({"x":{"rulebook_name":"z"}})", true, "default-os-relocation",
       "v1", "legacy-auto-normalize",
       "missing explicit binding, inferred from auto_normalize=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResolvedRuleBookBinding b = ResolveEffectiveRuleBookBinding(Row(c.flags, c.auto_normalize));
    EXPECT_EQ(b.Name, c.name);
    EXPECT_EQ(b.Version, c.version);
    EXPECT_EQ(b.Source, c.source);
    // Explicit is expected exactly when the source is "explicit", and RawFlagsJSON must echo the
    // input unchanged, blanks included.
    EXPECT_EQ(b.Explicit, std::string(c.source) == "explicit");
    EXPECT_EQ(b.RawFlagsJSON, c.flags);
    // Parser messages for malformed text are not pinned, only required to be non-empty.
    if (c.note == "*") {
      EXPECT_FALSE(b.ResolutionNote.empty());
    } else {
      EXPECT_EQ(b.ResolutionNote, c.note);
    }
  }
}

// ---- paths ----

TEST_F(ProviderTest, FilePathChecksPatternsAndSearchesInOrder) {
  // Each bad name or version must fail with the message for the field at fault; the last case,
  // with both bad, reports the name.
  struct Bad {
    const char* name;
    const char* version;
    const char* error;
  } bad[] = {
      {"bad_name", "v1", "invalid rulebook_name"},  {"../etc", "v1", "invalid rulebook_name"},
      {"-x", "v1", "invalid rulebook_name"},        {"", "v1", "invalid rulebook_name"},
      {"x", "1", "invalid rulebook_version"},       {"x", "v1/../../a", "invalid rulebook_version"},
      {"bad name", "nope", "invalid rulebook_name"}};
  for (const Bad& b : bad) {
    auto path = BuildRuleBookFilePath(b.name, b.version);
    ASSERT_FALSE(path.ok()) << b.name;
    EXPECT_EQ(path.status().message(), b.error);
  }

  // Search order while the variable is set: the environment directory, then an absolute path
  // ending in the relative one, then the relative path itself.
  const std::vector<std::string> candidates =
      BuildRuleBookPathCandidates("normalization/rules/a.v1.json");
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], (rules_ / "a.v1.json").string());
  EXPECT_TRUE(candidates[1].ends_with("/normalization/rules/a.v1.json"));
  EXPECT_EQ(candidates[2], "normalization/rules/a.v1.json");

  // Nothing exists: the first candidate.
  EXPECT_EQ(*BuildRuleBookFilePath(" A ", " V1 "), (rules_ / "a.v1.json").string());
  // Only the working directory's copy exists: that one.
  WriteFile(work_ / "normalization/rules/a.v1.json", kBookB);
  EXPECT_EQ(*BuildRuleBookFilePath("a", "v1"), "normalization/rules/a.v1.json");
  // The environment's directory wins.
  WriteFile(rules_ / "a.v1.json", kBookB);
  EXPECT_EQ(*BuildRuleBookFilePath("a", "v1"), (rules_ / "a.v1.json").string());

  // A blank variable counts as unset.
  ::setenv(kRuleBookDirEnv, "   ", 1);
  EXPECT_EQ(BuildRuleBookPathCandidates("normalization/rules/a.v1.json").size(), 2u);
  EXPECT_EQ(GetRuleBookSearchGlob(), "normalization/rules/*.json");
}

// ---- catalogue ----

TEST_F(ProviderTest, CatalogueListsTheDirectoryInByteOrder) {
  // Seven files are written; only the six ending in .json are listed, sorted by raw bytes.
  WriteFile(rules_ / "x.json", kBookB);
  WriteFile(rules_ / ".json", kBookB);
  WriteFile(rules_ / "a.b.v2.json", kBookB);
  WriteFile(rules_ / "Foo.V1.json", kBookB);
  WriteFile(rules_ / "a.v1.json", kBookB);
  WriteFile(rules_ / "broken.v1.json", R"({"name":"broken","version":"v1","extra":1})");
  WriteFile(rules_ / "notes.txt", "ignored");

  EXPECT_EQ(GetRuleBookSearchGlob(), (rules_ / "*.json").string());
  const std::vector<AvailableRuleBook> list = ListAvailableRuleBooks();
  ASSERT_EQ(list.size(), 6u);
  const std::string bad_name = "invalid filename, expected <name>.<version>.json";

  // '.' sorts below letters, so ".json" comes first; its stem is empty, so it is a bad name with
  // empty Name.
  EXPECT_EQ(list[0].Path, (rules_ / ".json").string());
  EXPECT_EQ(list[0].Error, bad_name);
  EXPECT_EQ(list[0].Name, "");

  // Upper case sorts before lower case. The name is lowered to foo and v1 and looked up again,
  // which fails because only Foo.V1.json exists.
  EXPECT_EQ(list[1].Path, (rules_ / "Foo.V1.json").string());
  EXPECT_EQ(list[1].Name, "foo");
  EXPECT_EQ(list[1].Version, "v1");
  EXPECT_FALSE(list[1].Valid);
  const std::string other = (rules_ / "foo.v1.json").string();
  EXPECT_EQ(list[1].Error,
            "read rule book file \"" + other + "\": open " + other + ": no such file or directory");

  // Split at the last dot; the remaining dot in the name fails validation.
  EXPECT_EQ(list[2].Name, "a.b");
  EXPECT_EQ(list[2].Version, "v2");
  EXPECT_EQ(list[2].Error, "invalid rulebook_name");

  EXPECT_EQ(list[3].Path, (rules_ / "a.v1.json").string());
  EXPECT_TRUE(list[3].Valid);
  EXPECT_EQ(list[3].Name, "a");
  EXPECT_EQ(list[3].BookName, "b");
  EXPECT_EQ(list[3].RuleCount, 1);
  EXPECT_EQ(list[3].Error, "");

  // The unknown key makes the decoder reject broken.v1.json.
  EXPECT_FALSE(list[4].Valid);
  EXPECT_TRUE(list[4].Error.starts_with("decode rule book file ")) << list[4].Error;

  EXPECT_EQ(list[5].Path, (rules_ / "x.json").string());
  EXPECT_EQ(list[5].Error, bad_name);

  // Exact JSON: keys in declaration order, and no "error" key when the entry is valid.
  EXPECT_EQ(AvailableRuleBookToJson(list[3]).dump(),
            R"({"name":"a","version":"v1","path":")" + list[3].Path +
                R"(","valid":true,"book_name":"b","rule_count":1})");
  EXPECT_EQ(AvailableRuleBookToJson(list[5]).dump(),
            R"({"name":"","version":"","path":")" + list[5].Path +
                R"(","valid":false,"book_name":"","rule_count":0,"error":")" + bad_name + "\"}");
}

TEST_F(ProviderTest, CatalogueOfAMissingEnvironmentDirectoryIsEmpty) {
  WriteFile(work_ / "normalization/rules/a.v1.json", kBookB);
  ::setenv(kRuleBookDirEnv, (root_ / "absent").c_str(), 1);
  // The glob targets only the absent directory, unlike the lookup below, which also tries the
  // working directory.
  EXPECT_TRUE(ListAvailableRuleBooks().empty());
  // Lookup by name still falls back to the working directory.
  std::string path;
  auto book = ValidateRuleBookSpec("a", "v1", &path);
  ASSERT_TRUE(book.ok()) << book.status().message();
  EXPECT_EQ(path, "normalization/rules/a.v1.json");
}

TEST_F(ProviderTest, CatalogueWithoutEnvironmentListsTheWorkingDirectory) {
  ::unsetenv(kRuleBookDirEnv);
  WriteFile(work_ / "normalization/rules/a.v1.json", kBookB);
  // The relative pattern makes glob return a relative path, and the lookup then finds the same
  // file.
  const std::vector<AvailableRuleBook> list = ListAvailableRuleBooks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "normalization/rules/a.v1.json");
  EXPECT_TRUE(list[0].Valid);
}

// ---- engine cache and load status ----

TEST_F(ProviderTest, CacheHandsOutOneEngineUntilInvalidated) {
  // One load for two repositories: the first caller's id, 1, appears in the only log line.
  WriteFile(rules_ / "a.v1.json", kBookB);
  std::shared_ptr<const rulebook::Engine> first;
  const std::string log = base::testing::CaptureFd(2, [&] {
    first = getRuleEngineForBook(1, "a", "v1");
    EXPECT_EQ(getRuleEngineForBook(2, "a", "v1"), first);  // shared across repositories
  });
  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_TRUE(lines[0].ends_with("RuleBook: loaded file repo_id=1 path=\"" +
                                 (rules_ / "a.v1.json").string() + "\" name=b version=v9 rules=1"))
      << lines[0];

  // The global status holds this load, with the name and version declared inside the file.
  const RuleBookLoadStatus status = GetDefaultRuleBookLoadStatus();
  EXPECT_EQ(status.Source, "file");
  EXPECT_EQ(status.FilePath, (rules_ / "a.v1.json").string());
  EXPECT_FALSE(status.UsingFallback);
  EXPECT_EQ(status.LastError, "");
  EXPECT_EQ(status.BookName, "b");
  EXPECT_EQ(status.BookVersion, "v9");
  EXPECT_EQ(status.RuleCount, 1);
  EXPECT_FALSE(status.UpdatedAt.IsZero());

  // A worker holding the engine keeps using it while the cache is emptied
  // and the book is reloaded from a changed file.
  std::shared_ptr<const rulebook::Engine> held = first;
  // Once the cache is cleared, held and the worker's captured copy are the only owners of the old
  // engine.
  first.reset();
  InvalidateRuleBookEngineCache();
  // Rewritten without rules under a new name; the held engine must not see this change.
  WriteFile(rules_ / "a.v1.json", R"({"name":"b2","version":"v1"})");
  // The worker evaluates the old engine while the main thread reloads the book, showing an engine
  // stays usable after the cache drops it.
  std::thread worker([held] {
    for (int i = 0; i < 1000; ++i) {
      auto r = held->Evaluate(rulebook::EvalInput{"foo.iso", false, false});
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r->RuleID, "r1");
    }
  });
  std::shared_ptr<const rulebook::Engine> reloaded;
  base::testing::CaptureFd(2, [&] { reloaded = getRuleEngineForBook(3, "a", "v1"); });
  worker.join();
  // The reload built a new engine from the changed file; the old one keeps its name.
  EXPECT_NE(reloaded, held);
  EXPECT_EQ(reloaded->name(), "b2");
  EXPECT_EQ(held->name(), "b");
}

// Missing file: the noop engine is returned and cached, the second call is a hit, and one failure
// line names repo 7.
TEST_F(ProviderTest, MissingBookCachesTheNoopEngineWithOneLogLine) {
  const std::string path = (rules_ / "noop.v1.json").string();
  std::shared_ptr<const rulebook::Engine> engine;
  const std::string log = base::testing::CaptureFd(2, [&] {
    engine = getRuleEngineForBook(7, "noop", "v1");
    EXPECT_EQ(getRuleEngineForBook(8, "noop", "v1"), engine);
  });
  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  // Pinned text: the path quoted once, then the open error with the path unquoted.
  const std::string error =
      "read rule book file \"" + path + "\": open " + path + ": no such file or directory";
  EXPECT_TRUE(lines[0].ends_with("RuleBook: load file failed repo_id=7 path=\"" + path +
                                 "\" error=" + error + " fallback=embedded"))
      << lines[0];
  EXPECT_EQ(engine->name(), "noop");
  EXPECT_TRUE(engine->rules().empty());

  // Fallback status: embedded source, zero rules and noop@v1, with the path that was tried and its
  // error.
  const RuleBookLoadStatus status = GetDefaultRuleBookLoadStatus();
  EXPECT_EQ(status.Source, "embedded");
  EXPECT_EQ(status.FilePath, path);
  EXPECT_TRUE(status.UsingFallback);
  EXPECT_EQ(status.LastError, error);
  EXPECT_EQ(status.BookName, "noop");
  EXPECT_EQ(status.BookVersion, "v1");
  EXPECT_EQ(status.RuleCount, 0);

  // The file appears later: the cached fallback serves until invalidation.
  WriteFile(rules_ / "noop.v1.json", R"({"name":"noop","version":"v1"})");
  // Creating the file changes nothing while the fallback stays cached.
  EXPECT_EQ(getRuleEngineForBook(9, "noop", "v1"), engine);
  InvalidateRuleBookEngineCache();
  // Invalidation forces a reload, which now finds the file and records a file status.
  base::testing::CaptureFd(2, [&] { EXPECT_NE(getRuleEngineForBook(9, "noop", "v1"), engine); });
  EXPECT_EQ(GetDefaultRuleBookLoadStatus().Source, "file");
}

TEST_F(ProviderTest, UnbuildableAndInvalidSpecsFallBack) {
  WriteFile(rules_ / "blank.v1.json", R"({"name":"  ","version":"v1"})");
  const std::string log = base::testing::CaptureFd(
      2, [&] { EXPECT_EQ(loadRuleEngineByBookSpec(4, "blank", "v1")->name(), "noop"); });
  EXPECT_NE(log.find("RuleBook: build engine failed repo_id=4 path=\"" +
                     (rules_ / "blank.v1.json").string() +
                     "\" error=rule book name required fallback=embedded"),
            std::string::npos)
      << log;
  EXPECT_EQ(GetDefaultRuleBookLoadStatus().LastError, "rule book name required");

  const std::string log2 = base::testing::CaptureFd(
      2, [&] { EXPECT_EQ(loadRuleEngineByBookSpec(5, "Bad_Name", "v1")->name(), "noop"); });
  EXPECT_NE(log2.find("RuleBook: load file failed repo_id=5 path=\"\" "
                      "error=invalid rulebook_name fallback=embedded"),
            std::string::npos)
      << log2;
  EXPECT_EQ(GetDefaultRuleBookLoadStatus().FilePath, "");
}

// ---- repositories ----

class RepoBindingTest : public ProviderTest {
 protected:
  // Opens a database file inside the test's temporary directory and creates the repository table
  // with AutoMigrate.
  void SetUp() override {
    ProviderTest::SetUp();
    auto db = orm::DB::Open((root_ / "repo.db").string());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    ASSERT_TRUE(db_->AutoMigrate<models::RepoInfo>().ok());
  }
  void TearDown() override {
    // The database is closed before ProviderTest::TearDown deletes the directory that holds its
    // file.
    db_->Close();
    db_.reset();
    ProviderTest::TearDown();
  }
  void InsertRow(const std::string& flags, bool auto_normalize) {
    // Builds the row from Row and adds a name; a failed insert fails the test.
    models::RepoInfo info = Row(flags, auto_normalize);
    info.Name = "r";
    ASSERT_TRUE(db_->Insert(info).ok());
  }

  std::shared_ptr<orm::DB> db_;
};

TEST_F(RepoBindingTest, NoRowMeansNoopWithoutALogLine) {
  RuleBookSpec spec;
  const std::string log =
      base::testing::CaptureFd(2, [&] { spec = ResolveRepoRuleBookBinding(3, *db_); });
  EXPECT_EQ(spec.Name, "noop");
  EXPECT_EQ(spec.Version, "v1");
  EXPECT_EQ(log, "");
}

TEST_F(RepoBindingTest, ExplicitBindingLoadsItsBookSilently) {
  WriteFile(rules_ / "a.v1.json", kBookB);
  // The upper-case name in the flags resolves to a, which finds a.v1.json under the rules
  // directory.
  InsertRow(R"({"rulebook_name":"A"})", false);
  std::shared_ptr<const rulebook::Engine> engine;
  const std::string log =
      base::testing::CaptureFd(2, [&] { engine = getRuleEngineForRepo(3, *db_); });
  EXPECT_EQ(engine->name(), "b");
  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 1u) << log;  // only the load, no derived-binding line
  EXPECT_NE(lines[0].find("RuleBook: loaded file repo_id=3 "), std::string::npos);
}

TEST_F(RepoBindingTest, DerivedBindingIsLoggedOnEveryCall) {
  // A version without a name is an invalid binding; each resolution logs a derived-binding line,
  // so two calls give two lines.
  InsertRow(R"({"rulebook_version":"v2"})", true);
  const std::string log = base::testing::CaptureFd(2, [&] {
    EXPECT_EQ(ResolveRepoRuleBookBinding(6, *db_).Name, "noop");
    EXPECT_EQ(ResolveRepoRuleBookBinding(6, *db_).Name, "noop");
  });
  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_TRUE(
      lines[1].ends_with("RuleBook: derived binding repo_id=6 "
                         "source=invalid-binding-fallback name=noop version=v1 "
                         "note=\"missing rulebook_name\""))
      << lines[1];
}

TEST_F(RepoBindingTest, QueryFailureFallsBackWithALogLine) {
  // Dropping the table makes the query fail. Resolution then falls back to noop@v1 and logs the
  // error, ending with the fallback spec.
  ASSERT_TRUE(db_->Exec("DROP TABLE repo_info").ok());
  RuleBookSpec spec;
  const std::string log =
      base::testing::CaptureFd(2, [&] { spec = ResolveRepoRuleBookBinding(11, *db_); });
  EXPECT_EQ(spec.Name, "noop");
  EXPECT_NE(log.find("RuleBook: query repo_info failed repo_id=11 error="), std::string::npos)
      << log;
  EXPECT_TRUE(base::testing::SplitLines(log).back().ends_with(" fallback=noop@v1")) << log;
}

// ---- the shipped books ----

TEST(ShippedBooksTest, LoadAndValidate) {
  // Loads each shipped file by its path in the source tree, independent of the search path.
  for (const char* file : {"default-os-relocation.v1.json", "noop.v1.json"}) {
    auto book = rulebook::LoadRuleBookFromFile((ShippedRulesDir() / file).string());
    ASSERT_TRUE(book.ok()) << book.status().message();
    EXPECT_TRUE(rulebook::NewEngine(*book).ok());
  }
}

TEST(ShippedBooksTest, DefaultEngineClassifiesCommonImages) {
  // The static engine loaded by the global environment from the shipped books; no test replaces
  // it.
  const auto& engine = DefaultOSRelocationRuleEngine();
  ASSERT_EQ(engine->name(), "default-os-relocation");
  EXPECT_EQ(GetDefaultRuleBookLoadStatus().Source, "file");
  struct Case {
    const char* file;
    const char* type;
    const char* dir;
  } cases[] = {
      {"Win11_23H2_English_x64.iso", "windows", "OS/Windows"},
      {"zh-cn_windows_server_2022_x64_dvd.iso", "windows", "OS/Windows"},
      {"ubuntu-24.04-desktop-amd64.iso", "ubuntu", "OS/Linux/Ubuntu"},
      {"kubuntu-22.04.iso", "ubuntu", "OS/Linux/Ubuntu"},
      {"debian-12.5.0-amd64-netinst.iso", "debian", "OS/Linux/Debian"},
      {"kali-linux-2024.1-installer-amd64.iso", "kali", "OS/Linux/Kali"},
      {"linuxmint-21.3-cinnamon-64bit.iso", "mint", "OS/Linux/Mint"},
      {"CentOS-7-x86_64-DVD-2009.iso", "centos", "OS/Linux/CentOS"},
      {"Rocky-9.3-x86_64-minimal.iso", "rocky", "OS/Linux/Rocky"},
      {"AlmaLinux-9.3-x86_64-dvd.iso", "almalinux", "OS/Linux/AlmaLinux"},
      {"rhel-9.3-x86_64-dvd.iso", "rhel", "OS/Linux/RHEL"},
      {"Fedora-Workstation-Live-x86_64-39-1.5.iso", "fedora", "OS/Linux/Fedora"},
      {"openSUSE-Leap-15.5-DVD-x86_64.iso", "opensuse", "OS/Linux/openSUSE"},
      {"archlinux-2024.01.01-x86_64.iso", "arch", "OS/Linux/Arch"},
      {"FreeBSD-14.0-RELEASE-amd64-disc1.iso", "freebsd", "OS/BSD/FreeBSD"},
      {"deepin-desktop-community-23-amd64.iso", "deepin", "OS/Linux/Deepin"},
      {"uos-desktop-20-professional-amd64.iso", "uos", "OS/Linux/UOS"},
      {"Kylin-Desktop-V10-SP1-x86_64.iso", "kylin", "OS/Linux/Kylin"},
  };
  // Every image name must match and map to its rule type and target directory, with the OS flag
  // set.
  for (const Case& c : cases) {
    auto r = engine->Evaluate(rulebook::EvalInput{c.file, false, false});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Matched) << c.file;
    EXPECT_EQ(r->RuleType, c.type) << c.file;
    EXPECT_EQ(r->TargetDir, c.dir) << c.file;
    EXPECT_TRUE(r->InferIsOS) << c.file;
  }
  // A name without any OS marker stays unmatched.
  EXPECT_FALSE(engine->Evaluate(rulebook::EvalInput{"holiday-video.iso", false, false})->Matched);
  // An image flagged as entertainment is not classified as an OS.
  EXPECT_FALSE(engine->Evaluate(rulebook::EvalInput{"ubuntu.iso", false, true})->Matched);
}

}  // namespace
}  // namespace normalization
