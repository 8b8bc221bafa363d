/*
 * Tests the ISO name rule and the repository walk from repo_scan.h. Each walk test builds a tree
 * under a fresh temporary directory and runs collectRepoISORecords or collectRepoISOList with
 * standard error captured. It then checks the relative paths returned, their order, the fields
 * each record starts with, and the start, progress, done and failed log lines. TempDir owns the
 * directory for one test, Touch creates the files, and Paths reduces records to their paths so
 * whole lists can be compared.
 */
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
#include "base/testing/status_matchers.h"

namespace normalization {
namespace {

using base::testing::IsOk;
using ::testing::Not;

namespace fs = std::filesystem;

// Owns one uniquely named directory under the system temp directory for the life of a test, and
// removes it with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp needs the six trailing X's and replaces them in place, so the template must sit in a
    // writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "repo_scan_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Give back the rights a test took away, so everything can be removed.
    std::error_code ec;
    // skip_permission_denied and the error_code overloads keep the walk and the destructor from
    // throwing when a test has locked a directory.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // The mode is restored as each directory entry is reached, before increment descends into
      // it, so a directory a test set to mode 0 is still entered. Links are skipped so no target
      // outside the tree is changed.
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    // The iterator never yields the root itself, so its mode is restored separately.
    chmod(path_.c_str(), 0755);
    // Errors go to ec, so a failed cleanup never throws from the destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates any missing parent folders first, so tests can name nested paths such as "a/b.iso"
// directly, then writes a one-byte file.
void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

// Keeps record order, so tests can check the order of the walk as well as its content.
std::vector<std::string> Paths(const std::vector<models::RepoISO>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Path);
  return out;
}

// The extension is the text after the last dot and is compared without case. "x.tar.iso" and
// "..iso" pass, while "c.iso.part" ends in "part", "iso" has no dot at all, and "a.iso." ends in
// an empty extension.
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
    // c.iso.part, d.img and target.bin must not become records. The folder e.iso is not a record
    // either, but it is still walked.
    Touch(r + "/" + f);
  }
  ASSERT_EQ(symlink("target.bin", (r + "/f.iso").c_str()), 0);        // link to a file
  // g.iso is listed by name, but the directory behind it is not entered, and linkdir is not
  // entered either. So realdir/r.iso appears only once.
  ASSERT_EQ(symlink("realdir", (r + "/g.iso").c_str()), 0);           // link to a directory
  ASSERT_EQ(symlink("realdir", (r + "/linkdir").c_str()), 0);         // never entered
  // The dangling link and the FIFO below are expected as records too, so an entry is judged by its
  // name alone, not by what it points to or its file type.
  ASSERT_EQ(symlink("missing.bin", (r + "/broken.iso").c_str()), 0);  // dangling link
  ASSERT_EQ(mkfifo((r + "/pipe.iso").c_str(), 0644), 0);

  std::string log;
  // Preset to an error, so that if the lambda never ran the assertion would fail rather than read
  // an empty value.
  base::StatusOr<std::vector<models::RepoISO>> got = base::InternalError("not run");
  // CaptureFd returns whatever the call wrote to file descriptor 2, which is standard error.
  log = base::testing::CaptureFd(2, [&] { got = collectRepoISORecords(r); });
  ASSERT_THAT(got, IsOk()) << got.status().message();
  // The order is by bytes. '.' sorts before 'A', 'A' before 'a', and "a.iso" before "a/b.iso"
  // because '.' (0x2E) comes before '/' (0x2F).
  const std::vector<std::string> want = {
      ".hidden/h.iso", ".iso",       "A.ISO",          "a.iso",           "a/b.iso",
      "b.Iso",         "broken.iso", "deep/x/y/z.ISO", "e.iso/inner.iso", "f.iso",
      "g.iso",         "pipe.iso",   "realdir/r.iso",
  };
  EXPECT_EQ(Paths(*got), want);

  for (const models::RepoISO& rec : *got) {
    // The walk fills only Path, FileName and Tags. Every other field keeps these starting values:
    // ID 0, SizeBytes -1, empty strings and false flags.
    EXPECT_EQ(rec.ID, 0u);
    EXPECT_EQ(rec.FileName, fs::path(rec.Path).filename().string());
    EXPECT_EQ(rec.SizeBytes, -1);
    EXPECT_TRUE(rec.MD5.empty() && rec.UUID.empty() && rec.MountPath.empty());
    EXPECT_FALSE(rec.IsMissing || rec.IsOS || rec.IsEntertament || rec.IsMounted);
  }
  // Index 2 of the expected order is "A.ISO".
  EXPECT_EQ(got->at(2).Tags, "A");  // "ISO" is dropped from the tags

  // Non-directory entries: the 12 files, 4 links and the FIFO.
  EXPECT_NE(log.find("collectRepoISORecords: start root=\"" + r + "\""), std::string::npos);
  // iso_found=13 matches the 13 expected paths above.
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
  // "a-/c.iso", "a.iso", "a/b.iso" and "a0.iso" test byte order at the separator: '-' (0x2D) < '.'
  // < '/' < '0' (0x30). The name with spaces and brackets must pass through unchanged.
  for (const char* f : {"A.ISO", "a.iso", "a/b.iso", "a-/c.iso", "a0.iso", "deep/x/y/z.ISO",
                        "ubuntu 22.04 [x64].iso", "e.iso/inner.iso"}) {
    Touch(r + "/" + f);
  }
  // Together with the 8 ISO names above, this makes 258 ISO files, which crosses the progress
  // thresholds at 100 and 200 and gives the two progress lines counted at the end.
  for (int i = 0; i < 250; ++i) Touch(r + "/many/" + std::to_string(i) + ".iso");
  base::StatusOr<std::vector<models::RepoISO>> records = base::InternalError("not run");
  base::StatusOr<ScannedISOList> list = base::InternalError("not run");
  const std::string records_log =
      base::testing::CaptureFd(2, [&] { records = collectRepoISORecords(r); });
  const std::string list_log = base::testing::CaptureFd(2, [&] { list = collectRepoISOList(r); });
  ASSERT_TRUE(records.ok() && list.ok());
  ASSERT_EQ(list->Size(), records->size());
  for (size_t i = 0; i < list->Size(); ++i) {
    SCOPED_TRACE(i);
    const models::RepoISO& want = (*records)[i];
    // Record(i) builds a RepoISO by value from the compact list, so its fields are compared with
    // the eagerly built record.
    const models::RepoISO got = list->Record(i);
    EXPECT_EQ(list->Path(i), want.Path);
    EXPECT_EQ(got.Path, want.Path);
    EXPECT_EQ(got.FileName, want.FileName);
    EXPECT_EQ(got.Tags, want.Tags);
    EXPECT_EQ(got.SizeBytes, want.SizeBytes);
    EXPECT_EQ(got.ID, 0u);
    if (i > 0) {
      // Strictly increasing paths mean the list is sorted and holds no duplicates.
      EXPECT_LT(list->Path(i - 1), list->Path(i));
    }
  }
  // The log lines differ only in their times.
  auto strip = [](const std::string& log) {
    std::vector<std::string> out;
    for (std::string line : base::testing::SplitLines(log)) {
      // Drops whatever the log writer puts in front of the tag, so only the message text is
      // compared.
      line = line.substr(line.find("collectRepoISORecords:"));
      // Cuts at " elapsed=", so differing times do not count. A line without that marker is kept
      // whole.
      out.push_back(line.substr(0, line.find(" elapsed=")));
    }
    return out;
  };
  // Both walks log under the collectRepoISORecords name.
  EXPECT_EQ(strip(list_log), strip(records_log));
  EXPECT_EQ(strip(list_log).size(), 4u) << list_log;  // start, two progress lines, done
}

