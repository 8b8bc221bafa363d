/*
 * Tests the merge flow and its clean-up on real repositories built by the RepoTest fixture: each
 * test adds repositories, writes files under their roots, inserts catalogue records, runs the flow
 * through Run and then checks the result counters, failure texts, the sequence of progress steps,
 * the rows left in both catalogues and the files on disk. The per-outcome test is table-driven:
 * each case prepares one condition and names the stored path of a single source record. Clean-up
 * tests open the repository first to learn its database and root paths, then check which of them
 * survive. Two tests need TestMounts: a read-only folder, and, when run as root, a 1m tmpfs.
 */
#include "transfer/merge_flow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "fs/testing/test_mounts.h"
#include "json/json.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/testing/repo_fixture.h"

namespace transfer {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::ListDir;
using fs::testing::MakeDirs;
using fs::testing::PermBits;
using fs::testing::ReadFile;
using fs::testing::WriteFile;
using ::testing::Not;

// One run of the flow with every report it made.
struct FlowRun {
  base::Status status;
  RepoMergeFlowResult result;
  // Every report in the order the callback received it, so tests can compare whole step sequences.
  std::vector<RepoMergeProgress> reports;

  // The step names of the reports.
  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    for (const RepoMergeProgress& p : reports) steps.push_back(p.CurrentStep);
    return steps;
  }
};

// The unqualified helpers used below, such as AddRepo, AddRecord, RepoPath, OpenRepo, registry and
// platform_, come from RepoTest.
class MergeFlowTest : public repository::testing::RepoTest {
 protected:
  // Whether a regular file is at `path`.
  static bool IsFile(const std::string& path) {
    // The error_code overload makes a missing or unreadable path give false instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  }

  // The journal is built from nullptr, so these tests check the counters, reports, rows and files,
  // never journal entries. The callback appends into run by reference, and run lives until it is
  // returned.
  FlowRun Run(const models::Repository& source, const models::Repository& target) {
    FlowRun run;
    run.status = ExecuteRepoMergeFlowWithProgress(
        registry(), records::IntentJournal(nullptr), source, target,
        [&](const RepoMergeProgress& p) { run.reports.push_back(p); }, &run.result);
    return run;
  }
  std::vector<models::RepoISO> Records(const models::Repository& repo) {
    // Later checks take the last row or the second row as the newest, which relies on this "id"
    // ordering.
    auto rows = OpenRepo(repo).db->Find<models::RepoISO>("", {}, "id");
    // On a query failure the test is marked failed and an empty list comes back, so the callers'
    // size checks fail too instead of indexing into nothing.
    EXPECT_THAT(rows, IsOk()) << rows.status().message();
    return rows.ok() ? *rows : std::vector<models::RepoISO>{};
  }
  // Inserts a record without writing any file, either to occupy a path in a catalogue or to make a
  // record whose file is absent.
  models::RepoISO PathRecord(const models::Repository& repo, const std::string& path) {
    models::RepoISO record;
    record.FileName = "x.iso";
    record.Path = path;
    return AddRecord(repo, record);
  }
  // The names in a folder that are not the repository database's.
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& name : ListDir(dir)) {
      // rfind with position 0 tests for a prefix, so the database file and any name that begins
      // like it are left out.
      if (name.rfind("repo.db", 0) != 0) names.push_back(name);
    }
    return names;
  }

  // Supplies the read-only folder and the tmpfs mount that two tests need.
  fs::testing::TestMounts mounts_;
};

// What one source record meets, the outcome it gets and what stays.
struct OutcomeCase {
  std::string name;
  // Prepares the two repositories; gives the stored path of the one source
  // record, which the test then inserts.
  std::function<std::string(const models::Repository& src, const models::Repository& dst)> prepare;
  std::string step;
  // Selects the one counter the outcome must raise; the test reads it as run.result.*counter.
  int64_t RepoMergeFlowResult::*counter;
  std::string failure;  // the failure text, or its beginning when it ends in "..."
  // Whether the source record survives, and with it a SourceRemaining of 1.
  bool source_row_stays;
  std::optional<std::string> source_file;  // content at the source path afterwards, or no file
  std::optional<std::string> target_file;  // content at the target path afterwards, or no file
};

