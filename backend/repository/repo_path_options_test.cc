/*
 * Tests listSubdirectoryNames and each step of listRepoPathOptions on a temporary platform, whose
 * home, media and var directories come from TempPlatform. The tree built holds real folders, a
 * file, a link leading out of the home root, a linked device and a device that is a plain file.
 * Each case names the step expected to refuse it, or the folder names expected when it lists.
 */
#include "repository/repo_path_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "repository/testing/temp_platform.h"

namespace repository {
namespace {

namespace stdfs = std::filesystem;
using base::ErrorKind;
using base::testing::IsOkAndHolds;
using base::testing::StatusIs;
using ::testing::ElementsAre;

// Folders only, links not followed, in byte order.
TEST(ListSubdirectoryNamesTest, FoldersOnlyInByteOrder) {
  testing::TempPlatform platform;
  const std::string dir = platform.home() + "/list";
  stdfs::create_directories(dir + "/b");
  stdfs::create_directories(dir + "/B");
  stdfs::create_directories(dir + "/a");
  std::ofstream(dir + "/file.iso") << "x";
  // A link to a folder must not be listed, even though its target is one.
  stdfs::create_directory_symlink(dir + "/a", dir + "/link");
  EXPECT_THAT(listSubdirectoryNames(dir), IsOkAndHolds(ElementsAre("B", "a", "b")));
  EXPECT_THAT(listSubdirectoryNames(dir + "/missing"), StatusIs(ErrorKind::kNotFound));
}

TEST(ListRepoPathOptionsTest, EachRefusalStopsAtItsStep) {
  testing::TempPlatform platform;
  stdfs::create_directories(platform.home() + "/isos/linux");
  stdfs::create_directories(platform.media() + "/USB1/backup");
  stdfs::create_directories(platform.var() + "/outside");
  // "escape" lies inside home lexically, but resolves into var, so only the resolved check can
  // refuse it.
  stdfs::create_directory_symlink(platform.var() + "/outside", platform.home() + "/escape");
  // LINKED is a link to a real device directory and must be refused like a missing one.
  stdfs::create_directory_symlink(platform.media() + "/USB1", platform.media() + "/LINKED");
  std::ofstream(platform.media() + "/FILE") << "x";
  const struct {
    const char* label;
    bool internal;
    const char* device;
    const char* dir;
    std::optional<PathOptionsStep> want;  // nullopt: listed
    std::vector<std::string> names = {};
  } cases[] = {
      {"the home root", true, "", "", std::nullopt, {"isos"}},
      {"a folder in it", true, "", "isos", std::nullopt, {"linux"}},
      {"a device", false, " USB1 ", "", std::nullopt, {"backup"}},
      {"a link out of the home root", true, "", "escape", PathOptionsStep::kDirOutOfRoot},
      {"a missing folder", true, "", "nowhere", PathOptionsStep::kReadDir},
      {"no device name", false, "", "", PathOptionsStep::kDeviceName},
      {"a missing device", false, "USB9", "", PathOptionsStep::kDeviceMissing},
      {"a linked device answers as a missing one", false, "LINKED", "",
       PathOptionsStep::kDeviceMissing},
      {"a device that is a file", false, "FILE", "", PathOptionsStep::kDeviceInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const PathOptions listed = listRepoPathOptions(c.internal, c.device, c.dir);
    if (!c.want) {
      // The streamed message is only evaluated when the assertion fails, so failure is
      // dereferenced only when it holds a value.
      ASSERT_FALSE(listed.failure) << listed.failure->cause.message();
      EXPECT_EQ(listed.names, c.names);
      continue;
    }
    ASSERT_TRUE(listed.failure);
    EXPECT_EQ(listed.failure->step, *c.want) << listed.failure->cause.message();
  }
  // The trimmed, normalized device name is returned even for a successful listing.
  EXPECT_EQ(listRepoPathOptions(false, " USB1 ", "").device, "USB1");
}

}  // namespace
}  // namespace repository
