/*
 * Runs the normalization pipeline end to end against a real database file and repository root in a
 * temporary directory, covering relocation, size and digest backfill, progress and summary log
 * lines, failure counts, batching of deferred row updates, other writers during a run, and the
 * background starters. PipelineTest writes the test rule book, points the book lookup at its
 * directory, clears the engine cache, migrates both tables and turns "auto_normalize" on before
 * each test. TearDown waits for tracked background work before closing the handle and deleting the
 * directory. Log lines are captured from stderr and matched by substring.
 */
#include "normalization/pipeline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "models/repo_info.h"
#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_search_path.h"
#include "orm/db.h"
#include "repository/registry.h"
#include "repository/testing/temp_platform.h"

namespace normalization {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;

// A book of our own for the tests: names containing "linux" go to "OS" and
// are marked OS images, names containing "escape" aim outside the root.
constexpr const char* kTestBook = R"({"name":"pipe-test","version":"v1","rules":[
  {"id":"linux","priority":1,"enabled":true,
   "match":{"is_entertainment":false,"file_name_contains":["linux"]},
   "action":{"target_dir":"OS","rule_type":"linux","infer_is_os":true}},
  {"id":"escape","priority":2,"enabled":true,
   "match":{"file_name_contains":["escape"]},
   "action":{"target_dir":"../x","rule_type":"esc","infer_is_os":false}}]})";

constexpr const char* kHelloMD5 = "b1946ac92492d2347c6235b4d2611184";  // "hello\n"

// Creates missing parent folders so nested paths such as "OS/linux-a.iso" can be written; binary
// mode keeps "hello\n" at the 6 bytes the size checks expect.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts lines that contain `part`, not occurrences: a line holding it twice adds 1, since the
// bool from Contains is added as 0 or 1.
int CountLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (const std::string& line : base::testing::SplitLines(text)) n += Contains(line, part);
  return n;
}

// A repository root and database in a temporary directory, bound to the test
// book, with the rule book lookup pointed at a directory holding only it,
// and a registry to ask a file's owner of.
class PipelineTest : public ::testing::Test {
 protected:
  // The directory name carries the process id and the test name so concurrent test processes and
  // separate tests never share files; remove_all clears anything left by an earlier run that died
  // before TearDown.
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("pipeline_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = (base_ / "repo").string();
    fs::create_directories(root_);
    WriteFile(base_ / "rules" / "pipe-test.v1.json", kTestBook);
    ::setenv(kRuleBookDirEnv, (base_ / "rules").c_str(), 1);
    // Needed after changing the lookup directory, so that no engine cached by an earlier test from
    // another directory is reused here.
    InvalidateRuleBookEngineCache();

    auto db = orm::DB::Open((base_ / "repo.db").string());
    ASSERT_THAT(db, IsOk()) << db.status().message();
    db_ = *db;
    // Both tables must exist before SetAutoNormalize and AddRecord write to them.
    ASSERT_THAT(db_->AutoMigrate<models::RepoInfo>(), IsOk());
    ASSERT_THAT(db_->AutoMigrate<models::RepoISO>(), IsOk());
    // Every test starts with relocation enabled; tests that want only the backfill call this again
    // with false, which overwrites the same row.
    SetAutoNormalize(true);
  }
  void TearDown() override {
    // A background run started by a test may still hold the handle and files; waiting first keeps
    // the directory from being removed under it.
    base::Tracker::Global().WaitIdle(std::chrono::minutes(1));
    db_.reset();
    ::unsetenv(kRuleBookDirEnv);
    InvalidateRuleBookEngineCache();
    fs::remove_all(base_);
  }

  // Writes metadata row id 1, the row the switch is read from, and binds it to the test book
  // "pipe-test" version "v1" through FlagsJSON.
  void SetAutoNormalize(bool on) {
    models::RepoInfo info;
    info.ID = 1;
    info.RepoUUID = "uuid-1";
    info.Name = "test";
    info.AutoNormalize = on;
    info.FlagsJSON = R"({"rulebook_name":"pipe-test","rulebook_version":"v1"})";
    ASSERT_THAT(db_->Save(info), IsOk());
  }

  // Writes the file (unless content is null) and inserts its record.
  models::RepoISO AddRecord(const std::string& path, const char* content,
                            const std::string& file_name = "") {
    // A null `content` leaves no file, for records whose file is missing or is made by the test
    // itself (a FIFO, a directory, a link).
    if (content != nullptr) WriteFile(fs::path(root_) / path, content);
    models::RepoISO r;
    // The stored name defaults to the path's last component; an explicit name lets it differ from
    // the file on disk, as with "dl/tmp123.iso" named "linux-final.iso".
    r.FileName = file_name.empty() ? fs::path(path).filename().string() : file_name;
    r.Path = path;
    // An unknown size makes the backfill measure the file; the tests expect it to read back as -1
    // when no step measured it.
    r.SizeBytes = models::UnknownRepoISOSizeBytes;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_THAT(db_->Insert(r), IsOk());
    return r;
  }