// The root link is followed, but real/out, a link inside the tree, is not entered, so
// other/three.iso is never found. Paths are relative to the link as given.
TEST(CollectRepoISORecordsTest, FollowsALinkedRootButNoLinkBelowIt) {
  TempDir tmp;
  Touch(tmp.path() + "/real/one.iso");
  Touch(tmp.path() + "/real/sub/two.iso");
  Touch(tmp.path() + "/other/three.iso");
  ASSERT_EQ(symlink("real", (tmp.path() + "/root").c_str()), 0);
  ASSERT_EQ(symlink("../other", (tmp.path() + "/real/out").c_str()), 0);

  auto got = collectRepoISORecords(tmp.path() + "/root");
  ASSERT_THAT(got, IsOk()) << got.status().message();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"one.iso", "sub/two.iso"}));
}

// A tree with no ISO files is a success with no records, not an error.
TEST(CollectRepoISORecordsTest, EmptyTreeGivesNoRecords) {
  TempDir tmp;
  Touch(tmp.path() + "/readme.txt");
  auto got = collectRepoISORecords(tmp.path());
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->empty());
}

TEST(CollectRepoISORecordsTest, FailuresStopTheWalk) {
  TempDir tmp;
  auto missing = collectRepoISORecords(tmp.path() + "/nope");
  ASSERT_THAT(missing, Not(IsOk()));
  // Messages take the form "open <path>: <reason>".
  EXPECT_EQ(missing.status().message(), "open " + tmp.path() + "/nope: no such file or directory");

  Touch(tmp.path() + "/file.iso");
  // A root that is a file rather than a directory is an error as well.
  auto not_dir = collectRepoISORecords(tmp.path() + "/file.iso");
  EXPECT_THAT(not_dir, Not(IsOk()));

  Touch(tmp.path() + "/r/a.iso");
  Touch(tmp.path() + "/r/locked/b.iso");
  ASSERT_EQ(chmod((tmp.path() + "/r/locked").c_str(), 0), 0);
  std::string log;
  base::StatusOr<std::vector<models::RepoISO>> got = base::InternalError("not run");
  {
    base::testing::PermissionBitsBind bits;  // the mode refuses root too
    ASSERT_TRUE(bits.ok()) << bits.error();
    // a.iso is visited before the folder "locked" because 'a' sorts before 'l'.
    log = base::testing::CaptureFd(2, [&] { got = collectRepoISORecords(tmp.path() + "/r"); });
  }
  // One unreadable folder fails the whole walk: a status comes back, not the records found so far.
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_EQ(got.status().message(), "open " + tmp.path() + "/r/locked: permission denied");
  // The failed line carries the counts reached before the error: one file visited and one ISO
  // found.
  EXPECT_NE(log.find("collectRepoISORecords: failed root=\"" + tmp.path() +
                     "/r\" visited_files=1 iso_found=1 elapsed="),
            std::string::npos)
      << log;
}

