/*
 * Tests the merge-transfer endpoints end to end. The fixture creates repositories with files and
 * records, starts a transfer over HTTP, and waits for the global Tracker to go idle, which means
 * the worker has finished. The test then polls the task and inspects the target's files and record
 * database, the source's removal from the main database, and what remains on disk. Refusal tests
 * also check that Tracker counts no running worker, so they prove that no task was started.
 */
#include "handlers/merge_transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "fs/testing/temp_tree.h"
#include "handlers/handler_test_util.h"
#include "json/json.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "transfer/merge_tasks.h"
#include "transfer/testing/task_id.h"

namespace handlers {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::ReadFile;
using ::testing::Not;
using transfer::RepoMergeTaskSnapshot;

// Routes are registered with and without the "/api" prefix, so both forms can be requested.
class MergeTasksTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    Serve([this](web::Router& r) {
      for (const std::string prefix : {"", "/api"}) {
        r.Post(prefix + "/repos/merge-transfer", Served(RequestRepoMergeTransfer));
        r.Get(prefix + "/repos/merge-transfer/tasks/:taskId", Served(GetRepoMergeTask));
      }
    });
  }

  // The body is built with nlohmann::json, so the ids are sent as JSON numbers.
  testing::HttpReply Transfer(uint64_t source, uint64_t target, const std::string& prefix = "") {
    return Post(prefix + "/repos/merge-transfer",
                nlohmann::json{{"source_repo_id", source}, {"target_repo_id", target}}.dump());
  }
  // Starts a transfer, waits for its worker and gives the task as polled.
  testing::HttpReply TransferAndPoll(uint64_t source, uint64_t target) {
    // EXPECT is used rather than ASSERT because the helper returns a value. A failed start is
    // reported, and the poll still runs.
    const testing::HttpReply started = Transfer(source, target);
    EXPECT_EQ(started.status, 202) << started.raw;
    // WaitIdle is bounded at one minute, so a stuck worker fails the test instead of hanging it.
    EXPECT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(1)));
    return Get("/api/repos/merge-transfer/tasks/" + started.body.value("task_id", ""));
  }
  // ordered_json keeps the reply's own key order, so a test can compare that order exactly.
  std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  }
};

// The start reply lists its keys in ascending order. The polled task keeps a fixed order of its
// own. All three source records are merged, so progress is 100 and the source repository and its
// database file are deleted.
TEST_F(MergeTasksTest, MergesRecordsWithTheirFilesAndRemovesTheEmptiedSource) {
  const models::Repository src = AddRepo("src", "src");
  const models::Repository dst = AddRepo("dst", "dst");
  AddFileRecord(dst, "own.iso", "own");
  AddFileRecord(src, "OS/a.iso", "a");
  AddFileRecord(src, "b.iso", "b");
  AddFileRecord(src, "games/c d.iso", "c");
  const std::string src_db = OpenRepo(src).db_path;

  const testing::HttpReply started = Transfer(src.ID, dst.ID, "/api");
  ASSERT_EQ(started.status, 202) << started.raw;
  EXPECT_EQ(Keys(started.body), (std::vector<std::string>{"message", "progress", "source_repo_id",
                                                          "status", "target_repo_id", "task_id"}));
  EXPECT_EQ(started.body["message"], "merge transfer task started");
  EXPECT_EQ(started.body["status"], "running");
  EXPECT_EQ(started.body["progress"], 0);
  EXPECT_EQ(started.body["source_repo_id"], src.ID);
  EXPECT_EQ(started.body["target_repo_id"], dst.ID);
  const std::string task_id = started.body["task_id"];
  EXPECT_TRUE(transfer::testing::IsMergeTaskID(task_id)) << task_id;

  ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(1)));
  const testing::HttpReply polled = Get("/repos/merge-transfer/tasks/" + task_id);
  ASSERT_EQ(polled.status, 200) << polled.raw;
  const nlohmann::ordered_json& task = polled.body;
  EXPECT_EQ(Keys(task),
            (std::vector<std::string>{"task_id", "status", "source_repo_id", "target_repo_id",
                                      "progress_percent", "processed", "total", "current_file",
                                      "current_step", "message", "started_at", "updated_at",
                                      "finished_at", "flow", "cleanup"}));
  EXPECT_EQ(task["task_id"], task_id);
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["message"], "source repo deleted after merge");
  EXPECT_NE(polled.raw.find("\"progress_percent\":100,"), std::string::npos) << polled.raw;
  EXPECT_EQ(task["processed"], 3);
  EXPECT_EQ(task["total"], 3);
  EXPECT_EQ(task["current_step"], "done");
  // current_file holds only the last record's file name, without its folder.
  EXPECT_EQ(task["current_file"], "c d.iso");  // the last record's, kept by the last report
  EXPECT_EQ(task["finished_at"], task["updated_at"]);

  const nlohmann::ordered_json& flow = task["flow"];
  EXPECT_EQ(flow["source_total"], 3);
  EXPECT_EQ(flow["merged"], 3);
  EXPECT_EQ(flow["failed"], 0);
  EXPECT_EQ(flow["source_remaining"], 0);
  EXPECT_FALSE(flow.contains("failures"));
  const nlohmann::ordered_json& cleanup = task["cleanup"];
  EXPECT_EQ(cleanup["source_repo_deleted"], true);
  EXPECT_EQ(cleanup["source_db_file_deleted"], true);
  // The emptied folders "OS" and "games" keep the root.
  EXPECT_EQ(cleanup["source_root_removed"], false);
  EXPECT_EQ(cleanup["message"], "source repo deleted after merge");

  EXPECT_EQ(ReadFile(RepoPath(dst, "OS/a.iso")), "a");
  EXPECT_EQ(ReadFile(RepoPath(dst, "b.iso")), "b");
  EXPECT_EQ(ReadFile(RepoPath(dst, "games/c d.iso")), "c");
  EXPECT_EQ(ReadFile(RepoPath(dst, "own.iso")), "own");
  // Sorting by id puts the target's own record first and the three merged ones after it, so the
  // last merged path is at index 3.
  auto rows = OpenRepo(dst).db->Find<models::RepoISO>("", {}, "id");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[3].Path, "games/c d.iso");
  EXPECT_THAT(platform_.main_db().FindByKey<models::Repository>(src.ID), Not(IsOk()));
  EXPECT_FALSE(Exists(src_db));
  // The merged files leave the emptied folders behind, and these keep the source root on disk.
  EXPECT_EQ(fs::testing::ListDir(RepoPath(src, "")), (std::vector<std::string>{"OS", "games"}));
}