  // Reads the row back from the database rather than trusting the in-memory record; on failure it
  // returns a default record so that the caller's expectations fail instead of crashing.
  models::RepoISO Stored(uint64_t id) {
    auto r = db_->FindByKey<models::RepoISO>(id);
    EXPECT_THAT(r, IsOk()) << r.status().message();
    return r.ok() ? *r : models::RepoISO{};
  }

  // Runs the pipeline on this thread and gives its log.
  std::string RunLogged(const Pipeline& p, std::vector<models::RepoISO> records,
                        PipelineSummary* summary = nullptr) {
    // Captures file descriptor 2, where the pipeline logs; repo id 7 is what every expected log
    // line carries.
    return base::testing::CaptureFd(2, [&] {
      PipelineSummary s = p.Run(7, *db_, root_, std::move(records));
      if (summary) *summary = s;
    });
  }

  bool Exists(const std::string& rel) { return fs::exists(fs::path(root_) / rel); }
  // The registry the pipelines under test are built over and the steps are handed.
  const std::shared_ptr<repository::Registry>& registry() const { return platform_.registry_ptr(); }

  repository::testing::TempPlatform platform_;
  fs::path base_;
  std::string root_;
  std::shared_ptr<orm::DB> db_;
};

// The metadata pipeline is the default one without relocation; the interval of 20 is what the
// progress test counts on.
TEST_F(PipelineTest, DefaultStepNamesInOrder) {
  EXPECT_EQ(DefaultStepNames(),
            (std::vector<std::string>{"os-relocation", "file-size-backfill", "md5-backfill"}));
  EXPECT_EQ(newMetadataPipeline(registry()).StepNames(),
            (std::vector<std::string>{"file-size-backfill", "md5-backfill"}));
  EXPECT_EQ(newDefaultPipeline(registry(), nullptr).progressInterval(), 20);
}

// The occupant takes "OS/linux-a.iso", so the free-name pattern gives "OS/linux-a_1.iso"; the size
// and digest steps then find the file at its new path because relocation updated the record in
// memory.
TEST_F(PipelineTest, RelocationTakesFreeNameThenFillsSizeAndDigest) {
  WriteFile(fs::path(root_) / "OS" / "linux-a.iso", "occupant");
  models::RepoISO r = AddRecord("linux-a.iso", "hello\n");

  PipelineSummary summary;
  const std::string log = RunLogged(newDefaultPipeline(registry(), nullptr), {r}, &summary);

  const models::RepoISO s = Stored(r.ID);
  EXPECT_EQ(s.Path, "OS/linux-a_1.iso");
  EXPECT_EQ(s.FileName, "linux-a_1.iso");
  EXPECT_TRUE(s.IsOS);
  EXPECT_EQ(s.SizeBytes, 6);
  EXPECT_EQ(s.MD5, kHelloMD5);
  EXPECT_FALSE(Exists("linux-a.iso"));
  EXPECT_TRUE(Exists("OS/linux-a_1.iso"));
  EXPECT_TRUE(Exists("OS/linux-a.iso"));  // the occupant is untouched
  EXPECT_EQ(summary.record_failed, 0);

  // The start line lists the steps in the order they run.
  EXPECT_TRUE(Contains(log,
                       "NormalizePipeline: start repo_id=7 total=1 "
                       "steps=[os-relocation file-size-backfill md5-backfill]"))
      << log;
  EXPECT_TRUE(Contains(log, "NormalizePipeline: relocated repo_id=7 id=" + std::to_string(r.ID) +
                                " type=linux keyword=\"linux\" rule_book=pipe-test version=v1 "
                                "rule_id=linux from=\"linux-a.iso\" to=\"OS/linux-a_1.iso\""))
      << log;
  EXPECT_TRUE(Contains(log,
                       "NormalizePipeline: progress repo_id=7 done=1/1 record_failed=0 "
                       "elapsed="))
      << log;
  EXPECT_TRUE(Contains(log,
                       "NormalizePipeline: done repo_id=7 total=1 record_failed=0 "
                       "step_failures=map[] elapsed="))
      << log;
}

// One record through the relocation step alone, per case.
struct RelocationCase {
  // The case name becomes the parameterized test's suffix through the lambda given to
  // INSTANTIATE_TEST_SUITE_P.
  const char* name;
  bool auto_normalize;
  const char* path;       // stored and on disk
  // The "linux" rule only matches when is_entertainment is false, so is_ent decides whether any
  // rule applies.
  bool is_os, is_ent;     // flags before
  const char* want_path;  // stored afterwards
  bool want_os;
  const char* want_log;  // a line part expected, or "" for no relocation line at all
  const char* want_error;
};

class RelocationCases : public PipelineTest,
                        public ::testing::WithParamInterface<RelocationCase> {};