// Each case gets a fresh pair of repositories tagged with its index, so no two cases share a root
// or a catalogue, and SCOPED_TRACE labels any failure with the case name.
TEST_F(MergeFlowTest, EachRecordGetsTheOutcomeOfTheFirstCaseThatApplies) {
  // Builds a prepare function that writes content at path under the source root and returns that
  // path. The merged case uses " a.iso " with its blanks, so it also checks that the stored path,
  // not a trimmed one, names the file and the new row.
  auto with_file = [this](const std::string& path, const std::string& content) {
    // Captures path and content by copy, so the returned function outlives the call to with_file.
    return [=, this](const models::Repository& src, const models::Repository&) {
      WriteFile(RepoPath(src, path), content);
      return path;
    };
  };
  const std::vector<OutcomeCase> cases = {
      {"merged, the stored path naming file and record", with_file(" a.iso ", "img"), "merged",
       &RepoMergeFlowResult::Merged, "", false, std::nullopt, "img"},
      {"empty path", [](auto&, auto&) { return std::string(" \t"); }, "failed-empty-path",
       &RepoMergeFlowResult::Failed, "source row id=1 has empty path", true, std::nullopt,
       std::nullopt},
      {"path already in the target's catalogue",
       [this](const models::Repository& src, const models::Repository& dst) {
         // The source file exists, but the target catalogue already holds the path, so the record
         // is skipped without touching any file: "img" stays at the source and nothing appears in
         // the target.
         WriteFile(RepoPath(src, "a.iso"), "img");
         PathRecord(dst, "a.iso");
         return std::string("a.iso");
       },
       "skipped-record-exists", &RepoMergeFlowResult::SkippedRecordExists, "", true, "img",
       std::nullopt},
      {"missing source file", [](auto&, auto&) { return std::string("gone.iso"); },
       "skipped-source-missing", &RepoMergeFlowResult::SkippedSourceMissing, "", true, std::nullopt,
       std::nullopt},
      {"source path is a directory",
       [this](const models::Repository& src, const models::Repository&) {
         // A directory at the source path is counted with missing sources, but its report names
         // its own step.
         MakeDirs(RepoPath(src, "d.iso"));
         return std::string("d.iso");
       },
       "skipped-source-is-dir", &RepoMergeFlowResult::SkippedSourceMissing, "", true, std::nullopt,
       std::nullopt},
      {"file already at the target path",
       [this](const models::Repository& src, const models::Repository& dst) {
         // Both sides hold a file, and neither is overwritten: the source keeps "mine" and the
         // target keeps "theirs".
         WriteFile(RepoPath(src, "OS/a.iso"), "mine");
         WriteFile(RepoPath(dst, "OS/a.iso"), "theirs");
         return std::string("OS/a.iso");
       },
       "skipped-target-file-exists", &RepoMergeFlowResult::SkippedTargetFileExists, "", true,
       "mine", "theirs"},
      {"directory at the target path",
       [this](const models::Repository& src, const models::Repository& dst) {
         // A directory in the target is counted with existing target files, under a step of its
         // own.
         WriteFile(RepoPath(src, "a.iso"), "mine");
         MakeDirs(RepoPath(dst, "a.iso"));
         return std::string("a.iso");
       },
       "skipped-target-dir-exists", &RepoMergeFlowResult::SkippedTargetFileExists, "", true, "mine",
       std::nullopt},
      {"path out of the root", [](auto&, auto&) { return std::string("../../x.iso"); },
       "failed-resolve-source", &RepoMergeFlowResult::Failed,
       "resolve source path failed id=1 path=\"../../x.iso\" error=path out of root", true,
       std::nullopt, std::nullopt},
      {"target path through a file",
       [this](const models::Repository& src, const models::Repository& dst) {
         // "f" is a regular file in the target, so "f/a.iso" cannot be stat'ed. The expected text
         // ends in "..." because the system's error message follows "error=stat ".
         WriteFile(RepoPath(src, "f/a.iso"), "mine");
         WriteFile(RepoPath(dst, "f"), "a file");
         return std::string("f/a.iso");
       },
       "failed-stat-target", &RepoMergeFlowResult::Failed,
       "stat target failed id=1 path=\"f/a.iso\" error=stat ...", true, "mine", std::nullopt},
      {"insert into the target fails",
       [this](const models::Repository& src, const models::Repository& dst) {
         // The trigger aborts every insert into the target catalogue. The expected files show the
         // source file still in place and nothing at the target path.
         WriteFile(RepoPath(src, "a.iso"), "mine");
         ExecRepoSQL(dst,
                     "CREATE TRIGGER no_insert BEFORE INSERT ON repoisos "
                     "BEGIN SELECT RAISE(ABORT, 'insert refused'); END");
         return std::string("a.iso");
       },
       "failed-insert-target-row", &RepoMergeFlowResult::Failed,
       "insert target row failed source_id=1 path=\"a.iso\" error=...", true, "mine", std::nullopt},
      {"deleting the source record fails: the file goes back",
       [this](const models::Repository& src, const models::Repository&) {
         // The trigger refuses deleting source rows. The file must be back at the source, and the
         // target's row count is also checked unchanged, so no new target row may remain either.
         WriteFile(RepoPath(src, "a.iso"), "mine");
         ExecRepoSQL(src,
                     "CREATE TRIGGER no_delete BEFORE DELETE ON repoisos "
                     "BEGIN SELECT RAISE(ABORT, 'delete refused'); END");
         return std::string("a.iso");
       },
       "failed-delete-source-row", &RepoMergeFlowResult::Failed,
       "delete source row failed source_id=1 path=\"a.iso\" error=...", true, "mine", std::nullopt},
  };

  int n = 0;
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    const models::Repository src = AddRepo("src" + tag, "src" + tag);
    const models::Repository dst = AddRepo("dst" + tag, "dst" + tag);
    // The record is inserted after prepare, and it is the first row of a fresh source, so it gets
    // id 1; the expected texts "id=1" and "source_id=1" depend on this.
    const std::string path = c.prepare(src, dst);
    models::RepoISO record;
    record.UUID = "u-" + tag;
    record.FileName = "a.iso";
    record.Path = path;
    record = AddRecord(src, record);
    // Counted before the run because the record-exists case has already put one row in the target.
    const size_t target_rows_before = Records(dst).size();

    const FlowRun run = Run(src, dst);
    ASSERT_THAT(run.status, IsOk()) << run.status.message();
    // The four reports are start, checking, the outcome and done. A merged record and a failed
    // source-row delete also report "moving-file" before the outcome. For example, "merged" gives
    // 4 + 1 = 5 reports, and "failed-insert-target-row" gives 4, since it does not contain
    // "source-row".
    ASSERT_EQ(
        run.reports.size(),
        4u + (c.step == "merged" || c.step.find("source-row") != std::string::npos ? 1u : 0u));
    // The outcome is always the report just before "done".
    EXPECT_EQ(run.reports[run.reports.size() - 2].CurrentStep, c.step);
    EXPECT_EQ(run.result.Processed, 1);
    EXPECT_EQ(run.result.*c.counter, 1);
    // Exactly one counter rises per record, so the five counters together equal Processed.
    EXPECT_EQ(run.result.Merged + run.result.SkippedRecordExists +
                  run.result.SkippedTargetFileExists + run.result.SkippedSourceMissing +
                  run.result.Failed,
              1);
    if (c.failure.empty()) {
      EXPECT_TRUE(run.result.Failures.empty());
    } else if (c.failure.size() > 3 && c.failure.substr(c.failure.size() - 3) == "...") {
      ASSERT_EQ(run.result.Failures.size(), 1u);
      EXPECT_EQ(run.result.Failures[0].rfind(c.failure.substr(0, c.failure.size() - 3), 0), 0u)
          << run.result.Failures[0];
    } else {
      EXPECT_EQ(run.result.Failures, std::vector<std::string>{c.failure});
    }
    // SourceRemaining is counted after the pass, so it is 1 exactly when the record stayed.
    EXPECT_EQ(run.result.SourceRemaining, c.source_row_stays ? 1 : 0);
    EXPECT_EQ(FindRecord(src, record.ID).has_value(), c.source_row_stays);

    const std::vector<models::RepoISO> target_rows = Records(dst);
    if (c.step == "merged") {
      ASSERT_EQ(target_rows.size(), target_rows_before + 1);
      EXPECT_EQ(target_rows.back().Path, path);  // as stored, blanks and all
      // The UUID travels with the record to the target.
      EXPECT_EQ(target_rows.back().UUID, record.UUID);
    } else {
      EXPECT_EQ(target_rows.size(), target_rows_before);
    }
    // File checks are skipped for the paths that cannot name a file under the roots: the one
    // escaping with ".." and the blank-only one.
    if (path.find("..") == std::string::npos && !base::TrimUnicodeSpace(path).empty()) {
      const std::string source_path = RepoPath(src, path);
      const std::string target_path = RepoPath(dst, path);
      if (c.source_file) {
        EXPECT_EQ(ReadFile(source_path), *c.source_file);
      } else {
        EXPECT_FALSE(IsFile(source_path)) << source_path;
      }
      if (c.target_file) {
        EXPECT_EQ(ReadFile(target_path), *c.target_file);
      } else {
        EXPECT_FALSE(IsFile(target_path)) << target_path;
      }
    }
  }
}

