#include "handlers/handler_test_util.h"

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/path.h"
#include "base/tracker.h"
#include "database/main_db.h"
#include "normalization/rulebook_provider.h"
#include "repository/repo_info_meta.h"
#include "repository/testing/temp_tree.h"

namespace handlers::testing {

HttpReply ToHttpReply(const httplib::Result& res) {
  HttpReply reply;
  if (!res) {
    ADD_FAILURE() << "no reply: " << httplib::to_string(res.error());
    return reply;
  }
  reply.status = res->status;
  reply.raw = res->body;
  reply.body = nlohmann::ordered_json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  return reply;
}

void HandlerTest::SetUp() { database::SetDB(platform_.main_db_ptr()); }

void HandlerTest::TearDown() {
  EXPECT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(2)));
  server_.reset();
  database::SetDB(nullptr);
}

void HandlerTest::Serve(const std::function<void(web::Router&)>& routes) {
  ASSERT_EQ(server_, nullptr) << "Serve called twice";
  server_ = std::make_unique<web::TestServer>(routes);
}

void HandlerTest::ServePost(const std::string& pattern, web::Handler handler) {
  Serve([&](web::Router& r) {
    r.Post(pattern, handler);
    r.Post("/api" + pattern, handler);
  });
}

std::unique_ptr<httplib::Client> HandlerTest::ClientOrFail() {
  if (!server_) {
    ADD_FAILURE() << "no server: call Serve first";
    return nullptr;
  }
  return std::make_unique<httplib::Client>("127.0.0.1", server_->port());
}

HttpReply HandlerTest::Get(const std::string& target) {
  auto client = ClientOrFail();
  return client ? ToHttpReply(client->Get(target)) : HttpReply{};
}

HttpReply HandlerTest::Post(const std::string& target, const std::string& body) {
  auto client = ClientOrFail();
  return client ? ToHttpReply(client->Post(target, body, "application/json")) : HttpReply{};
}

HttpReply HandlerTest::Put(const std::string& target, const std::string& body) {
  auto client = ClientOrFail();
  return client ? ToHttpReply(client->Put(target, body, "application/json")) : HttpReply{};
}

HttpReply HandlerTest::Delete(const std::string& target) {
  auto client = ClientOrFail();
  return client ? ToHttpReply(client->Delete(target)) : HttpReply{};
}

void HandlerTest::ExpectPostErrors(const std::vector<ExpectedError>& cases) {
  for (const ExpectedError& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const HttpReply r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body["error"], c.error) << r.raw;
  }
}

models::Repository HandlerTest::AddRepo(const std::string& dir, const std::string& name,
                                        const std::function<void(models::RepoInfo&)>& configure) {
  models::Repository repo = platform_.AddInternalRepo(dir, name);
  repository::RepoDatabase scoped = OpenRepo(repo);
  if (!scoped.db) return repo;
  auto info = repository::EnsureRepoInfoFromRepository(*scoped.db, repo);
  if (!info.ok()) {
    ADD_FAILURE() << info.status().message();
    return repo;
  }
  if (configure) {
    configure(*info);
    const base::Status saved = scoped.db->Save(*info);
    if (!saved.ok()) ADD_FAILURE() << saved.message();
  }
  return repo;
}

repository::RepoDatabase HandlerTest::OpenRepo(const models::Repository& repo) {
  auto scoped = repository::openRepoScopedDB(repo);
  if (!scoped.ok()) {
    ADD_FAILURE() << scoped.status().message();
    return {};
  }
  return std::move(scoped).value();
}

models::RepoISO HandlerTest::AddRecord(const models::Repository& repo, models::RepoISO record) {
  repository::RepoDatabase scoped = OpenRepo(repo);
  if (!scoped.db) return record;
  const base::Status st = scoped.db->Insert(record);
  if (!st.ok()) ADD_FAILURE() << st.message();
  return record;
}

models::RepoISO HandlerTest::AddFileRecord(const models::Repository& repo, const std::string& rel,
                                           const std::string& content) {
  repository::testing::WriteFile(RepoPath(repo, rel), content);
  models::RepoISO record;
  record.FileName = base::Base(rel);
  record.Path = rel;
  return AddRecord(repo, record);
}

std::optional<models::RepoISO> HandlerTest::FindRecord(const models::Repository& repo,
                                                       uint64_t id) {
  repository::RepoDatabase scoped = OpenRepo(repo);
  if (!scoped.db) return std::nullopt;
  auto row = scoped.db->FindByKey<models::RepoISO>(id);
  if (row.ok()) return std::move(row).value();
  if (!row.status().IsNotFound()) ADD_FAILURE() << row.status().message();
  return std::nullopt;
}

void HandlerTest::ExecRepoSQL(const models::Repository& repo, const std::string& sql) {
  repository::RepoDatabase scoped = OpenRepo(repo);
  if (!scoped.db) return;
  auto done = scoped.db->Exec(sql);
  if (!done.ok()) ADD_FAILURE() << sql << ": " << done.status().message();
}

std::string HandlerTest::RepoPath(const models::Repository& repo, const std::string& rel) const {
  return base::Join({home(), repo.RootPath, rel});
}

void UseShippedRuleBooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* set = std::getenv(normalization::kRuleBookDirEnv);
    if (set == nullptr || *set == '\0') {
      ::setenv(normalization::kRuleBookDirEnv, DISCSHELF_SHIPPED_RULES_DIR, 1);
    }
    normalization::InitRuleBookProvider();
  });
  normalization::InvalidateRuleBookEngineCache();
}

}  // namespace handlers::testing