TEST_P(RelocationCases, Relocation) {
  const RelocationCase& c = GetParam();
  SetAutoNormalize(c.auto_normalize);
  // The file name is taken from the cleaned path so it is the bare name in every case, including
  // the doubled separator.
  const std::string disk_path = base::Clean(c.path);
  models::RepoISO r = AddRecord(c.path, "data", fs::path(disk_path).filename().string());
  // The flags are set after AddRecord, which inserts with defaults, and saved so the row and the
  // record handed to the step agree.
  r.IsOS = c.is_os;
  r.IsEntertament = c.is_ent;
  ASSERT_THAT(db_->Save(r), IsOk());

  base::Status st;
  // Process on a step built without a journal: it writes the row itself, with no batch involved.
  const std::string log = base::testing::CaptureFd(
      2, [&] { st = OSRelocationStep().Process(*registry(), 7, *db_, root_, r); });

  if (*c.want_error) {
    EXPECT_EQ(st.message(), c.want_error);
  } else {
    EXPECT_THAT(st, IsOk()) << st.message();
  }
  const models::RepoISO s = Stored(r.ID);
  EXPECT_EQ(s.Path, c.want_path);
  // The in-memory record must show the stored path too, since later steps rely on it.
  EXPECT_EQ(r.Path, c.want_path);
  EXPECT_EQ(s.IsOS, c.want_os);
  // The expected path is cleaned before checking the disk, e.g. "OS/linux-b.iso" for the
  // doubled-separator case.
  EXPECT_TRUE(Exists(base::Clean(c.want_path)));
  if (*c.want_log) {
    EXPECT_TRUE(Contains(log, c.want_log)) << log;
  } else {
    // When nothing changes, the step logs no pipeline line at all.
    EXPECT_FALSE(Contains(log, "NormalizePipeline:")) << log;
  }
}

// SwitchOff leaves everything as is; OSAndEntertainment matches no rule, so an OS image stays put;
// InPlaceInfersOS is already in "OS" and only sets is_os; DoubledSeparator stores the cleaned path
// without moving the file; TargetOutOfRoot hits the "../x" target and fails with the file
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelocationCases,
    ::testing::Values(
        RelocationCase{"SwitchOff", false, "linux-b.iso", false, false, "linux-b.iso", false, "",
                       ""},
        RelocationCase{"OSAndEntertainment", true, "linux-b.iso", true, true, "linux-b.iso", true,
                       "", ""},
        RelocationCase{"NoRuleMatches", true, "other.iso", false, false, "other.iso", false, "",
                       ""},
        RelocationCase{"InPlaceInfersOS", true, "OS/linux-b.iso", false, false, "OS/linux-b.iso",
                       true,
                       "NormalizePipeline: inferred os type repo_id=7 id=1 type=linux "
                       "keyword=\"linux\" rule_book=pipe-test version=v1 rule_id=linux "
                       "path=\"OS/linux-b.iso\"",
                       ""},
        RelocationCase{"InPlaceAlreadyOS", true, "OS/linux-b.iso", true, false, "OS/linux-b.iso",
                       true, "", ""},
        RelocationCase{"DoubledSeparator", true, "OS//linux-b.iso", true, false, "OS/linux-b.iso",
                       true,
                       "NormalizePipeline: normalized path repo_id=7 id=1 type=linux "
                       "keyword=\"linux\" rule_book=pipe-test version=v1 rule_id=linux "
                       "path=\"OS/linux-b.iso\"",
                       ""},
        RelocationCase{"TargetOutOfRoot", true, "escape.iso", false, false, "escape.iso", false, "",
                       "target path out of root"}),
    [](const ::testing::TestParamInfo<RelocationCase>& info) { return info.param.name; });

// The stored path "dl/tmp123.iso" has no "linux" in it, so the rule must match on the record's
// file name, and that name becomes the file's name in the target folder.
TEST_F(PipelineTest, RecordFileNameBecomesTheNewFileName) {
  models::RepoISO r = AddRecord("dl/tmp123.iso", "x", "linux-final.iso");
  ASSERT_THAT(OSRelocationStep().Process(*registry(), 7, *db_, root_, r), IsOk());
  EXPECT_EQ(Stored(r.ID).Path, "OS/linux-final.iso");
  EXPECT_EQ(Stored(r.ID).FileName, "linux-final.iso");
  EXPECT_TRUE(Exists("OS/linux-final.iso"));
}