// An extra member such as "x" is ignored, so that body reaches the required-ids check. Each
// refusal comes before createTask, and the zero count of running work confirms that.
TEST_F(MergeTasksTest, BadRequestsCreateNoTask) {
  const models::Repository src = AddRepo("src", "src");
  const std::string s = std::to_string(src.ID);
  ExpectPostErrors({
      {"/repos/merge-transfer", "", 400, "invalid request"},
      {"/repos/merge-transfer", "[]", 400, "invalid request"},
      {"/repos/merge-transfer", R"({"source_repo_id": -1, "target_repo_id": 2})", 400,
       "invalid request"},
      {"/repos/merge-transfer", R"({"source_repo_id": 1.5, "target_repo_id": 2})", 400,
       "invalid request"},
      {"/repos/merge-transfer", R"({"source_repo_id": "1", "target_repo_id": 2})", 400,
       "invalid request"},
      {"/repos/merge-transfer", R"({"source_repo_id": 3})", 400,
       "source_repo_id and target_repo_id are required"},
      {"/api/repos/merge-transfer", R"({"source_repo_id": 0, "target_repo_id": 3, "x": 1})", 400,
       "source_repo_id and target_repo_id are required"},
      {"/repos/merge-transfer", R"({"source_repo_id": 3, "target_repo_id": 3})", 400,
       "source_repo_id and target_repo_id must be different"},
      {"/repos/merge-transfer", R"({"source_repo_id": 99, "target_repo_id": )" + s + "}", 404,
       "source repo not found"},
      {"/repos/merge-transfer", R"({"source_repo_id": )" + s + R"(, "target_repo_id": 99})", 404,
       "target repo not found"},
  });
  EXPECT_EQ(base::Tracker::Global().Running(), 0);

  struct GetCase {
    std::string target;
    int status;
    std::string error;
  };
  // An unknown id of any shape answers 404. Only an id that is blank after trimming answers 400.
  for (const GetCase& c : std::vector<GetCase>{
           {"/repos/merge-transfer/tasks/merge-1-000001", 404, "merge task not found"},
           {"/api/repos/merge-transfer/tasks/nope", 404, "merge task not found"},
           {"/repos/merge-transfer/tasks/%20%09", 400, "missing taskId"},
       }) {
    SCOPED_TRACE(c.target);
    const testing::HttpReply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body["error"], c.error) << r.raw;
  }
}

// createTask alone reserves a and b, with no worker behind it. Any transfer that names either of
// them in either role, including the reverse b to a, is refused with 409.
TEST_F(MergeTasksTest, RefusesATransferOverARepositoryOfARunningOne) {
  const models::Repository a = AddRepo("a", "a");
  const models::Repository b = AddRepo("b", "b");
  const models::Repository c = AddRepo("c", "c");
  const models::Repository d = AddRepo("d", "d");
  // A transfer from a to b that is running (its worker is the test).
  std::optional<RepoMergeTaskSnapshot> running = services().merge_tasks->createTask(a.ID, b.ID);
  ASSERT_TRUE(running.has_value());

  struct Case {
    uint64_t source, target;
  };
  for (const Case& k :
       std::vector<Case>{{a.ID, c.ID}, {c.ID, a.ID}, {b.ID, c.ID}, {c.ID, b.ID}, {b.ID, a.ID}}) {
    SCOPED_TRACE(std::to_string(k.source) + " -> " + std::to_string(k.target));
    const testing::HttpReply r = Transfer(k.source, k.target);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body["error"], "repository is already part of a running merge transfer");
  }
  EXPECT_EQ(base::Tracker::Global().Running(), 0);

  // Repositories outside it are free; once it ends, its own are too.
  EXPECT_EQ(TransferAndPoll(c.ID, d.ID).body["status"], "completed");
  // markFailed ends the reserved task, which frees a and b for a new transfer.
  services().merge_tasks->markFailed(running->TaskID, "stopped by the test");
  EXPECT_EQ(TransferAndPoll(a.ID, b.ID).body["status"], "completed");
}

