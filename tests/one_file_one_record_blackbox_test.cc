// One file, one record, through the running program: a name that a record
// holds (its file missing or not) is never given to another record's file,
// and deleting a record with its file leaves a file that another record
// names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

constexpr uint64_t kBasic = 1;

std::string RecordURL(uint64_t iso) { return "/repos/1/repoisos/" + std::to_string(iso); }

class OneFileOneRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
    ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
  }

  // Adds the file at `rel` below the home root through POST /addiso; its id.
  uint64_t Add(const std::string& rel, const std::string& content) {
    testing_harness::WriteFile(Home(rel), content);
    auto res =
        svc_.Client()->Post("/addiso", nlohmann::json({{"path", rel}}).dump(), "application/json");
    if (!res || res->status != 201) {
      ADD_FAILURE() << "add " << rel << ": " << (res ? res->body : "no answer");
      return 0;
    }
    return nlohmann::json::parse(res->body)["id"];
  }
  std::string Home(const std::string& rel) const { return svc_.HomeRoot() + "/" + rel; }
  nlohmann::json PostJSON(const std::string& target, const nlohmann::json& body, int* status) {
    auto res = svc_.Client()->Post(target, body.dump(), "application/json");
    *status = res ? res->status : 0;
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }
  // The body of the record's download, or "" when it does not answer 200.
  std::string Download(uint64_t iso) {
    auto res = svc_.Client()->Get(RecordURL(iso) + "/download");
    return res && res->status == 200 ? res->body : "";
  }

  TempDir tmp_;
  ServiceProcess svc_{tmp_.path()};
};

// A manual edit onto the name of a record whose file is missing is refused,
// and the delete of that record with its file then leaves the other file.
TEST_F(OneFileOneRecordTest, ManualEditOntoAMissingRecordsNameIsRefused) {
  const uint64_t x = Add("lib/x.iso", "x bytes");
  const uint64_t y = Add("lib/y.iso", "y bytes");
  ASSERT_NE(x, 0u);
  ASSERT_NE(y, 0u);
  testing_harness::MakeDirs(tmp_.path() + "/away");
  ASSERT_EQ(::rename(Home("lib/x.iso").c_str(), (tmp_.path() + "/away/x.iso").c_str()), 0);

  int status = 0;
  nlohmann::json reply = PostJSON(RecordURL(x) + "/refresh", nlohmann::json::object(), &status);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["message"], "file missing; record can be deleted");

  reply = PostJSON(RecordURL(y) + "/manual-edit",
                   {{"target_type", "others"}, {"name_mode", "manual"}, {"manual_name", "x.iso"}},
                   &status);
  EXPECT_EQ(status, 409) << reply.dump();
  EXPECT_EQ(reply["error"], "repo iso record already exists for target path");
  EXPECT_EQ(reply["repo_iso_id"], x);
  EXPECT_EQ(testing_harness::ReadFile(Home("lib/y.iso")), "y bytes");

  auto deleted = svc_.Client()->Delete(RecordURL(x), R"({"delete_file":true})", "application/json");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  reply = nlohmann::json::parse(deleted->body);
  EXPECT_EQ(reply["file_deleted"], false);
  EXPECT_EQ(reply["file_missing"], true);
  EXPECT_EQ(Download(y), "y bytes");

  // The name is free once no record holds it.
  reply = PostJSON(RecordURL(y) + "/manual-edit",
                   {{"target_type", "others"}, {"name_mode", "manual"}, {"manual_name", "x.iso"}},
                   &status);
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_EQ(reply["record"]["path"], "lib/x.iso");
  EXPECT_EQ(Download(y), "y bytes");
}

// Two records that name one file (the second written by another client):
// deleting one of them with its file removes only the record.
TEST_F(OneFileOneRecordTest, DeleteWithFileLeavesAFileAnotherRecordNames) {
  const uint64_t z = Add("lib/z.iso", "z bytes");
  ASSERT_NE(z, 0u);
  // The basic repository's database lies beside the main database.
  const std::string basic_db = svc_.VarDir() + "/repo.db";
  ASSERT_TRUE(testing_harness::ListRecords(svc_, kBasic).is_array());
  testing_harness::ExecSQL(basic_db,
                           "INSERT INTO repoisos (file_name, path, size_bytes, md5) "
                           "VALUES ('z.iso', 'lib/z.iso', 7, '')");
  const auto rows = testing_harness::ReadRecords(basic_db);
  ASSERT_EQ(rows.size(), 2u);
  const uint64_t twin = static_cast<uint64_t>(rows[1].id);

  auto deleted = svc_.Client()->Delete(RecordURL(z), R"({"delete_file":true})", "application/json");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  const nlohmann::json reply = nlohmann::json::parse(deleted->body);
  EXPECT_EQ(reply["record_deleted"], true);
  EXPECT_EQ(reply["file_existed"], true);
  EXPECT_EQ(reply["file_deleted"], false);
  EXPECT_EQ(Download(twin), "z bytes");

  // The last record naming it takes the file with it.
  deleted = svc_.Client()->Delete(RecordURL(twin), R"({"delete_file":true})", "application/json");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(nlohmann::json::parse(deleted->body)["file_deleted"], true);
  EXPECT_FALSE(testing_harness::Exists(Home("lib/z.iso")));
}

}  // namespace