TEST_F(MergeFlowTest, OneMergedRecordReportsEachStep) {
  const models::Repository src = AddRepo("src", "src");
  const models::Repository dst = AddRepo("dst", "dst");
  AddFileRecord(src, "OS/linux/a.iso", "img");
  const FlowRun run = Run(src, dst);
  ASSERT_THAT(run.status, IsOk()) << run.status.message();
  struct Report {
    int64_t processed, total;
    std::string path, step;
  };
  // Processed becomes 1 only at the outcome report; the path is empty in the start and done
  // reports, and Total is 1 throughout.
  const std::vector<Report> want = {{0, 1, "", "start"},
                                    {0, 1, "OS/linux/a.iso", "checking"},
                                    {0, 1, "OS/linux/a.iso", "moving-file"},
                                    {1, 1, "OS/linux/a.iso", "merged"},
                                    {1, 1, "", "done"}};
  ASSERT_EQ(run.reports.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].step);
    EXPECT_EQ(run.reports[i].Processed, want[i].processed);
    EXPECT_EQ(run.reports[i].Total, want[i].total);
    EXPECT_EQ(run.reports[i].CurrentPath, want[i].path);
    EXPECT_EQ(run.reports[i].CurrentStep, want[i].step);
  }
  // Both root paths are set because both databases opened; they equal RepoPath with an empty
  // relative path.
  EXPECT_EQ(run.result.SourceRootPath, RepoPath(src, ""));
  EXPECT_EQ(run.result.TargetRootPath, RepoPath(dst, ""));
  EXPECT_EQ(ReadFile(RepoPath(dst, "OS/linux/a.iso")), "img");
  EXPECT_FALSE(Exists(RepoPath(src, "OS/linux/a.iso")));
}

