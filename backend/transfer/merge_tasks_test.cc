/*
 * Tests the percent rule, the lifecycle and numbering of tasks in one manager, the claiming of
 * repositories, and unique ids under concurrent creation. The lifecycle test walks one task
 * through a report, an empty report, completion, a dropped late report and a late failure. It then
 * creates a second task on the freed ids. The claims test uses an outside RepoClaims so it can
 * check each id directly and take a claim of its own.
 */
#include "transfer/merge_tasks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "transfer/testing/task_id.h"

namespace transfer {
namespace {

TEST(RepoMergeProgressPercent, FollowsTheRule) {
  struct Case {
    int64_t processed, total;
    std::string status, json;
  };
  // Covers zero totals under each status, a repeating fraction, clamping above total and below
  // zero.
  for (const Case& c : std::vector<Case>{{0, 0, "running", "0"},
                                         {0, 0, "completed", "100"},
                                         {0, 0, "failed", "0"},
                                         {1, 3, "running", "33.333333333333336"},
                                         {2, 4, "failed", "50"},
                                         {5, 3, "running", "100"},
                                         {-1, 3, "running", "0"}}) {
    SCOPED_TRACE(std::to_string(c.processed) + "/" + std::to_string(c.total) + " " + c.status);
    // Compared through JSON so the exact text of the double is checked: 1/3 serializes as
    // 33.333333333333336.
    EXPECT_EQ(json::Serialize(
                  json::Value(calculateRepoMergeProgressPercent(c.processed, c.total, c.status))),
              c.json);
  }
}

TEST(RepoMergeTaskManager, NumbersTasksAndKeepsFinishedOnesAsTheyEnded) {
  repoMergeTaskManager tasks;
  std::optional<RepoMergeTaskSnapshot> first = tasks.createTask(1, 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(testing::IsMergeTaskID(first->TaskID)) << first->TaskID;
  // The last seven characters of the first id in a fresh manager are the dash and "000001".
  EXPECT_EQ(first->TaskID.substr(first->TaskID.size() - 7), "-000001");
  EXPECT_EQ(first->Status, "running");
  EXPECT_EQ(first->CurrentStep, "start");
  EXPECT_EQ(first->Message, "merge task started");
  // Both times come from the same reading of the clock at creation.
  EXPECT_EQ(first->StartedAt, first->UpdatedAt);

  const std::string id = first->TaskID;
  tasks.updateProgress(id, 1, 3, "OS/a.iso", "checking");
  // Every argument here means "keep": negative counts, a blank path and an empty step.
  tasks.updateProgress(id, -1, -1, "  ", "");  // nothing to take
  std::optional<RepoMergeTaskSnapshot> now = tasks.getTask(id);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->Processed, 1);
  EXPECT_EQ(now->Total, 3);
  EXPECT_EQ(now->CurrentFile, "a.iso");
  EXPECT_EQ(now->CurrentStep, "checking");
  const std::string json = json::Serialize(transfer::ToJson(*now));
  // The trailing comma checks that another key follows progress_percent.
  EXPECT_NE(json.find("\"progress_percent\":33.333333333333336,"), std::string::npos) << json;
  EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"finished_at\""), std::string::npos) << json;

  RepoMergeCleanupResult cleanup;
  cleanup.Message = "  ";
  tasks.markCompleted(id, cleanup);
  // Arrives after the task ended, so Processed and CurrentFile stay 1 and "a.iso".
  tasks.updateProgress(id, 3, 3, "b.iso", "merged");  // dropped: no longer running
  now = tasks.getTask(id);
  EXPECT_EQ(now->Status, "completed");
  EXPECT_EQ(now->Message, "merge task completed");
  EXPECT_EQ(now->Processed, 1);
  EXPECT_EQ(now->CurrentFile, "a.iso");
  ASSERT_TRUE(now->FinishedAt.has_value());
  EXPECT_EQ(*now->FinishedAt, now->UpdatedAt);
  // markCompleted alone does not store the clean-up result.
  EXPECT_FALSE(now->Cleanup.has_value());

  // A finished task can still be failed; its claims were already given back, so none are released
  // again.
  tasks.markFailed(id, "  late failure \n");
  now = tasks.getTask(id);
  EXPECT_EQ(now->Status, "failed");
  EXPECT_EQ(now->Error, "late failure");
  EXPECT_EQ(now->Message, "merge task failed");
  // An id shaped like a real one but never created finds nothing.
  EXPECT_FALSE(tasks.getTask("merge-0-000001").has_value());

  // Its repositories are free again; the next task is numbered 2.
  std::optional<RepoMergeTaskSnapshot> second = tasks.createTask(2, 1);
  ASSERT_TRUE(second.has_value());
  // No create was refused in between, so the number is exactly 2.
  EXPECT_EQ(second->TaskID.substr(second->TaskID.size() - 7), "-000002");
}

// A running task claims both its repositories in the manager's claims
// table until it ends; a repository claimed there otherwise (a change of
// its place) gets no task either.
TEST(RepoMergeTaskManager, TasksClaimTheirRepositoriesUntilTheyEnd) {
  repository::RepoClaims claims;
  repoMergeTaskManager tasks(claims);
  std::optional<RepoMergeTaskSnapshot> task = tasks.createTask(1, 2);
  ASSERT_TRUE(task.has_value());
  EXPECT_TRUE(claims.Claimed(1));
  EXPECT_TRUE(claims.Claimed(2));
  // Refused because 2 is claimed; the next line expects the free id 3 to be left unclaimed.
  EXPECT_FALSE(tasks.createTask(3, 2).has_value());
  EXPECT_FALSE(claims.Claimed(3));
  tasks.markFailed(task->TaskID, "stopped");
  EXPECT_FALSE(claims.Claimed(1));
  EXPECT_FALSE(claims.Claimed(2));
  {
    // `moving` holds a claim on 4 until the block ends, as a change of place would.
    const std::optional<repository::RepoClaim> moving = repository::RepoClaim::Take(claims, {4});
    EXPECT_FALSE(tasks.createTask(4, 5).has_value());
  }
  EXPECT_TRUE(tasks.createTask(4, 5).has_value());
}

TEST(RepoMergeTaskManager, IdsStayUniqueAcrossThreads) {
  repoMergeTaskManager tasks;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Disjoint pairs (1,2), (3,4) and onward, with t=1, i=0 giving (101,102), so every create
        // is expected to succeed.
        const uint64_t repo = static_cast<uint64_t>(t * kPerThread + i) * 2 + 1;
        std::optional<RepoMergeTaskSnapshot> task = tasks.createTask(repo, repo + 1);
        if (task) ids[t].push_back(task->TaskID);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // 8 threads times 50 creates gives 400 distinct ids.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace transfer
