/*
 * Tests binding resolution. A table of flags_json and auto_normalize values is checked against the
 * expected name, version, source and note. Reads of a real metadata table then check the fallback
 * for a missing row or a failed query, and which calls write log lines to standard error.
 */
#include "normalization/rulebook_binding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "models/repo_info.h"
#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_spec.h"
#include "normalization/testing/rulebook_dir.h"
#include "orm/db.h"

namespace normalization {
namespace {

using base::testing::IsOk;
using testing::kBookB;
using testing::ProviderTest;

// A metadata row with id 1, the id that the repository lookup reads.
models::RepoInfo Row(std::string flags, bool auto_normalize) {
  models::RepoInfo info;
  info.ID = 1;
  info.RepoUUID = "u";
  info.FlagsJSON = std::move(flags);
  info.AutoNormalize = auto_normalize;
  return info;
}

// Each row goes through ResolveEffectiveRuleBookBinding, and every fallback case keeps the
// defaults noop/v1.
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
  // Explicit must be true exactly for the explicit source, and the raw flags must come back
  // unchanged in every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResolvedRuleBookBinding b = ResolveEffectiveRuleBookBinding(Row(c.flags, c.auto_normalize));
    EXPECT_EQ(b.Name, c.name);
    EXPECT_EQ(b.Version, c.version);
    EXPECT_EQ(b.Source, c.source);
    EXPECT_EQ(b.Explicit, std::string(c.source) == "explicit");
    EXPECT_EQ(b.RawFlagsJSON, c.flags);
    // Parse failures carry the JSON library's wording, so for them only a non-empty note is
    // required.
    if (c.note == "*") {
      EXPECT_FALSE(b.ResolutionNote.empty());
    } else {
      EXPECT_EQ(b.ResolutionNote, c.note);
    }
  }
}

// Adds a real database with the repo_info table in the temporary root from ProviderTest.
class RepoBindingTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    // The database file is placed under root_, inside the directory ProviderTest provides.
    auto db = orm::DB::Open((root_ / "repo.db").string());
    ASSERT_THAT(db, IsOk()) << db.status().message();
    db_ = *db;
    // AutoMigrate creates the table, so a lookup finds no row instead of failing.
    ASSERT_THAT(db_->AutoMigrate<models::RepoInfo>(), IsOk());
  }
  void TearDown() override {
    // The database is closed and released before ProviderTest's own teardown runs.
    db_->Close();
    db_.reset();
    ProviderTest::TearDown();
  }
  void InsertRow(const std::string& flags, bool auto_normalize) {
    models::RepoInfo info = Row(flags, auto_normalize);
    info.Name = "r";
    ASSERT_THAT(db_->Insert(info), IsOk());
  }

  std::shared_ptr<orm::DB> db_;
};

// An empty table gives NotFound, which falls back to noop/v1 and writes nothing to standard error.
TEST_F(RepoBindingTest, NoRowMeansNoopWithoutALogLine) {
  RuleBookSpec spec;
  // CaptureFd collects what the call writes to descriptor 2, standard error.
  const std::string log =
      base::testing::CaptureFd(2, [&] { spec = ResolveRepoRuleBookBinding(3, *db_); });
  EXPECT_EQ(spec.Name, "noop");
  EXPECT_EQ(spec.Version, "v1");
  EXPECT_EQ(log, "");
}

// An explicit binding loads its book and writes only the engine's load line, with no
// derived-binding line.
TEST_F(RepoBindingTest, ExplicitBindingLoadsItsBookSilently) {
  // The binding name A lower-cases to a, which the test expects to load from a.v1.json; the book
  // inside names itself b.
  WriteFile(rules_ / "a.v1.json", kBookB);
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
  // A version with no name falls back to noop even though auto_normalize is on.
  InsertRow(R"({"rulebook_version":"v2"})", true);
  const std::string log = base::testing::CaptureFd(2, [&] {
    // Two calls give two log lines, so the derived binding is not remembered between calls.
    EXPECT_EQ(ResolveRepoRuleBookBinding(6, *db_).Name, "noop");
    EXPECT_EQ(ResolveRepoRuleBookBinding(6, *db_).Name, "noop");
  });
  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 2u) << log;
  // The line is matched by its end, the fields after "RuleBook:" that ResolveRepoRuleBookBindingOf
  // formats.
  EXPECT_TRUE(
      lines[1].ends_with("RuleBook: derived binding repo_id=6 "
                         "source=invalid-binding-fallback name=noop version=v1 "
                         "note=\"missing rulebook_name\""))
      << lines[1];
}

TEST_F(RepoBindingTest, QueryFailureFallsBackWithALogLine) {
  // Dropping the table makes the query fail with an error other than NotFound, which is the path
  // that logs.
  ASSERT_THAT(db_->Exec("DROP TABLE repo_info"), IsOk());
  RuleBookSpec spec;
  const std::string log =
      base::testing::CaptureFd(2, [&] { spec = ResolveRepoRuleBookBinding(11, *db_); });
  EXPECT_EQ(spec.Name, "noop");
  EXPECT_NE(log.find("RuleBook: query repo_info failed repo_id=11 error="), std::string::npos)
      << log;
  // The log line ends with the fallback book written as name@version.
  EXPECT_TRUE(base::testing::SplitLines(log).back().ends_with(" fallback=noop@v1")) << log;
}

}  // namespace
}  // namespace normalization