// The file has moved but its row cannot take the new path: it goes back.
TEST_F(PipelineTest, RelocationIsUndoneWhenTheRowIsNotUpdated) {
  struct Case {
    const char* name;
    bool delete_row;              // the row is gone before the relocation reads it again
    bool add_trigger;             // the update fails
    const char* want_error_part;  // nullptr: nothing to relocate, no failure
  };
  const Case cases[] = {
      {"row gone", true, false, nullptr},
      {"update fails", false, true, "update refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own file name so the second case never finds the first one's file.
    const std::string name = std::string("linux-") + (c.delete_row ? "gone" : "fail") + ".iso";
    models::RepoISO r = AddRecord(name, "hello\n");
    if (c.delete_row) {
      // The row is deleted while the pipeline still holds the record in memory, so relocation
      // moves the file and then finds no row to update.
      ASSERT_THAT(db_->DeleteByKey<models::RepoISO>(r.ID), IsOk());
    }
    if (c.add_trigger) {
      // The trigger aborts any update of "path", so the row update fails after the file has
      // already moved.
      ASSERT_THAT(db_->Exec("CREATE TRIGGER refuse BEFORE UPDATE OF path ON repoisos "
                            "BEGIN SELECT RAISE(ABORT, 'update refused'); END"),
                  IsOk());
    }
    PipelineSummary summary;
    const std::string log = RunLogged(newDefaultPipeline(registry(), nullptr), {r}, &summary);
    // Dropped right after the run so that it does not outlive this case.
    if (c.add_trigger) {
      ASSERT_THAT(db_->Exec("DROP TRIGGER refuse"), IsOk());
    }

    // In both cases the moved file must be back at the path the record names.
    EXPECT_TRUE(Exists(name)) << "file must be back at its recorded place";
    EXPECT_FALSE(Exists("OS/" + name));
    if (c.want_error_part == nullptr) {
      // A vanished row moves the file back but counts no os-relocation failure; the remaining
      // checks are for the failing case only.
      EXPECT_EQ(summary.step_failures.count("os-relocation"), 0u) << log;
      continue;
    }
    EXPECT_EQ(summary.step_failures["os-relocation"], 1);
    EXPECT_EQ(summary.record_failed, 1);
    EXPECT_TRUE(Contains(log, "NormalizePipeline: step failed repo_id=7 step=os-relocation id=" +
                                  std::to_string(r.ID) + " path=\"" + name + "\" error="))
        << log;
    EXPECT_TRUE(Contains(log, c.want_error_part)) << log;
    // The trigger only guards "path", so the later steps still store the digest of the file at its
    // original place.
    if (!c.delete_row) {
      // The later steps still work on the file at its recorded place.
      EXPECT_EQ(Stored(r.ID).Path, name);
      EXPECT_EQ(Stored(r.ID).MD5, kHelloMD5);
    }
  }
}

// Size is measured again when it is 0 or less; a digest that is blank, including all spaces, is
// computed again; anything else is kept.
TEST_F(PipelineTest, SizeAndDigestBackfillRules) {
  struct Case {
    const char* name;
    int64_t size;
    const char* md5;
    int64_t want_size;
    const char* want_md5;
  };
  const Case cases[] = {
      {"unknown size, blank digest", -1, "", 6, kHelloMD5},
      {"zero size measured again", 0, "", 6, kHelloMD5},
      {"known size kept", 5, "", 5, kHelloMD5},
      {"digest of blanks computed again", 6, "   ", 6, kHelloMD5},
      {"digest kept", 6, "0123", 6, "0123"},
  };
  // Keeps relocation idle so only the backfill steps act on these rows.
  SetAutoNormalize(false);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own file, since rows and files of earlier cases remain.
    models::RepoISO r = AddRecord("f" + std::to_string(n++) + ".iso", "hello\n");
    // The before values go into both the row and the record handed to the run.
    r.SizeBytes = c.size;
    r.MD5 = c.md5;
    ASSERT_THAT(db_->Save(r), IsOk());
    PipelineSummary summary;
    RunLogged(newDefaultPipeline(registry(), nullptr), {r}, &summary);
    EXPECT_EQ(summary.record_failed, 0);
    EXPECT_EQ(Stored(r.ID).SizeBytes, c.want_size);
    EXPECT_EQ(Stored(r.ID).MD5, c.want_md5);
  }
}

// With an interval of 20, 45 records log progress at 20 and 40 and once more at the end (45); 3
// records log only the final line.
TEST_F(PipelineTest, ProgressEveryTwentyRecordsAndAtTheEnd) {
  struct Case {
    int records;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {45, {"done=20/45", "done=40/45", "done=45/45"}},
      {3, {"done=3/3"}},
  };
  // Shared across cases so the second case's files do not reuse the first case's paths.
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    std::vector<models::RepoISO> records;
    for (int i = 0; i < c.records; ++i) {
      records.push_back(AddRecord("p/" + std::to_string(file++) + ".iso", "hello\n"));
    }
    const std::string log = RunLogged(newMetadataPipeline(registry()), records);
    const std::vector<std::string> lines = base::testing::SplitLines(log);
    std::vector<std::string> progress;
    for (const std::string& line : lines) {
      if (Contains(line, "NormalizePipeline: progress ")) {
        // Cuts the "done=N/M" token, which ends at the next space.
        const size_t at = line.find("done=");
        progress.push_back(line.substr(at, line.find(' ', at) - at));
        EXPECT_TRUE(Contains(line, "record_failed=0 elapsed=")) << line;
      }
    }
    EXPECT_EQ(progress, c.want) << log;
    ASSERT_FALSE(lines.empty());
    // The done line must be the last line logged.
    EXPECT_TRUE(Contains(lines.back(),
                         "NormalizePipeline: done repo_id=7 total=" + std::to_string(c.records) +
                             " record_failed=0 step_failures=map[] elapsed="))
        << log;
  }
}