TEST(CollectRepoISORecordsTest, ProgressLineEveryHundredISOFiles) {
  TempDir tmp;
  for (int i = 0; i < 250; ++i) {
    char name[32];
    // Zero-padding makes byte order equal numeric order. Without it, "f10.iso" would sort before
    // "f2.iso" and the last_iso names would differ.
    snprintf(name, sizeof(name), "/f%03d.iso", i);
    Touch(tmp.path() + name);
  }
  std::string log;
  base::StatusOr<std::vector<models::RepoISO>> got = base::InternalError("not run");
  log = base::testing::CaptureFd(2, [&] { got = collectRepoISORecords(tmp.path()); });
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 250u);
  std::vector<std::string> progress;
  for (const std::string& line : base::testing::SplitLines(log)) {
    if (line.find("collectRepoISORecords: progress") != std::string::npos) progress.push_back(line);
  }
  // Exactly two lines are expected, at 100 and 200 ISO files. 250 never reaches 300.
  ASSERT_EQ(progress.size(), 2u) << log;
  EXPECT_NE(progress[0].find("visited_files=100 iso_found=100 last_iso=\"f099.iso\" elapsed="),
            std::string::npos)
      << progress[0];
  EXPECT_NE(progress[1].find("visited_files=200 iso_found=200 last_iso=\"f199.iso\""),
            std::string::npos)
      << progress[1];
}

}  // namespace
}  // namespace normalization