// A source with no records still reports 100 percent, with total 0 and an empty current file, and
// the source is deleted.
TEST_F(MergeTasksTest, EmptySourceCompletesAtOneHundredPercent) {
  const models::Repository src = AddRepo("src", "src");
  const models::Repository dst = AddRepo("dst", "dst");
  const testing::HttpReply task = TransferAndPoll(src.ID, dst.ID);
  ASSERT_EQ(task.status, 200);
  EXPECT_EQ(task.body["status"], "completed");
  EXPECT_NE(task.raw.find("\"progress_percent\":100,"), std::string::npos) << task.raw;
  EXPECT_EQ(task.body["total"], 0);
  EXPECT_EQ(task.body["current_file"], "");
  EXPECT_EQ(task.body["current_step"], "done");
  EXPECT_EQ(task.body["flow"]["source_total"], 0);
  EXPECT_EQ(task.body["cleanup"]["source_repo_deleted"], true);
}

// The record whose file is missing stays in the source, so the source repository is kept with its
// own message. A repository marked Basic is also kept: its file is still copied to dst, but the
// repository stays protected in the main database.
TEST_F(MergeTasksTest, RemainingRecordsAndABasicSourceAreKept) {
  const models::Repository dst = AddRepo("dst", "dst");
  const models::Repository partly = AddRepo("partly", "partly");
  AddFileRecord(partly, "a.iso", "a");
  models::RepoISO missing;
  missing.Path = "missing.iso";
  AddRecord(partly, missing);
  testing::HttpReply task = TransferAndPoll(partly.ID, dst.ID);
  EXPECT_EQ(task.body["status"], "completed");
  EXPECT_EQ(task.body["message"], "source repo retained because some records remain");
  EXPECT_EQ(task.body["flow"]["skipped_source_missing"], 1);
  EXPECT_EQ(task.body["cleanup"]["source_remaining"], 1);
  EXPECT_NE(task.raw.find("\"progress_percent\":100,"), std::string::npos) << task.raw;

  models::Repository basic;
  basic.Name = "basic";
  basic.Basic = true;
  basic.RootPath = home() + "/basic";
  basic.IsInternal = true;
  ASSERT_THAT(platform_.main_db().Insert(basic), IsOk());
  fs::testing::WriteFile(home() + "/basic/b.iso", "b");
  models::RepoISO in_basic;
  in_basic.Path = "b.iso";
  AddRecord(basic, in_basic);
  task = TransferAndPoll(basic.ID, dst.ID);
  EXPECT_EQ(task.body["status"], "completed");
  EXPECT_EQ(task.body["message"], "source repo retained because it is a basic repository");
  EXPECT_EQ(task.body["cleanup"]["source_repo_protected"], true);
  EXPECT_EQ(task.body["cleanup"]["source_repo_deleted"], false);
  EXPECT_EQ(ReadFile(RepoPath(dst, "b.iso")), "b");
  EXPECT_THAT(platform_.main_db().FindByKey<models::Repository>(basic.ID), IsOk());
}

// The target is made without its root folder, so the worker fails on opening the target's
// database. A failed task has no flow or cleanup, keeps finished_at, stays at progress 0 and
// leaves the source untouched.
TEST_F(MergeTasksTest, AFlowThatCannotStartFailsTheTask) {
  const models::Repository src = AddRepo("src", "src");
  const models::Repository dst = platform_.AddInternalRepo("dst", "dst", "", /*create_dir=*/false);
  const testing::HttpReply task = TransferAndPoll(src.ID, dst.ID);
  ASSERT_EQ(task.status, 200);
  EXPECT_EQ(task.body["status"], "failed");
  EXPECT_EQ(task.body["error"],
            "execute merge flow failed: open target repo db failed: repo root not found");
  EXPECT_EQ(task.body["message"], "merge task failed");
  EXPECT_FALSE(task.body.contains("flow"));
  EXPECT_FALSE(task.body.contains("cleanup"));
  EXPECT_TRUE(task.body.contains("finished_at"));
  EXPECT_NE(task.raw.find("\"progress_percent\":0,"), std::string::npos) << task.raw;
  EXPECT_THAT(platform_.main_db().FindByKey<models::Repository>(src.ID), IsOk());
}

}  // namespace
}  // namespace handlers