TEST_F(MergeFlowTest, CopiesEveryColumnAndSkipsASecondRecordOfTheSamePath) {
  const models::Repository src = AddRepo("src", "src");
  const models::Repository dst = AddRepo("dst", "dst");
  PathRecord(dst, "already.iso");  // takes id 1 in the target
  WriteFile(RepoPath(src, "b/c.iso"), "c");
  models::RepoISO full;
  full.UUID = "uuid-1";
  full.FileName = "c.iso";
  full.Path = "b/c.iso";
  full.MountPath = "/mnt/c";
  full.IsMissing = true;
  full.IsOS = true;
  full.IsEntertament = true;
  full.MD5 = "0123456789abcdef0123456789abcdef";
  full.SizeBytes = 0;  // stored as unknown
  full.Tags = "c,x";
  full.IsMounted = true;
  full = AddRecord(src, full);
  // Same path as full, but inserted later, so it is read after full has merged. By then the target
  // catalogue holds "b/c.iso", so the twin is skipped and stays in the source.
  const models::RepoISO twin = PathRecord(src, "b/c.iso");

  const FlowRun run = Run(src, dst);
  ASSERT_THAT(run.status, IsOk()) << run.status.message();
  EXPECT_EQ(run.result.SourceTotal, 2);
  EXPECT_EQ(run.result.Merged, 1);
  EXPECT_EQ(run.result.SkippedRecordExists, 1);
  EXPECT_EQ(run.result.SourceRemaining, 1);
  EXPECT_EQ(run.Steps(), (std::vector<std::string>{"start", "checking", "moving-file", "merged",
                                                   "checking", "skipped-record-exists", "done"}));
  EXPECT_TRUE(FindRecord(src, twin.ID).has_value());

  const std::vector<models::RepoISO> rows = Records(dst);
  ASSERT_EQ(rows.size(), 2u);
  // All columns are compared through their JSON form; only the id and the size may differ. The
  // size becomes the unknown marker, and the id is the target's own: full is id 1 in the source,
  // while the copy follows "already.iso" in the target and so gets id 2.
  models::RepoISO want = full;
  want.ID = rows[1].ID;
  want.SizeBytes = models::UnknownRepoISOSizeBytes;
  EXPECT_EQ(json::ToJson(rows[1]), json::ToJson(want));
  EXPECT_NE(rows[1].ID, full.ID);
}