// Each missing file fails both backfill steps, so each step counts 2 failures while record_failed
// counts each record once: 2, not 4.
TEST_F(PipelineTest, FailuresAreCountedPerStepAndPerRecord) {
  std::vector<models::RepoISO> records = {AddRecord("missing-1.iso", nullptr),
                                          AddRecord("ok.iso", "hello\n"),
                                          AddRecord("missing-2.iso", nullptr)};
  PipelineSummary summary;
  const std::string log = RunLogged(newMetadataPipeline(registry()), records, &summary);
  EXPECT_EQ(summary.record_failed, 2);
  EXPECT_EQ(CountLines(log, "NormalizePipeline: step failed repo_id=7 step=file-size-backfill"), 2);
  EXPECT_EQ(CountLines(log, "NormalizePipeline: step failed repo_id=7 step=md5-backfill"), 2);
  EXPECT_TRUE(Contains(log, "path=\"missing-1.iso\" error=") &&
              Contains(log, "no such file or directory"))
      << log;
  EXPECT_TRUE(Contains(log,
                       "NormalizePipeline: done repo_id=7 total=3 record_failed=2 "
                       "step_failures=map[file-size-backfill:2 md5-backfill:2] elapsed="))
      << log;
  // The failures of the other records do not stop "ok.iso" from getting its digest.
  EXPECT_EQ(Stored(records[1].ID).MD5, kHelloMD5);
}

// A FIFO carrying an image's name, a directory and a link out of the root are
// refused at once instead of being read or measured.
TEST_F(PipelineTest, OnlyRegularFilesInsideTheRootAreRead) {
  // Reading a FIFO could block; the file type check refuses it before any read.
  ASSERT_EQ(::mkfifo((root_ + "/x.iso").c_str(), 0644), 0);
  fs::create_directories(root_ + "/d.iso");
  WriteFile(base_ / "outside.iso", "secret");
  // The link sits inside the root but resolves outside it, so it is caught by the resolved-root
  // check.
  fs::create_symlink(base_ / "outside.iso", fs::path(root_) / "link.iso");
  std::vector<models::RepoISO> records = {AddRecord("x.iso", nullptr), AddRecord("d.iso", nullptr),
                                          AddRecord("link.iso", nullptr)};
  PipelineSummary summary;
  const std::string log = RunLogged(newMetadataPipeline(registry()), records, &summary);
  // Each of the three records fails both steps, and none of their rows changes.
  EXPECT_EQ(summary.record_failed, 3);
  EXPECT_EQ(summary.step_failures["file-size-backfill"], 3);
  EXPECT_EQ(summary.step_failures["md5-backfill"], 3);
  EXPECT_TRUE(Contains(log, "x.iso: not a regular file")) << log;
  EXPECT_TRUE(Contains(log, "path=\"d.iso\" error=path is directory")) << log;
  EXPECT_TRUE(Contains(log, "path=\"link.iso\" error=path out of root")) << log;
  for (const auto& r : records) {
    EXPECT_EQ(Stored(r.ID).SizeBytes, -1);
    EXPECT_EQ(Stored(r.ID).MD5, "");
  }
}

// A run cut short in the middle of a batch keeps what earlier batches
// stored and nothing of the batch it was filling; the next run over the
// rows fills in the rest.
TEST_F(PipelineTest, RunCutShortMidBatchIsFinishedByTheNextRun) {
  // PipelineBatchLimits is given as {record count, age}: a batch is stored once either limit is
  // reached.
  struct Case {
    const char* name;
    PipelineBatchLimits limits;
    int64_t stop_after;
    int want_stored;  // records whose size and digest the cut-short run stored
  };
  // Batch of 4, stop after 6: the first 4 are stored, 5 and 6 are lost. Stop after 8: the second
  // batch is full but still unstored, so 4 again. Zero age: 2 of 3 are stored; the batch with the
  // last record is lost.
  const Case cases[] = {
      {"by count", {4, std::chrono::hours(1)}, 6, 4},
      {"by count, at a batch end", {4, std::chrono::hours(1)}, 8, 4},
      {"by age", {1000, std::chrono::milliseconds(0)}, 3, 2},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's rows so the counts cover these ten only.
    ASSERT_THAT(db_->Exec("DELETE FROM repoisos WHERE 1 = 1"), IsOk());
    std::vector<models::RepoISO> records;
    for (int i = 0; i < 10; ++i) {
      records.push_back(AddRecord("k/" + std::to_string(file++) + ".iso", "hello\n"));
    }
    Pipeline cut = newMetadataPipeline(registry());
    cut.setBatchLimits(c.limits);
    // Cuts the run after this many records, as an interrupted run would be.
    cut.stopAfterRecordsForTest(c.stop_after);
    const std::string log = RunLogged(cut, records);
    EXPECT_FALSE(Contains(log, "NormalizePipeline: done")) << log;

    int stored = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const models::RepoISO s = Stored(records[i].ID);
      // A row is either fully written (size 6 and digest) or untouched; a mix means a record's
      // updates were split.
      const bool has = s.MD5 == kHelloMD5 && s.SizeBytes == 6;
      const bool blank = s.MD5.empty() && s.SizeBytes == -1;
      EXPECT_TRUE(has || blank) << "row " << i << " half written";
      stored += has;
      // Stored rows must form a prefix of the list: a stored row's predecessor is stored too.
      if (i > 0 && has) {
        EXPECT_TRUE(Stored(records[i - 1].ID).MD5 == kHelloMD5) << "stored out of order at " << i;
      }
    }
    EXPECT_EQ(stored, c.want_stored);

    // The next run gets the rows as they are stored now.
    std::vector<models::RepoISO> rows;
    // Rows stored by the cut-short run need nothing more; the blank ones are filled in.
    for (const models::RepoISO& r : records) rows.push_back(Stored(r.ID));
    PipelineSummary summary;
    const std::string again = RunLogged(newMetadataPipeline(registry()), rows, &summary);
    EXPECT_EQ(summary.record_failed, 0);
    EXPECT_TRUE(Contains(again,
                         "NormalizePipeline: done repo_id=7 total=10 record_failed=0 "
                         "step_failures=map[] elapsed="))
        << again;
    for (const models::RepoISO& r : records) {
      EXPECT_EQ(Stored(r.ID).MD5, kHelloMD5);
      EXPECT_EQ(Stored(r.ID).SizeBytes, 6);
    }
  }
}

