#include "normalization/repo_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/permission_bits.h"
#include "orm/db.h"

namespace normalization {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "repo_scan_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Give back the rights a test took away, so everything can be removed.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    chmod(path_.c_str(), 0755);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

std::vector<std::string> Paths(const std::vector<models::RepoISO>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Path);
  return out;
}

TEST(IsISOFileNameTest, LastDotRuleInAnyCase) {
  struct Case {
    const char* name;
    bool iso;
  } cases[] = {
      {"a.iso", true},     {"A.ISO", true},       {"b.Iso", true},  {".iso", true},
      {"x.tar.iso", true}, {"c.iso.part", false}, {"d.img", false}, {"iso", false},
      {"noext", false},    {"a.isox", false},     {"a.is", false},  {"..iso", true},
      {"", false},         {"a.iso.", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isISOFileName(c.name), c.iso) << c.name;
  }
}

// The tree of the scan table: which entries become records, and in which order.
TEST(CollectRepoISORecordsTest, FindsISOFilesInPathOrder) {
  TempDir tmp;
  const std::string r = tmp.path() + "/root";
  for (const char* f :
       {"A.ISO", "b.Iso", ".iso", "c.iso.part", "d.img", "e.iso/inner.iso", "a.iso", "a/b.iso",
        ".hidden/h.iso", "realdir/r.iso", "target.bin", "deep/x/y/z.ISO"}) {
    Touch(r + "/" + f);
  }
  ASSERT_EQ(symlink("target.bin", (r + "/f.iso").c_str()), 0);        // link to a file
  ASSERT_EQ(symlink("realdir", (r + "/g.iso").c_str()), 0);           // link to a directory
  ASSERT_EQ(symlink("realdir", (r + "/linkdir").c_str()), 0);         // never entered
  ASSERT_EQ(symlink("missing.bin", (r + "/broken.iso").c_str()), 0);  // dangling link
  ASSERT_EQ(mkfifo((r + "/pipe.iso").c_str(), 0644), 0);

  std::string log;
  base::StatusOr<std::vector<models::RepoISO>> got = base::InternalError("not run");
  log = base::testing::CaptureFd(2, [&] { got = collectRepoISORecords(r); });
  ASSERT_TRUE(got.ok()) << got.status().message();
  const std::vector<std::string> want = {
      ".hidden/h.iso", ".iso",       "A.ISO",          "a.iso",           "a/b.iso",
      "b.Iso",         "broken.iso", "deep/x/y/z.ISO", "e.iso/inner.iso", "f.iso",
      "g.iso",         "pipe.iso",   "realdir/r.iso",
  };
  EXPECT_EQ(Paths(*got), want);

  for (const models::RepoISO& rec : *got) {
    EXPECT_EQ(rec.ID, 0u);
    EXPECT_EQ(rec.FileName, fs::path(rec.Path).filename().string());
    EXPECT_EQ(rec.SizeBytes, -1);
    EXPECT_TRUE(rec.MD5.empty() && rec.UUID.empty() && rec.MountPath.empty());
    EXPECT_FALSE(rec.IsMissing || rec.IsOS || rec.IsEntertament || rec.IsMounted);
  }
  EXPECT_EQ(got->at(2).Tags, "A");  // "ISO" is dropped from the tags

  // Non-directory entries: the 12 files, 4 links and the FIFO.
  EXPECT_NE(log.find("collectRepoISORecords: start root=\"" + r + "\""), std::string::npos);
  EXPECT_NE(log.find("collectRepoISORecords: done root=\"" + r +
                     "\" visited_files=17 iso_found=13 elapsed="),
            std::string::npos)
      << log;
}

