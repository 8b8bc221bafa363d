// A file whose name is as long as the file system allows (255 bytes) is
// added by copy and moved across file systems like any other: the hidden
// temporary that each copy is written to must fit as a name too.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "harness/kill_checks.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

TEST(LongNameBlackboxTest, NameOfNameMaxBytesIsAddedAndMovedAcrossFileSystems) {
  // The target file system is a tmpfs in a mount namespace of this test's
  // own (the service inherits it), so nothing outlives the test.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  const std::string fast = svc.HomeRoot() + "/fast";
  testing_harness::MakeDirs(fast);
  ASSERT_EQ(::mount("tmpfs", fast.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0)
      << std::strerror(errno);

  // 255 bytes, multi-byte characters included.
  std::string name = "\xe9\x95\xbf-";
  name += std::string(NAME_MAX - name.size() - 4, 'n') + ".iso";
  ASSERT_EQ(name.size(), static_cast<size_t>(NAME_MAX));
  const std::string source = svc.HomeRoot() + "/src/" + name;
  testing_harness::WritePatternFile(source, 3u << 20, 5);
  const std::string md5 = testing_harness::MD5OfFile(source);

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  const uint64_t home = testing_harness::CreateInternalRepo(svc, "r", "r");
  const uint64_t away = testing_harness::CreateInternalRepo(svc, "fast", "fast");
  ASSERT_TRUE(home && away);

  // Added by copy: the source lies outside the repository's root.
  auto added =
      svc.Client()->Post("/repos/" + std::to_string(home) + "/repoisos",
                         nlohmann::json({{"path", "src/" + name}}).dump(), "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 201) << added->body;
  const nlohmann::json record = nlohmann::json::parse(added->body)["repo_iso"];
  EXPECT_EQ(record.value("path", ""), "manual_added/" + name);
  EXPECT_EQ(testing_harness::MD5OfFile(svc.HomeRoot() + "/r/manual_added/" + name), md5);
  EXPECT_EQ(testing_harness::MD5OfFile(source), md5);

  // Moved to the other file system: copied through a temporary, then placed.
  auto moved =
      svc.Client()->Post("/repos/" + std::to_string(home) + "/repoisos/" +
                             std::to_string(record.value("id", uint64_t{0})) + "/move",
                         nlohmann::json({{"target_repo_id", away}}).dump(), "application/json");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->status, 200) << moved->body;
  EXPECT_EQ(testing_harness::MD5OfFile(fast + "/manual_added/" + name), md5);
  EXPECT_FALSE(testing_harness::Exists(svc.HomeRoot() + "/r/manual_added/" + name));
  for (const auto& [path, size] : testing_harness::ListISOFiles(fast, true)) {
    EXPECT_EQ(path.find(".partial-"), std::string::npos) << "temporary left: " << path;
  }

  svc.Kill(SIGTERM);
  svc.Wait();
  ::umount2(fast.c_str(), MNT_DETACH);
}

}  // namespace