// The same records give the same rows and the same log lines whether each
// record's updates are stored at once or many records' together.
TEST_F(PipelineTest, RowsAndLinesDoNotDependOnTheBatch) {
  // Each call resets the root and the rows and builds the same 45 records with ids from 100, so
  // both runs can be compared row by row.
  auto run = [&](PipelineBatchLimits limits, std::vector<std::string>* lines) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    EXPECT_THAT(db_->Exec("DELETE FROM repoisos WHERE 1 = 1"), IsOk());
    std::vector<models::RepoISO> records;
    uint64_t id = 100;
    auto add = [&](const std::string& path, const char* content) {
      if (content != nullptr) WriteFile(fs::path(root_) / path, content);
      models::RepoISO r;
      r.ID = id++;
      r.FileName = fs::path(path).filename().string();
      r.Path = path;
      r.SizeBytes = models::UnknownRepoISOSizeBytes;
      EXPECT_THAT(db_->Insert(r), IsOk());
      records.push_back(r);
    };
    // Multiples of 9 (0, 9, 18, 27, 36) are "linux" files: 5 relocations. Multiples of 11 that are
    // not multiples of 9 (11, 22, 33, 44) have no file: 8 failures. Record 20 aims out of root: 1
    // more failure, 9 in all.
    for (int i = 0; i < 45; ++i) {
      if (i % 9 == 0)
        add("in/linux-" + std::to_string(i) + ".iso", "hello\n");
      else if (i % 11 == 0)
        add("in/missing-" + std::to_string(i) + ".iso", nullptr);
      else if (i == 20)
        add("in/escape.iso", "x");
      else
        add("in/disc-" + std::to_string(i) + ".iso", std::string(i, 'z').c_str());
    }
    Pipeline p = newDefaultPipeline(registry(), nullptr);
    p.setBatchLimits(limits);
    for (std::string line : base::testing::SplitLines(RunLogged(p, records))) {
      // The pipeline's lines (the book's load lines follow the engine
      // cache), without the time prefix and the elapsed times.
      const size_t at = line.find("NormalizePipeline:");
      if (at == std::string::npos) continue;
      line = line.substr(at);
      lines->push_back(line.substr(0, line.find(" elapsed=")));
    }
    std::vector<std::string> rows;
    // Ordered by id so both runs list the rows the same way.
    auto stored = db_->Find<models::RepoISO>("", {}, "id");
    EXPECT_THAT(stored, IsOk());
    for (const models::RepoISO& r : *stored) {
      rows.push_back(std::to_string(r.ID) + " " + r.Path + " " + r.FileName + " " +
                     std::to_string(r.IsOS) + " " + r.MD5 + " " + std::to_string(r.SizeBytes));
    }
    return rows;
  };
  std::vector<std::string> one_lines, many_lines;
  // One record per batch against all 45 records in a single batch.
  const std::vector<std::string> one = run({1, std::chrono::hours(1)}, &one_lines);
  const std::vector<std::string> many = run({500, std::chrono::hours(1)}, &many_lines);
  EXPECT_EQ(many, one);
  EXPECT_EQ(many_lines, one_lines);
  EXPECT_EQ(one.size(), 45u);
  int failed = 0, relocated = 0;
  for (const std::string& line : one_lines) {
    failed += Contains(line, "step failed");
    relocated += Contains(line, "NormalizePipeline: relocated");
  }
  EXPECT_EQ(failed, 9) << "four records without a file (size and digest), one target out of root";
  EXPECT_EQ(relocated, 5);
}