TEST_F(MergeFlowTest, KeepsTheTextsOfTheFirst30Failures) {
  const models::Repository src = AddRepo("src", "src");
  const models::Repository dst = AddRepo("dst", "dst");
  // 45 records with an empty path, each a failure, with ids 1 to 45.
  for (int i = 0; i < 45; ++i) PathRecord(src, "");
  const FlowRun run = Run(src, dst);
  ASSERT_THAT(run.status, IsOk()) << run.status.message();
  EXPECT_EQ(run.result.Failed, 45);
  EXPECT_EQ(run.result.Processed, 45);
  // Only maxMergeFailureMessages (30) texts are kept, in order from id 1 to id 30, while all 45
  // are counted and all stay in the source.
  ASSERT_EQ(run.result.Failures.size(), 30u);
  EXPECT_EQ(run.result.Failures.front(), "source row id=1 has empty path");
  EXPECT_EQ(run.result.Failures.back(), "source row id=30 has empty path");
  EXPECT_EQ(run.result.SourceRemaining, 45);
}

TEST_F(MergeFlowTest, EmptySourceReportsStartAndDoneOnly) {
  const models::Repository src = AddRepo("src", "src");
  const models::Repository dst = AddRepo("dst", "dst");
  const FlowRun run = Run(src, dst);
  ASSERT_THAT(run.status, IsOk()) << run.status.message();
  EXPECT_EQ(run.Steps(), (std::vector<std::string>{"start", "done"}));
  EXPECT_EQ(run.result.SourceTotal, 0);
  EXPECT_EQ(run.result.SourceRemaining, 0);
  const json::Value flow = ToJson(run.result);
  // With no failures, the key is left out rather than written as an empty list.
  EXPECT_FALSE(flow.contains("failures"));
  // The whole serialization pins the key order. The root paths appear even with no records,
  // because both databases were opened.
  EXPECT_EQ(json::Serialize(flow),
            "{\"source_repo_id\":" + std::to_string(src.ID) +
                ",\"target_repo_id\":" + std::to_string(dst.ID) + ",\"source_root_path\":\"" +
                RepoPath(src, "") + "\",\"target_root_path\":\"" + RepoPath(dst, "") +
                "\",\"source_total\":0,\"processed\":0,\"merged\":0,\"skipped_record_exists\":0,"
                "\"skipped_target_file_exists\":0,\"skipped_source_missing\":0,\"failed\":0,"
                "\"source_remaining\":0}");
}

