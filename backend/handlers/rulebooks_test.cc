/*
 * Tests the four rule book endpoints through a real HTTP client against a test server, over a
 * temporary platform with one internal repository and a rule book directory of the test's own.
 * SetUp writes a noop book and a one-rule test book and points the search path at that directory
 * through the environment before the provider's first load. It then registers each route both bare
 * and under "/api". SetFlags and StoredFlags write and read the repository's metadata row
 * directly, so a test can seed flags and check what an update stored without going through the
 * handlers. TearDown clears the environment variable and the engine cache so no test sees
 * another's books.
 */
#include "handlers/rulebooks.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing/status_matchers.h"
#include "handlers/handler_test_util.h"
#include "handlers/testing/http_reply.h"
#include "models/repo_info.h"
#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_provider.h"
#include "normalization/rulebook_search_path.h"
#include "normalization/rulebook_status.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"
#include "web/test_server.h"

namespace handlers {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;

// Builds a valid book named `name` at version v1 with `rules` enabled rules; Book("x", 2) has
// rules "r0" and "r1", each sending files whose name contains "k" to directory "T".
std::string Book(const std::string& name, int rules) {
  std::string out = R"({"name":")" + name + R"(","version":"v1","rules":[)";
  for (int i = 0; i < rules; ++i) {
    // A comma goes before every rule but the first, so zero rules gives an empty array.
    if (i > 0) out += ",";
    out += R"({"id":"r)" + std::to_string(i) +
           R"(","enabled":true,"match":{"file_name_contains":["k"]},)"
           R"("action":{"target_dir":"T","rule_type":"t"}})";
  }
  return out + "]}";
}

using Reply = testing::HttpReply;

// A temporary platform with one internal repository, a rule book directory of
// the test's own, and the four endpoints (with their "/api" twins) served on
// a free port.
class RuleBookHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rules_ = fs::path(platform_.var()) / "rules";
    fs::create_directories(rules_);
    WriteBook("noop.v1.json", R"({"name":"noop","version":"v1","rules":[]})");
    WriteBook("test-book.v1.json", Book("test-book", 1));
    ::setenv(normalization::kRuleBookDirEnv, rules_.c_str(), 1);
    // As at service start: the default engine's one load comes first.
    normalization::InitRuleBookProvider();
    // Emptied after the start-up load so that engines cached by an earlier test are not served
    // here.
    normalization::InvalidateRuleBookEngineCache();
    repo_ = platform_.AddInternalRepo("lib", "Lib");

    // Served copies `services` into each route, so the routes keep their own copy after this local
    // ends.
    const Services services = testing::TestServices(platform_.registry_ptr());
    server_ = std::make_unique<web::TestServer>([&services](web::Router& r) {
      for (const std::string prefix : {"", "/api"}) {
        r.Get(prefix + "/rulebooks", ListRuleBooks);
        r.Get(prefix + "/rulebook/status", GetRuleBookStatus);
        r.Get(prefix + "/repos/:id/rulebook/binding", Served(GetRepoRuleBookBinding, services));
        r.Put(prefix + "/repos/:id/rulebook/binding", Served(UpdateRepoRuleBookBinding, services));
      }
    });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    ::unsetenv(normalization::kRuleBookDirEnv);
    normalization::InvalidateRuleBookEngineCache();
  }

  void WriteBook(const std::string& file, const std::string& content) {
    // Binary mode keeps the content byte for byte; the temporary stream is flushed and closed at
    // the end of the statement.
    std::ofstream(rules_ / file, std::ios::binary) << content;
  }

  Reply Get(const std::string& path) { return testing::ToHttpReply(client_->Get(path)); }
  Reply Put(const std::string& path, const std::string& body) {
    return testing::ToHttpReply(client_->Put(path, body, "application/json"));
  }
  std::string BindingPath() const {
    return "/repos/" + std::to_string(repo_.ID) + "/rulebook/binding";
  }

  // Sets the stored "flags_json" of the repository's metadata row.
  void SetFlags(const std::string& text) {
    // EnsureRepoInfoFromRepository gives the metadata row whose id the update needs.
    auto scoped = repository::openRepoScopedDB(platform_.registry(), repo_);
    ASSERT_THAT(scoped, IsOk()) << scoped.status().message();
    auto info = repository::EnsureRepoInfoFromRepository(*scoped->db, repo_);
    ASSERT_THAT(info, IsOk()) << info.status().message();
    ASSERT_THAT(
        scoped->db->Update<models::RepoInfo>(info->ID, {{"flags_json", orm::ToValue(text)}}),
        IsOk());
  }
  std::string StoredFlags() {
    auto scoped = repository::openRepoScopedDB(platform_.registry(), repo_);
    EXPECT_THAT(scoped, IsOk());
    // Reads the row with id 1 as the one metadata row, returning the raw text so tests can compare
    // it exactly.
    auto text = scoped->db->QueryText("SELECT flags_json FROM repo_info WHERE id = 1");
    EXPECT_THAT(text, IsOk());
    return text.ok() ? *text : "";
  }

  repository::testing::TempPlatform platform_;
  fs::path rules_;
  models::Repository repo_;
  std::unique_ptr<web::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(RuleBookHandlersTest, BindingRoundTrip) {
  // Other keys survive the update exactly, integers beyond 2^53 included.
  SetFlags(R"({"legacy_base_iso_migrated":true,"n":9007199254740993})");
  Reply before = Get(BindingPath());
  ASSERT_EQ(before.status, 200) << before.raw;
  EXPECT_EQ(before.body["binding_source"], "default-noop");
  EXPECT_EQ(before.body["explicit_binding"], false);

  // A padded, mixed-case name is stored as "test-book", the missing version becomes "v1", and the
  // unknown key "other" is ignored.
  Reply put = Put(BindingPath(), R"({"rulebook_name":"  Test-BOOK ","other":1})");
  ASSERT_EQ(put.status, 200) << put.raw;
  const std::string flags = R"({"legacy_base_iso_migrated":true,"n":9007199254740993,)"
                            R"("rulebook_name":"test-book","rulebook_version":"v1"})";
  // Compared as raw text to pin the key order and the exact flags string;
  // nlohmann::json(flags).dump() writes that string as a quoted JSON string.
  EXPECT_EQ(put.raw, R"({"book_name":"test-book","flags_json":)" + nlohmann::json(flags).dump() +
                         R"(,"message":"repo rulebook binding updated","path":)" +
                         nlohmann::json((rules_ / "test-book.v1.json").string()).dump() +
                         R"(,"repo_id":)" + std::to_string(repo_.ID) +
                         R"(,"rule_count":1,"rulebook_name":"test-book","rulebook_version":"v1"})");
  EXPECT_EQ(StoredFlags(), flags);

  // Read back through the "/api" twin, where the binding is now explicit with an empty note.
  Reply after = Get("/api" + BindingPath());
  ASSERT_EQ(after.status, 200) << after.raw;
  EXPECT_EQ(after.raw, R"({"binding_source":"explicit","explicit_binding":true,)"
                       R"("raw_flags_json":)" +
                           nlohmann::json(flags).dump() + R"(,"repo_id":)" +
                           std::to_string(repo_.ID) +
                           R"(,"resolution_note":"","rulebook_name":"test-book",)"
                           R"("rulebook_version":"v1"})");

  // An empty body object binds the noop book.
  Reply noop = Put(BindingPath(), "{}");
  ASSERT_EQ(noop.status, 200) << noop.raw;
  EXPECT_EQ(noop.body["rulebook_name"], "noop");
  EXPECT_EQ(noop.body["rule_count"], 0);
}