// The compact list of the same scan: the same paths in the same order, the
// same records built from them, and the same log lines.
TEST(CollectRepoISORecordsTest, CompactListMatchesTheRecords) {
  TempDir tmp;
  const std::string r = tmp.path() + "/root";
  for (const char* f : {"A.ISO", "a.iso", "a/b.iso", "a-/c.iso", "a0.iso", "deep/x/y/z.ISO",
                        "ubuntu 22.04 [x64].iso", "e.iso/inner.iso"}) {
    Touch(r + "/" + f);
  }
  for (int i = 0; i < 250; ++i) Touch(r + "/many/" + std::to_string(i) + ".iso");
  base::StatusOr<std::vector<models::RepoISO>> records = base::InternalError("not run");
  base::StatusOr<ScannedISOList> list = base::InternalError("not run");
  const std::string records_log =
      base::testing::CaptureFd(2, [&] { records = collectRepoISORecords(r); });
  const std::string list_log = base::testing::CaptureFd(2, [&] { list = collectRepoISOList(r); });
  ASSERT_TRUE(records.ok() && list.ok());
  ASSERT_EQ(list->size(), records->size());
  for (size_t i = 0; i < list->size(); ++i) {
    SCOPED_TRACE(i);
    const models::RepoISO& want = (*records)[i];
    const models::RepoISO got = list->record(i);
    EXPECT_EQ(list->path(i), want.Path);
    EXPECT_EQ(got.Path, want.Path);
    EXPECT_EQ(got.FileName, want.FileName);
    EXPECT_EQ(got.Tags, want.Tags);
    EXPECT_EQ(got.SizeBytes, want.SizeBytes);
    EXPECT_EQ(got.ID, 0u);
    if (i > 0) {
      EXPECT_LT(list->path(i - 1), list->path(i));
    }
  }
  // The log lines differ only in their times.
  auto strip = [](const std::string& log) {
    std::vector<std::string> out;
    for (std::string line : base::testing::SplitLines(log)) {
      line = line.substr(line.find("collectRepoISORecords:"));
      out.push_back(line.substr(0, line.find(" elapsed=")));
    }
    return out;
  };
  EXPECT_EQ(strip(list_log), strip(records_log));
  EXPECT_EQ(strip(list_log).size(), 4u) << list_log;  // start, two progress lines, done
}

// Open descriptors of this process on unlinked files below /tmp.
int OpenDeletedTempFiles() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    n += !ec && target.rfind("/tmp/", 0) == 0 && target.find("(deleted)") != std::string::npos;
  }
  return n;
}

// Paths that share much, little or nothing with the one before them, over
// many blocks of the list, come back byte for byte, in and out of order.
TEST(ScannedISOListTest, KeepsEveryPathAcrossBlocks) {
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; ++i) {
    const std::string n = std::to_string(i);
    // A scrambled start keeps neighbours from sharing much, so the list
    // fills several blocks.
    const std::string scrambled = std::to_string((uint64_t{2654435761} * i) % 1000003);
    paths.push_back("dir" + std::to_string(i / 700) + "/" + scrambled +
                    std::string(40 + i % 50, 'x') + n + ".iso");
    if (i % 997 == 0) paths.push_back(n + std::string(300, 'y') + ".iso");  // shares nothing
  }
  paths.push_back("");
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  struct Case {
    const char* name;
    bool shuffled;
    size_t memory_blocks;  // the rest go to the temporary file
  };
  for (const Case& c : {Case{"in order, in memory", false, 1000}, Case{"reversed", true, 1000},
                        Case{"in order, through the file", false, 1},
                        Case{"reversed, all but the last block in the file", true, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> in = paths;
    if (c.shuffled) std::reverse(in.begin(), in.end());
    const int before = OpenDeletedTempFiles();
    ScannedISOList list(c.memory_blocks);
    for (const std::string& p : in) list.append(p);
    list.sortByPath();
    ScannedISOList moved = std::move(list);
    ASSERT_EQ(moved.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(moved.path(i), paths[i]) << i;
    // Out of order too: every block read back again and again.
    for (size_t i = paths.size(); i-- > 0;) ASSERT_EQ(moved.path(i), paths[i]) << i;
    EXPECT_EQ(moved.id(0), 0u);
    moved.setIds(100, {});
    EXPECT_EQ(moved.id(paths.size() - 1), 100 + paths.size() - 1);
    EXPECT_EQ(OpenDeletedTempFiles() > before, c.memory_blocks < 2)
        << "the blocks past the first must be in a temporary file";
  }
}

TEST(CollectRepoISORecordsTest, FollowsALinkedRootButNoLinkBelowIt) {
  TempDir tmp;
  Touch(tmp.path() + "/real/one.iso");
  Touch(tmp.path() + "/real/sub/two.iso");
  Touch(tmp.path() + "/other/three.iso");
  ASSERT_EQ(symlink("real", (tmp.path() + "/root").c_str()), 0);
  ASSERT_EQ(symlink("../other", (tmp.path() + "/real/out").c_str()), 0);

  auto got = collectRepoISORecords(tmp.path() + "/root");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"one.iso", "sub/two.iso"}));
}