TEST_F(MergeFlowTest, StopsWhenADatabaseCannotBeOpened) {
  const models::Repository src = AddRepo("src", "src");
  AddFileRecord(src, "a.iso", "img");
  // With create_dir false the root folder is never made, so opening this repository's database
  // fails.
  models::Repository dst = platform_.AddInternalRepo("dst", "dst", "", /*create_dir=*/false);
  FlowRun run = Run(src, dst);
  // The target fails before any report, so the root paths stay empty while both ids are already
  // set.
  EXPECT_EQ(run.status.message(), "open target repo db failed: repo root not found");
  EXPECT_EQ(run.result.SourceRepoID, src.ID);
  EXPECT_EQ(run.result.TargetRepoID, dst.ID);
  EXPECT_TRUE(run.result.SourceRootPath.empty());
  EXPECT_TRUE(run.reports.empty());

  // With the roles swapped, the source open fails first, and the other repository's file is left
  // untouched.
  run = Run(dst, src);
  EXPECT_EQ(run.status.message(), "open source repo db failed: repo root not found");
  EXPECT_EQ(ReadFile(RepoPath(src, "a.iso")), "img");
}

// A move that fails in a folder that refuses new files: the record and its
// file stay at the source, and nothing of them is in the target.
TEST_F(MergeFlowTest, FailedMoveLeavesRecordAndFileWhereTheyWere) {
  const models::Repository src = AddRepo("src", "src");
  const models::Repository dst = AddRepo("dst", "dst");
  const models::RepoISO record = AddFileRecord(src, "ro/a.iso", "img");
  std::string why;
  // If the folder cannot be made read-only, the test fails and shows the reason rather than
  // testing nothing.
  ASSERT_TRUE(mounts_.MakeReadOnly(RepoPath(dst, "ro"), &why))
      << "cannot make a read-only folder here: " << why;
  const FlowRun run = Run(src, dst);
  ASSERT_THAT(run.status, IsOk()) << run.status.message();
  EXPECT_EQ(run.result.Failed, 1);
  ASSERT_EQ(run.result.Failures.size(), 1u);
  // Only the prefix is fixed; the system's error text follows "error=".
  EXPECT_EQ(run.result.Failures[0].rfind(
                "move source file failed source_id=" + std::to_string(record.ID) +
                    " path=\"ro/a.iso\" error=",
                0),
            0u)
      << run.result.Failures[0];
  EXPECT_EQ(run.Steps()[run.Steps().size() - 2], "failed-move-file");
  EXPECT_TRUE(FindRecord(src, record.ID).has_value());
  EXPECT_EQ(ReadFile(RepoPath(src, "ro/a.iso")), "img");
  EXPECT_TRUE(Records(dst).empty());
  // The read-only folder stays empty, so no partial file is left behind.
  EXPECT_TRUE(ListDir(RepoPath(dst, "ro")).empty());
}