// An update refused when its batch is stored fails only its own step: the
// other records of the batch are stored, and the failure is logged and
// counted as if the record had been stored on its own.
TEST_F(PipelineTest, RefusedUpdateInABatchFailsOnlyItsStep) {
  SetAutoNormalize(false);
  std::vector<models::RepoISO> records;
  for (const char* name : {"a.iso", "bad.iso", "c.iso"})
    records.push_back(AddRecord(name, "hello\n"));
  // The trigger only refuses the digest update of the "bad.iso" row.
  ASSERT_THAT(db_->Exec("CREATE TRIGGER refuse BEFORE UPDATE OF md5 ON repoisos "
                        "WHEN NEW.path = 'bad.iso' BEGIN SELECT RAISE(ABORT, 'md5 refused'); END"),
              IsOk());
  Pipeline p = newDefaultPipeline(registry(), nullptr);
  // A limit of 100 puts all three records in one batch.
  p.setBatchLimits({100, std::chrono::hours(1)});
  PipelineSummary summary;
  const std::string log = RunLogged(p, records, &summary);

  EXPECT_EQ(summary.record_failed, 1);
  EXPECT_EQ(summary.step_failures, (std::map<std::string, int64_t>{{"md5-backfill", 1}}));
  EXPECT_TRUE(Contains(log, "NormalizePipeline: step failed repo_id=7 step=md5-backfill id=" +
                                std::to_string(records[1].ID) +
                                " path=\"bad.iso\" error=md5 refused"))
      << log;
  EXPECT_TRUE(Contains(log,
                       "NormalizePipeline: done repo_id=7 total=3 record_failed=1 "
                       "step_failures=map[md5-backfill:1] elapsed="))
      << log;
  EXPECT_EQ(Stored(records[0].ID).MD5, kHelloMD5);
  EXPECT_EQ(Stored(records[1].ID).MD5, "");
  // The size went in while the digest was refused, so the two steps' updates of one record are not
  // stored as one unit.
  EXPECT_EQ(Stored(records[1].ID).SizeBytes, 6);  // its size went in all the same
  EXPECT_EQ(Stored(records[2].ID).MD5, kHelloMD5);
}

// A step that writes through its own connection while the run is between
// steps: it would wait out the busy time-out and fail if the pipeline held
// its write transaction across the file work.
class WriterProbeStep final : public RecordStep {
 public:
  explicit WriterProbeStep(std::shared_ptr<orm::DB> other) : other_(std::move(other)) {}
  std::string Name() const override { return "writer-probe"; }
  base::Status Process(repository::Registry&, uint64_t, orm::Conn&, const std::string&,
                       models::RepoISO&) const override {
    // A no-op update through a second connection; with the busy time-out at 0 it fails at once if
    // the pipeline holds a write lock.
    return other_->Exec("UPDATE repo_info SET name = name WHERE id = 1").status();
  }

 private:
  std::shared_ptr<orm::DB> other_;
};

TEST_F(PipelineTest, OtherWritersGetInBetweenRecords) {
  auto other = orm::DB::Open((base_ / "repo.db").string());
  ASSERT_THAT(other, IsOk());
  // SQLite then returns a busy error instead of waiting for a lock.
  ASSERT_THAT((*other)->Exec("PRAGMA busy_timeout = 0"), IsOk());
  std::vector<models::RepoISO> records;
  for (int i = 0; i < 7; ++i)
    records.push_back(AddRecord("w/" + std::to_string(i) + ".iso", "hello\n"));
  // Probes follow each backfill step; a batch of 3 over 7 records means some probes run while a
  // batch is still waiting to be stored.
  Pipeline p(registry(),
             {std::make_shared<FileSizeBackfillStep>(), std::make_shared<WriterProbeStep>(*other),
              std::make_shared<MD5BackfillStep>(), std::make_shared<WriterProbeStep>(*other)},
             20);
  p.setBatchLimits({3, std::chrono::hours(1)});
  PipelineSummary summary;
  const std::string log = RunLogged(p, records, &summary);
  // No failed record means every probe got its write through.
  EXPECT_EQ(summary.record_failed, 0) << log;
  for (const models::RepoISO& r : records) EXPECT_EQ(Stored(r.ID).MD5, kHelloMD5);
}

// A step that, when its record comes, changes the metadata row through a
// connection of its own, as another writer would while the run goes on.
class MetadataWriterStep final : public RecordStep {
 public:
  MetadataWriterStep(std::shared_ptr<orm::DB> other, std::map<std::string, std::string> at_path)
      : other_(std::move(other)), at_path_(std::move(at_path)) {}
  std::string Name() const override { return "metadata-writer"; }
  base::Status Process(repository::Registry&, uint64_t, orm::Conn&, const std::string&,
                       models::RepoISO& record) const override {
    // Keyed by the record's path; being the first step, the statement runs before that record's
    // relocation.
    auto it = at_path_.find(record.Path);
    if (it == at_path_.end()) return base::Status::Ok();
    return other_->Exec(it->second).status();
  }

 private:
  std::shared_ptr<orm::DB> other_;
  std::map<std::string, std::string> at_path_;  // record path -> statement
};

