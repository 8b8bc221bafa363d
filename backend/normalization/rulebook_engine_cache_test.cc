/*
 * Exercises the engine cache against ProviderTest's temporary rule book directory. It covers one
 * shared engine per book until invalidation, a cached noop engine for a missing file, fallbacks
 * for unbuildable books and rejected specs, and the two shipped books. Output on stderr (fd 2) is
 * captured to count log lines and match their endings. The global load status is read after each
 * load to check what was recorded.
 */
#include "normalization/rulebook_engine_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "normalization/rulebook/loader.h"
#include "normalization/rulebook_status.h"
#include "normalization/testing/rulebook_dir.h"

namespace normalization {
namespace {

using base::testing::IsOk;
using testing::kBookB;
using testing::ProviderTest;

using testing::ShippedRulesDir;

// Two repositories asking for one book share a single engine, and only the first caller, repo id
// 1, causes a load line.
TEST_F(ProviderTest, CacheHandsOutOneEngineUntilInvalidated) {
  WriteFile(rules_ / "a.v1.json", kBookB);
  std::shared_ptr<const rulebook::Engine> first;
  const std::string log = base::testing::CaptureFd(2, [&] {
    first = getRuleEngineForBook(1, "a", "v1");
    EXPECT_EQ(getRuleEngineForBook(2, "a", "v1"), first);  // shared across repositories
  });
  const auto lines = base::testing::SplitLines(log);
  // Exactly one line: the second call is a cache hit, and hits write nothing.
  ASSERT_EQ(lines.size(), 1u) << log;
  // kBookB is written as a.v1.json but declares name b and version v9, so the log shows the book's
  // own name and version, not the file name's.
  EXPECT_TRUE(lines[0].ends_with("RuleBook: loaded file repo_id=1 path=\"" +
                                 (rules_ / "a.v1.json").string() + "\" name=b version=v9 rules=1"))
      << lines[0];

  // The status is global and here holds this load, including a non-zero UpdatedAt.
  const RuleBookLoadStatus status = GetDefaultRuleBookLoadStatus();
  EXPECT_EQ(status.Source, "file");
  EXPECT_EQ(status.FilePath, (rules_ / "a.v1.json").string());
  EXPECT_FALSE(status.UsingFallback);
  EXPECT_EQ(status.LastError, "");
  EXPECT_EQ(status.BookName, "b");
  EXPECT_EQ(status.BookVersion, "v9");
  EXPECT_EQ(status.RuleCount, 1);
  EXPECT_FALSE(status.UpdatedAt.IsZero());

  // A worker holding the engine keeps using it while the cache is emptied
  // and the book is reloaded from a changed file.
  std::shared_ptr<const rulebook::Engine> held = first;
  // After this reset and the invalidation below, held and the worker's captured copy are the only
  // owners of the old engine.
  first.reset();
  InvalidateRuleBookEngineCache();
  // The rewritten book has no rules and a new name, so a reload is told apart from the old engine
  // by its name.
  WriteFile(rules_ / "a.v1.json", R"({"name":"b2","version":"v1"})");
  // Evaluations on the old engine run while the main thread reloads the book. Each one must still
  // match rule r1, because the captured shared_ptr keeps the const engine alive.
  std::thread worker([held] {
    for (int i = 0; i < 1000; ++i) {
      auto r = held->Evaluate(rulebook::EvalInput{"foo.iso", false, false});
      ASSERT_THAT(r, IsOk());
      ASSERT_EQ(r->RuleID, "r1");
    }
  });
  std::shared_ptr<const rulebook::Engine> reloaded;
  // The reload's log line is captured and discarded, not checked.
  base::testing::CaptureFd(2, [&] { reloaded = getRuleEngineForBook(3, "a", "v1"); });
  worker.join();
  // A different pointer shows the cache was emptied, and the held engine still reports its
  // original name.
  EXPECT_NE(reloaded, held);
  EXPECT_EQ(reloaded->name(), "b2");
  EXPECT_EQ(held->name(), "b");
}

// A missing file does not fail the caller: the noop engine is returned, cached under noop@v1 and
// logged once, by repo 7 only.
TEST_F(ProviderTest, MissingBookCachesTheNoopEngineWithOneLogLine) {
  const std::string path = (rules_ / "noop.v1.json").string();
  std::shared_ptr<const rulebook::Engine> engine;
  const std::string log = base::testing::CaptureFd(2, [&] {
    engine = getRuleEngineForBook(7, "noop", "v1");
    EXPECT_EQ(getRuleEngineForBook(8, "noop", "v1"), engine);
  });
  const auto lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  // The exact message the loader gives for a missing file: the path quoted, then the open error.
  const std::string error =
      "read rule book file \"" + path + "\": open " + path + ": no such file or directory";
  EXPECT_TRUE(lines[0].ends_with("RuleBook: load file failed repo_id=7 path=\"" + path +
                                 "\" error=" + error + " fallback=embedded"))
      << lines[0];
  EXPECT_EQ(engine->name(), "noop");
  EXPECT_TRUE(engine->rules().empty());

  // FilePath keeps the path that was tried even though the engine served is the embedded fallback.
  const RuleBookLoadStatus status = GetDefaultRuleBookLoadStatus();
  EXPECT_EQ(status.Source, "embedded");
  EXPECT_EQ(status.FilePath, path);
  EXPECT_TRUE(status.UsingFallback);
  EXPECT_EQ(status.LastError, error);
  EXPECT_EQ(status.BookName, "noop");
  EXPECT_EQ(status.BookVersion, "v1");
  EXPECT_EQ(status.RuleCount, 0);

  // The file appears later: the cached fallback serves until invalidation.
  WriteFile(rules_ / "noop.v1.json", R"({"name":"noop","version":"v1"})");
  // Still the cached fallback: a hit never looks at the file again.
  EXPECT_EQ(getRuleEngineForBook(9, "noop", "v1"), engine);
  InvalidateRuleBookEngineCache();
  // Invalidation forces a reload, which now finds the file, builds a new engine and sets the
  // status source back to "file".
  base::testing::CaptureFd(2, [&] { EXPECT_NE(getRuleEngineForBook(9, "noop", "v1"), engine); });
  EXPECT_EQ(GetDefaultRuleBookLoadStatus().Source, "file");
}

// loadRuleEngineByBookSpec is called directly, so neither case reads or fills the cache.
TEST_F(ProviderTest, UnbuildableAndInvalidSpecsFallBack) {
  WriteFile(rules_ / "blank.v1.json", R"({"name":"  ","version":"v1"})");
  const std::string log = base::testing::CaptureFd(
      2, [&] { EXPECT_EQ(loadRuleEngineByBookSpec(4, "blank", "v1")->name(), "noop"); });
  // A blank name inside the file decodes but fails engine construction, so the line says "build
  // engine failed" and still names the file.
  EXPECT_NE(log.find("RuleBook: build engine failed repo_id=4 path=\"" +
                     (rules_ / "blank.v1.json").string() +
                     "\" error=rule book name required fallback=embedded"),
            std::string::npos)
      << log;
  EXPECT_EQ(GetDefaultRuleBookLoadStatus().LastError, "rule book name required");

  const std::string log2 = base::testing::CaptureFd(
      2, [&] { EXPECT_EQ(loadRuleEngineByBookSpec(5, "Bad_Name", "v1")->name(), "noop"); });
  // An underscore fails the name check before any path is built, so the log's path field is empty.
  EXPECT_NE(log2.find("RuleBook: load file failed repo_id=5 path=\"\" "
                      "error=invalid rulebook_name fallback=embedded"),
            std::string::npos)
      << log2;
  EXPECT_EQ(GetDefaultRuleBookLoadStatus().FilePath, "");
}

// ---- the shipped books ----

TEST(ShippedBooksTest, LoadAndValidate) {
  // Each shipped file must load straight from the source tree and build an engine, whatever the
  // search path is set to.
  for (const char* file : {"default-os-relocation.v1.json", "noop.v1.json"}) {
    auto book = rulebook::LoadRuleBookFromFile((ShippedRulesDir() / file).string());
    ASSERT_THAT(book, IsOk()) << book.status().message();
    EXPECT_THAT(rulebook::NewEngine(*book), IsOk());
  }
}

TEST(ShippedBooksTest, DefaultEngineClassifiesCommonImages) {
  // Returns the static loaded on the first call; the name check confirms it is the shipped default
  // book and not the noop fallback.
  const auto& engine = DefaultOSRelocationRuleEngine();
  ASSERT_EQ(engine->name(), "default-os-relocation");
  EXPECT_EQ(testing::StatusAfterStartUp().Source, "file");
  struct Case {
    const char* file;
    const char* type;
    const char* dir;
  } cases[] = {
      {"Win11_23H2_English_x64.iso", "windows", "OS/Windows"},
      {"zh-cn_windows_server_2022_x64_dvd.iso", "windows", "OS/Windows"},
      {"ubuntu-24.04-desktop-amd64.iso", "ubuntu", "OS/Linux/Ubuntu"},
      {"kubuntu-22.04.iso", "ubuntu", "OS/Linux/Ubuntu"},
      {"debian-12.5.0-amd64-netinst.iso", "debian", "OS/Linux/Debian"},
      {"kali-linux-2024.1-installer-amd64.iso", "kali", "OS/Linux/Kali"},
      {"linuxmint-21.3-cinnamon-64bit.iso", "mint", "OS/Linux/Mint"},
      {"CentOS-7-x86_64-DVD-2009.iso", "centos", "OS/Linux/CentOS"},
      {"Rocky-9.3-x86_64-minimal.iso", "rocky", "OS/Linux/Rocky"},
      {"AlmaLinux-9.3-x86_64-dvd.iso", "almalinux", "OS/Linux/AlmaLinux"},
      {"rhel-9.3-x86_64-dvd.iso", "rhel", "OS/Linux/RHEL"},
      {"Fedora-Workstation-Live-x86_64-39-1.5.iso", "fedora", "OS/Linux/Fedora"},
      {"openSUSE-Leap-15.5-DVD-x86_64.iso", "opensuse", "OS/Linux/openSUSE"},
      {"archlinux-2024.01.01-x86_64.iso", "arch", "OS/Linux/Arch"},
      {"FreeBSD-14.0-RELEASE-amd64-disc1.iso", "freebsd", "OS/BSD/FreeBSD"},
      {"deepin-desktop-community-23-amd64.iso", "deepin", "OS/Linux/Deepin"},
      {"uos-desktop-20-professional-amd64.iso", "uos", "OS/Linux/UOS"},
      {"Kylin-Desktop-V10-SP1-x86_64.iso", "kylin", "OS/Linux/Kylin"},
  };
  // Every listed image name must match, carry its expected rule type and target directory, and be
  // inferred as an OS.
  for (const Case& c : cases) {
    auto r = engine->Evaluate(rulebook::EvalInput{c.file, false, false});
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->Matched) << c.file;
    EXPECT_EQ(r->RuleType, c.type) << c.file;
    EXPECT_EQ(r->TargetDir, c.dir) << c.file;
    EXPECT_TRUE(r->InferIsOS) << c.file;
  }
  // A name with no OS marker matches no rule.
  EXPECT_FALSE(engine->Evaluate(rulebook::EvalInput{"holiday-video.iso", false, false})->Matched);
  // An image flagged as entertainment is not classified as an OS.
  EXPECT_FALSE(engine->Evaluate(rulebook::EvalInput{"ubuntu.iso", false, true})->Matched);
}

}  // namespace
}  // namespace normalization