// Into a repository on another file system: the file is copied, flushed and
// renamed into place; a file too large for that file system fails and leaves
// nothing there, neither a record nor a partial file.
TEST_F(MergeFlowTest, MergesIntoAnotherFileSystem) {
  const models::Repository src = AddRepo("src", "src");
  // Checked after adding src, so a skipped run has still set up the source.
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string why;
  // Mounted where "../dst" from the source root points, before adding "dst", so that the
  // repository added next has its root on the tmpfs, a different file system from the source.
  ASSERT_TRUE(mounts_.MountTmpfs(RepoPath(src, "../dst"), "size=1m,mode=0755", &why)) << why;
  const models::Repository dst = AddRepo("dst", "dst");
  // Mode 0640 lets the test check that the permission bits survive the copy.
  WriteFile(RepoPath(src, "OS/small.iso"), "small image", 0640);
  const models::RepoISO small = AddRecord(src, [] {
    models::RepoISO r;
    r.FileName = "small.iso";
    r.Path = "OS/small.iso";
    return r;
  }());
  // 2 << 20 bytes is 2 MiB, more than the 1m tmpfs holds, so copying this file runs out of space.
  const models::RepoISO big = AddFileRecord(src, "OS/big.iso", std::string(2 << 20, 'b'));

  const FlowRun run = Run(src, dst);
  ASSERT_THAT(run.status, IsOk()) << run.status.message();
  EXPECT_EQ(run.result.Merged, 1);
  EXPECT_EQ(run.result.Failed, 1);
  ASSERT_EQ(run.result.Failures.size(), 1u);
  EXPECT_NE(run.result.Failures[0].find("no space left on device"), std::string::npos)
      << run.result.Failures[0];

  EXPECT_EQ(ReadFile(RepoPath(dst, "OS/small.iso")), "small image");
  EXPECT_EQ(PermBits(RepoPath(dst, "OS/small.iso")), 0640u);
  EXPECT_FALSE(Exists(RepoPath(src, "OS/small.iso")));
  EXPECT_FALSE(FindRecord(src, small.ID).has_value());

  EXPECT_TRUE(FindRecord(src, big.ID).has_value());
  EXPECT_EQ(ReadFile(RepoPath(src, "OS/big.iso")).size(), 2u << 20);
  // Files ignores the database's names, so this shows neither a partial big.iso nor any other
  // leftover next to small.iso.
  EXPECT_EQ(Files(RepoPath(dst, "OS")), std::vector<std::string>{"small.iso"});
  const std::vector<models::RepoISO> rows = Records(dst);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, "OS/small.iso");
}