TEST(CollectRepoISORecordsTest, EmptyTreeGivesNoRecords) {
  TempDir tmp;
  Touch(tmp.path() + "/readme.txt");
  auto got = collectRepoISORecords(tmp.path());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(CollectRepoISORecordsTest, FailuresStopTheWalk) {
  TempDir tmp;
  auto missing = collectRepoISORecords(tmp.path() + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open " + tmp.path() + "/nope: no such file or directory");

  Touch(tmp.path() + "/file.iso");
  auto not_dir = collectRepoISORecords(tmp.path() + "/file.iso");
  EXPECT_FALSE(not_dir.ok());

  Touch(tmp.path() + "/r/a.iso");
  Touch(tmp.path() + "/r/locked/b.iso");
  ASSERT_EQ(chmod((tmp.path() + "/r/locked").c_str(), 0), 0);
  std::string log;
  base::StatusOr<std::vector<models::RepoISO>> got = base::InternalError("not run");
  {
    base::testing::PermissionBitsBind bits;  // the mode refuses root too
    ASSERT_TRUE(bits.ok()) << bits.error();
    log = base::testing::CaptureFd(2, [&] { got = collectRepoISORecords(tmp.path() + "/r"); });
  }
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "open " + tmp.path() + "/r/locked: permission denied");
  EXPECT_NE(log.find("collectRepoISORecords: failed root=\"" + tmp.path() +
                     "/r\" visited_files=1 iso_found=1 elapsed="),
            std::string::npos)
      << log;
}

TEST(CollectRepoISORecordsTest, ProgressLineEveryHundredISOFiles) {
  TempDir tmp;
  for (int i = 0; i < 250; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "/f%03d.iso", i);
    Touch(tmp.path() + name);
  }
  std::string log;
  base::StatusOr<std::vector<models::RepoISO>> got = base::InternalError("not run");
  log = base::testing::CaptureFd(2, [&] { got = collectRepoISORecords(tmp.path()); });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 250u);
  std::vector<std::string> progress;
  for (const std::string& line : base::testing::SplitLines(log)) {
    if (line.find("collectRepoISORecords: progress") != std::string::npos) progress.push_back(line);
  }
  ASSERT_EQ(progress.size(), 2u) << log;
  EXPECT_NE(progress[0].find("visited_files=100 iso_found=100 last_iso=\"f099.iso\" elapsed="),
            std::string::npos)
      << progress[0];
  EXPECT_NE(progress[1].find("visited_files=200 iso_found=200 last_iso=\"f199.iso\""),
            std::string::npos)
      << progress[1];
}

// ---- rebuild ----

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = orm::DB::Open(tmp_.path() + "/repo.db");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    ASSERT_TRUE(db_->AutoMigrate<models::RepoISO>().ok());
  }

  static std::vector<models::RepoISO> Records(int n, const std::string& prefix) {
    std::vector<models::RepoISO> out(n);
    for (int i = 0; i < n; ++i) {
      char name[32];
      snprintf(name, sizeof(name), "%06d.iso", i);
      out[i].FileName = name;
      out[i].Path = prefix + name;
      out[i].SizeBytes = -1;
    }
    return out;
  }

  TempDir tmp_;
  std::shared_ptr<orm::DB> db_;
};

// 40,000 records take 440,000 bound values: far over what one statement may carry.
TEST_F(RebuildTest, ReplacesTheCatalogueBeyondTheBoundValueLimit) {
  std::vector<models::RepoISO> old = Records(3, "old/");
  old[1].MD5 = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(db_->InsertBatch(old).ok());

  std::vector<models::RepoISO> records = Records(40000, "new/");
  std::string log;
  base::Status st;
  log = base::testing::CaptureFd(2, [&] { st = rebuildRepoISOIndex(db_, records); });
  ASSERT_TRUE(st.ok()) << st.message();

  auto rows = db_->Find<models::RepoISO>("", {}, "id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 40000u);
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].ID, (*rows)[i].ID) << i;
    ASSERT_EQ(records[i].Path, (*rows)[i].Path) << i;
  }
  // Ids continue after the deleted rows and increase along the list.
  EXPECT_GT(records.front().ID, old.back().ID);
  EXPECT_EQ(records.back().ID, records.front().ID + 39999);

  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_NE(lines[0].find("rebuildRepoISOIndex: begin records=40000"), std::string::npos);
  EXPECT_NE(lines[1].find("rebuildRepoISOIndex: cleared old rows=3"), std::string::npos);
  EXPECT_NE(lines[2].find("rebuildRepoISOIndex: inserted rows=40000"), std::string::npos);
  EXPECT_NE(lines[3].find("rebuildRepoISOIndex: committed records=40000 elapsed="),
            std::string::npos);
}

