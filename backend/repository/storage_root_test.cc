/*
 * Checks storageRootOf for each kind of repository against a platform tree placed at /p, including
 * the error text for a refused device name.
 */
#include "repository/storage_root.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "repository/testing/platform_root.h"

namespace repository {
namespace {

using base::testing::IsOk;
using ::testing::Not;

TEST(StorageRootTest, EachKind) {
  const std::string home = repository::testing::UsePlatformRoot("/p");
  models::Repository repo;
  repo.Basic = true;
  EXPECT_EQ(*storageRootOf(repo), home);
  repo.Basic = false;
  repo.IsInternal = true;
  // Internal repositories get the home root too, here under /p.
  EXPECT_EQ(*storageRootOf(repo), "/p/kvbapp/run/mnt/home");
  repo.IsInternal = false;
  // Surrounding spaces are dropped from the device name before it is joined under the media root.
  repo.ExternalDeviceName = " usb1 ";
  EXPECT_EQ(*storageRootOf(repo), "/p/kvbapp/media/usb1");
  // A name that normalization refuses.
  repo.ExternalDeviceName = "RemoteFS";
  auto bad = storageRootOf(repo);
  ASSERT_THAT(bad, Not(IsOk()));
  EXPECT_EQ(bad.status().message(), "invalid external device: device is not selectable");
}

}  // namespace
}  // namespace repository