TEST_F(PipelineTest, MetadataChangedDuringARunIsSeenByTheNextRecord) {
  auto other = orm::DB::Open((base_ / "repo.db").string());
  ASSERT_THAT(other, IsOk());
  // The records without a matching name write nothing, so the row read for
  // the one before is all that tells the run what the switch is.
  struct Case {
    const char* path;
    const char* change;  // run just before the record's relocation
    bool relocated;
  };
  // linux-2 sees the switch turned off and stays; linux-4 sees it on again and moves; linux-7 and
  // linux-8 are bound to "noop", which has no file here, so nothing moves; linux-9 is bound back
  // to "pipe-test" without a version and moves.
  const Case cases[] = {
      {"plain-0.iso", nullptr, false},
      {"plain-1.iso", nullptr, false},
      {"linux-2.iso", "UPDATE repo_info SET auto_normalize = 0 WHERE id = 1", false},
      {"plain-3.iso", nullptr, false},
      {"linux-4.iso", "UPDATE repo_info SET auto_normalize = 1 WHERE id = 1", true},
      {"plain-5.iso", nullptr, false},
      {"plain-6.iso", nullptr, false},
      {"linux-7.iso",
       R"(UPDATE repo_info SET flags_json = '{"rulebook_name":"noop","rulebook_version":"v1"}')"
       " WHERE id = 1",
       false},
      {"linux-8.iso", nullptr, false},
      {"linux-9.iso",
       R"(UPDATE repo_info SET flags_json = '{"rulebook_name":"pipe-test"}' WHERE id = 1)", true},
  };
  std::map<std::string, std::string> changes;
  std::vector<models::RepoISO> records;
  for (const Case& c : cases) {
    records.push_back(AddRecord(c.path, "hello\n"));
    if (c.change != nullptr) changes[c.path] = c.change;
  }
  Pipeline p(
      registry(),
      {std::make_shared<MetadataWriterStep>(*other, changes), std::make_shared<OSRelocationStep>(),
       std::make_shared<FileSizeBackfillStep>(), std::make_shared<MD5BackfillStep>()},
      20);
  // With no store during the run, the only changes come through the other connection, so the run
  // must read the metadata again for each record.
  p.setBatchLimits({1000, std::chrono::hours(1)});  // no store during the run
  PipelineSummary summary;
  const std::string log = RunLogged(p, records, &summary);
  EXPECT_EQ(summary.record_failed, 0) << log;
  for (size_t i = 0; i < records.size(); ++i) {
    const Case& c = cases[i];
    const std::string expected = c.relocated ? "OS/" + std::string(c.path) : c.path;
    const models::RepoISO s = Stored(records[i].ID);
    EXPECT_EQ(s.Path, expected) << c.path << "\n" << log;
    EXPECT_TRUE(Exists(expected)) << c.path;
    EXPECT_EQ(s.MD5, kHelloMD5) << c.path;
    EXPECT_EQ(s.SizeBytes, 6) << c.path;
  }
  // The binding is resolved for each record that reaches it: the noop book
  // (without a file here) is loaded once and cached.
  EXPECT_EQ(CountLines(log, "RuleBook: load file failed repo_id=7"), 1) << log;
}

// The handle is moved into the background run; the weak pointer shows whether the worker let go of
// it.
TEST_F(PipelineTest, BackgroundRunKeepsAndThenDropsTheHandle) {
  std::vector<models::RepoISO> records = {AddRecord("linux-bg.iso", "hello\n")};
  const std::weak_ptr<orm::DB> watch = db_;
  const uint64_t id = records[0].ID;
  const std::string path = (base_ / "repo.db").string();

  std::string log = base::testing::CaptureFd(2, [&] {
    StartAsyncPostIndexNormalization(platform_.registry(), records::IntentJournal(nullptr), 7,
                                     std::move(db_), root_, records);
    // Clearing the caller's list after the start shows the worker works on its own copy.
    records.clear();  // the worker has its own copy
    ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::minutes(1)));
  });
  // Expired after WaitIdle means no reference to the handle is left anywhere.
  EXPECT_TRUE(watch.expired()) << "the worker must close the handle after its last use";
  EXPECT_TRUE(Contains(log, "NormalizePipeline: done repo_id=7 total=1 record_failed=0")) << log;

  // db_ was moved away, so the results are read through a fresh handle.
  auto reopened = orm::DB::Open(path);
  ASSERT_THAT(reopened, IsOk());
  db_ = *reopened;
  const models::RepoISO s = Stored(id);
  EXPECT_EQ(s.Path, "OS/linux-bg.iso");
  EXPECT_EQ(s.MD5, kHelloMD5);
  EXPECT_EQ(s.SizeBytes, 6);
}

// An empty list logs a skip line for each starter, and no worker is started.
TEST_F(PipelineTest, EmptyListStartsNothing) {
  const std::string log = base::testing::CaptureFd(2, [&] {
    StartAsyncMetadataBackfill(platform_.registry(), 9, db_, root_, {});
    StartAsyncPostIndexNormalization(platform_.registry(), records::IntentJournal(nullptr), 9, db_,
                                     root_, {});
  });
  EXPECT_EQ(base::Tracker::Global().Running(), 0);
  EXPECT_EQ(CountLines(log, "NormalizePipeline: skipped repo_id=9 reason=no records"), 2) << log;
  EXPECT_FALSE(Contains(log, "NormalizePipeline: start")) << log;
}

}  // namespace
}  // namespace normalization