TEST_F(RuleBookHandlersTest, NewBindingEmptiesTheEngineCache) {
  // Loads and caches an engine for the test book, then rewrites the file with three rules; the
  // cached engine still has one.
  auto first = normalization::getRuleEngineForBook(repo_.ID, "test-book", "v1");
  ASSERT_EQ(first->rules().size(), 1u);
  WriteBook("test-book.v1.json", Book("test-book", 3));
  EXPECT_EQ(normalization::getRuleEngineForBook(repo_.ID, "test-book", "v1")->rules().size(), 1u)
      << "served from the cache until a binding changes";

  // A successful binding empties the engine cache, so the next engine for the repository reads the
  // three-rule file.
  ASSERT_EQ(Put(BindingPath(), R"({"rulebook_name":"test-book","rulebook_version":"v1"})").status,
            200);
  auto scoped = repository::openRepoScopedDB(platform_.registry(), repo_);
  ASSERT_THAT(scoped, IsOk());
  EXPECT_EQ(normalization::getRuleEngineForRepo(repo_.ID, *scoped->db)->rules().size(), 3u);
  // Emptying the cache does not spoil the engine already handed out, which still holds one rule.
  EXPECT_EQ(first->rules().size(), 1u) << "an engine handed out stays usable";

  // The status reflects the most recent load, which is the reload of the three-rule file.
  Reply status = Get("/rulebook/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["file_path"], (rules_ / "test-book.v1.json").string());
  EXPECT_EQ(status.body["rule_count"], 3);
}

// Each case fails at an earlier step than the cases after it. The "not json" bodies beside bad ids
// show that the id and the repository are checked before the body.
TEST_F(RuleBookHandlersTest, RefusalsInStepOrder) {
  const std::string id = std::to_string(repo_.ID);
  const struct {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"blank id", "/repos/%20/rulebook/binding", "{}", 400, "missing id"},
      {"id not a number", "/repos/abc/rulebook/binding", "not json", 404, "repo not found"},
      {"no such repository", "/repos/999/rulebook/binding", "not json", 404, "repo not found"},
      {"empty body", BindingPath(), "", 400, "invalid request"},
      {"body not json", BindingPath(), "{", 400, "invalid request"},
      {"name is a number", BindingPath(), R"({"rulebook_name":5})", 400, "invalid request"},
      {"path in name", BindingPath(), R"({"rulebook_name":"../etc/passwd"})", 400,
       "invalid rulebook_name"},
      {"dot in name", BindingPath(), R"({"rulebook_name":"test-book.v1"})", 400,
       "invalid rulebook_name"},
      {"version without v", BindingPath(), R"({"rulebook_version":"1"})", 400,
       "invalid rulebook_version"},
      {"path in version", BindingPath(), R"({"rulebook_version":"v1/../../x"})", 400,
       "invalid rulebook_version"},
      {"no such book", BindingPath(), R"({"rulebook_name":"absent"})", 400,
       "rulebook spec invalid or file unreadable"},
  };
  // Seeded first so that the check after the loop proves no refusal wrote to the flags.
  SetFlags(R"({"keep":1})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Put(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body["error"], c.error) << r.raw;
  }
  EXPECT_EQ(StoredFlags(), R"({"keep":1})") << "a refused update writes nothing";

  // A refused book still echoes its normalized input: "ABSENT" and " V2 " become "absent" and
  // "v2", and "path" names the file looked for.
  Reply absent = Put(BindingPath(), R"({"rulebook_name":"ABSENT","rulebook_version":" V2 "})");
  EXPECT_EQ(absent.body["rulebook_name"], "absent");
  EXPECT_EQ(absent.body["rulebook_version"], "v2");
  EXPECT_EQ(absent.body["path"], (rules_ / "absent.v2.json").string());
  EXPECT_FALSE(absent.body["details"].get<std::string>().empty());

  // The same id checks hold for GET: "abc" is 404 and a blank id is 400.
  EXPECT_EQ(Get("/repos/abc/rulebook/binding").status, 404);
  EXPECT_EQ(Get("/repos/%20/rulebook/binding").body["error"], "missing id");
}