// The clean-up after a flow, by what the source holds.
TEST_F(MergeFlowTest, CleanupRemovesOnlyAnEmptiedNonBasicSource) {
  struct Case {
    std::string name;
    std::function<models::Repository()> make;
    std::string message;
    bool row_deleted, db_deleted, root_removed, is_protected;
  };
  const std::vector<Case> cases = {
      {"emptied", [this] { return AddRepo("empty", "empty"); }, "source repo deleted after merge",
       true, true, true, false},
      {"an empty folder stays in the root",
       [this] {
         models::Repository repo = AddRepo("folder", "folder");
         // One empty subfolder makes the root non-empty: the row and database go, but the root
         // stays.
         MakeDirs(RepoPath(repo, "OS"));
         return repo;
       },
       "source repo deleted after merge", true, true, false, false},
      {"records remain",
       [this] {
         models::Repository repo = AddRepo("kept", "kept");
         // Only the count of remaining records matters here; the record's file does not exist.
         PathRecord(repo, "missing.iso");
         return repo;
       },
       "source repo retained because some records remain", false, false, false, false},
      {"the basic repository",
       [this] {
         // Inserted straight into the main database with the basic flag and the home root, so the
         // clean-up must keep it and report it as protected.
         models::Repository repo;
         repo.Name = "basic";
         repo.Basic = true;
         repo.RootPath = home();
         repo.IsInternal = true;
         EXPECT_THAT(platform_.main_db().Insert(repo), IsOk());
         return repo;
       },
       "source repo retained because it is a basic repository", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const models::Repository repo = c.make();
    // Opened before the clean-up to learn the database path and root, which are checked after the
    // repository is gone.
    const repository::RepoDatabase scoped = OpenRepo(repo);
    RepoMergeCleanupResult result;
    const base::Status st = ExecuteRepoMergeCleanup(registry(), repo, &result);
    ASSERT_THAT(st, IsOk()) << st.message();
    EXPECT_EQ(result.Message, c.message);
    EXPECT_EQ(result.SourceRepoID, repo.ID);
    EXPECT_EQ(result.SourceRepoBasic, repo.Basic);
    EXPECT_EQ(result.SourceRepoDeleted, c.row_deleted);
    EXPECT_EQ(result.SourceDBFileDeleted, c.db_deleted);
    EXPECT_EQ(result.SourceRootRemoved, c.root_removed);
    EXPECT_EQ(result.SourceRepoProtected, c.is_protected);
    // The row counts as present exactly when looking it up by key succeeds.
    EXPECT_EQ(platform_.main_db().FindByKey<models::Repository>(repo.ID).ok(), !c.row_deleted);
    EXPECT_EQ(Exists(scoped.db_path), !c.db_deleted);
    EXPECT_EQ(Exists(scoped.root), !c.root_removed);
  }
}

TEST_F(MergeFlowTest, CleanupKeepsARepositoryOverTheWholeHomeRoot) {
  // A repository whose root is the home root itself; the assertion below confirms that before the
  // clean-up runs.
  models::Repository repo = platform_.AddInternalRepo("/", "whole home", "", /*create_dir=*/false);
  const repository::RepoDatabase scoped = OpenRepo(repo);
  ASSERT_EQ(scoped.root, home());
  RepoMergeCleanupResult result;
  const base::Status st = ExecuteRepoMergeCleanup(registry(), repo, &result);
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_TRUE(result.SourceRepoDeleted);
  EXPECT_TRUE(result.SourceDBFileDeleted);
  // The row and database file go, but the home root is never removed.
  EXPECT_FALSE(result.SourceRootRemoved);
  EXPECT_TRUE(Exists(home()));
}

TEST_F(MergeFlowTest, CleanupJsonKeepsFieldOrder) {
  // Only three fields are set; the rest keep their defaults and are still written, in field order.
  RepoMergeCleanupResult r;
  r.SourceRepoID = 7;
  r.SourceRepoDeleted = true;
  r.Message = "source repo deleted after merge";
  EXPECT_EQ(json::Serialize(ToJson(r)),
            "{\"source_repo_id\":7,\"source_repo_basic\":false,\"source_remaining\":0,"
            "\"source_repo_protected\":false,\"source_repo_deleted\":true,"
            "\"source_db_file_deleted\":false,\"source_root_removed\":false,"
            "\"message\":\"source repo deleted after merge\"}");
}

TEST_F(MergeFlowTest, IsDirectoryEmpty) {
  MakeDirs(home() + "/empty");
  WriteFile(home() + "/full/x", "x");
  MakeDirs(home() + "/nested/sub");
  struct Case {
    std::string path;
    bool empty;
  };
  // A missing path counts as empty; a folder holding only an empty subfolder is not empty, because
  // one entry is enough.
  for (const Case& c : std::vector<Case>{{home() + "/empty", true},
                                         {home() + "/absent", true},
                                         {home() + "/full", false},
                                         {home() + "/nested", false}}) {
    SCOPED_TRACE(c.path);
    base::StatusOr<bool> got = isDirectoryEmpty(c.path);
    ASSERT_THAT(got, IsOk()) << got.status().message();
    EXPECT_EQ(*got, c.empty);
  }
  // A regular file gives an error, not false.
  EXPECT_THAT(isDirectoryEmpty(home() + "/full/x"), Not(IsOk()));  // not a directory
}

}  // namespace
}  // namespace transfer