// The compact list is stored in chunks, all in the one transaction: the rows
// and log lines are those of the list of records, the ids a range.
TEST_F(RebuildTest, CompactListIsStoredLikeTheRecords) {
  std::vector<models::RepoISO> old = Records(3, "old/");
  ASSERT_TRUE(db_->InsertBatch(old).ok());
  ScannedISOList list;
  const std::vector<models::RepoISO> want = Records(10001, "new/");
  for (const models::RepoISO& r : want) list.append(r.Path);
  std::string log;
  base::Status st;
  log = base::testing::CaptureFd(2, [&] { st = rebuildRepoISOIndex(db_, list); });
  ASSERT_TRUE(st.ok()) << st.message();

  auto rows = db_->Find<models::RepoISO>("", {}, "id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(list.id(i), (*rows)[i].ID) << i;
    ASSERT_EQ(list.record(i).ID, (*rows)[i].ID) << i;
    ASSERT_EQ((*rows)[i].Path, want[i].Path) << i;
    ASSERT_EQ((*rows)[i].FileName, want[i].FileName) << i;
    ASSERT_EQ((*rows)[i].SizeBytes, -1) << i;
  }
  EXPECT_GT(list.id(0), old.back().ID);

  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 4u) << log;
  EXPECT_NE(lines[0].find("rebuildRepoISOIndex: begin records=10001"), std::string::npos);
  EXPECT_NE(lines[1].find("rebuildRepoISOIndex: cleared old rows=3"), std::string::npos);
  EXPECT_NE(lines[2].find("rebuildRepoISOIndex: inserted rows=10001"), std::string::npos);
  EXPECT_NE(lines[3].find("rebuildRepoISOIndex: committed records=10001 elapsed="),
            std::string::npos);
}

// An insert refused in a late chunk leaves every old row and the list
// without ids.
TEST_F(RebuildTest, AFailedChunkOfTheCompactListChangesNothing) {
  std::vector<models::RepoISO> old = Records(5, "old/");
  ASSERT_TRUE(db_->InsertBatch(old).ok());
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON repoisos "
                        "WHEN NEW.path = 'new/009000.iso' BEGIN SELECT RAISE(ABORT, 'no'); END")
                  .ok());
  ScannedISOList list;
  for (const models::RepoISO& r : Records(10000, "new/")) list.append(r.Path);
  base::Status st;
  base::testing::CaptureFd(2, [&] { st = rebuildRepoISOIndex(db_, list); });
  ASSERT_FALSE(st.ok());
  auto rows = db_->Find<models::RepoISO>("", {}, "id");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(Paths(*rows), Paths(old));
  EXPECT_EQ(list.id(0), 0u);
  EXPECT_EQ(list.id(9999), 0u);
}

TEST_F(RebuildTest, EmptyListEmptiesTheCatalogue) {
  std::vector<models::RepoISO> old = Records(2, "");
  ASSERT_TRUE(db_->InsertBatch(old).ok());
  std::vector<models::RepoISO> none;
  std::string log =
      base::testing::CaptureFd(2, [&] { ASSERT_TRUE(rebuildRepoISOIndex(db_, none).ok()); });
  EXPECT_EQ(*db_->Count<models::RepoISO>(), 0);
  EXPECT_EQ(log.find("inserted rows"), std::string::npos) << log;
}

// A failure late in the insert (a key taken twice, well past the first
// statement) leaves every old row in place and the records without ids.
TEST_F(RebuildTest, AFailedInsertChangesNothing) {
  std::vector<models::RepoISO> old = Records(5, "old/");
  ASSERT_TRUE(db_->InsertBatch(old).ok());

  std::vector<models::RepoISO> records = Records(6000, "new/");
  records[5998].ID = 1000000;
  records[5999].ID = 1000000;
  base::Status st;
  base::testing::CaptureFd(2, [&] { st = rebuildRepoISOIndex(db_, records); });
  ASSERT_FALSE(st.ok());

  auto rows = db_->Find<models::RepoISO>("", {}, "id");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(Paths(*rows), Paths(old));
  EXPECT_EQ(records[0].ID, 0u);
}

}  // namespace
}  // namespace normalization