TEST_F(RuleBookHandlersTest, FlagsThatAreNotAnObjectAreReplaced) {
  // Flags stored as an array hold no keys to keep, so the update writes an object with just the
  // two binding keys.
  SetFlags("[1,2]");
  Reply r = Put(BindingPath(), R"({"rulebook_name":"test-book"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(StoredFlags(), R"({"rulebook_name":"test-book","rulebook_version":"v1"})");
}

TEST_F(RuleBookHandlersTest, BrokenBindingShowsItsFallback) {
  // A space and "!" break the naming rules, so the read falls back to the noop book, marked not
  // explicit, with a note and the raw text unchanged.
  SetFlags(R"({"rulebook_name":"Bad Name!","rulebook_version":"v1"})");
  Reply r = Get(BindingPath());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["binding_source"], "invalid-binding-fallback");
  EXPECT_EQ(r.body["explicit_binding"], false);
  EXPECT_EQ(r.body["rulebook_name"], "noop");
  EXPECT_EQ(r.body["rulebook_version"], "v1");
  EXPECT_FALSE(r.body["resolution_note"].get<std::string>().empty());
  EXPECT_EQ(r.body["raw_flags_json"], R"({"rulebook_name":"Bad Name!","rulebook_version":"v1"})");
}

TEST_F(RuleBookHandlersTest, Catalogue) {
  // An unreadable JSON file is listed and counted in "total" but not in "valid_count", giving
  // three books with two valid.
  WriteBook("broken.v1.json", "{");
  Reply r = Get("/api/rulebooks");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["total"], 3);
  EXPECT_EQ(r.body["valid_count"], 2);
  ASSERT_EQ(r.body["items"].size(), 3u);
  EXPECT_EQ(r.body["items"][0]["name"], "broken");
  EXPECT_EQ(r.body["items"][0]["valid"], false);
  EXPECT_EQ(r.body["items"][2]["name"], "test-book");
  EXPECT_EQ(r.body["items"][2]["rule_count"], 1);
  // The raw text starts with "items", so the answer's keys are written sorted by name.
  EXPECT_EQ(r.raw.substr(0, 9), R"({"items":)");

  fs::remove_all(rules_);
  fs::create_directories(rules_);
  EXPECT_EQ(Get("/rulebooks").raw, R"({"items":[],"total":0,"valid_count":0})");
}

TEST_F(RuleBookHandlersTest, StatusHasItsEightKeysInOrder) {
  // Loads the test book so that the status has a file source and a rule count.
  normalization::loadRuleEngineByBookSpec(repo_.ID, "test-book", "v1");
  Reply r = Get("/api/rulebook/status");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys, so the written order is read from the text.
  size_t at = 0;
  // Each key must occur in the raw text after the key before it; `at` starts at 0, where the
  // opening brace stands.
  for (const char* key : {"source", "file_path", "using_fallback", "last_error", "book_name",
                          "book_version", "rule_count", "updated_at"}) {
    const size_t found = r.raw.find(std::string("\"") + key + "\":");
    ASSERT_NE(found, std::string::npos) << key;
    EXPECT_GT(found, at) << key;
    at = found;
  }
  EXPECT_EQ(keys.size(), 8u);
  EXPECT_EQ(r.body["source"], "file");
  EXPECT_EQ(r.body["using_fallback"], false);
  EXPECT_EQ(r.body["book_name"], "test-book");
  EXPECT_EQ(r.body["rule_count"], 1);
}

}  // namespace
}  // namespace handlers
