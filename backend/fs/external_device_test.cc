/*
 * Tests the device lookup against a temporary media root holding a real device directory, a plain
 * file and three symbolic links (out of the root, to another device, and dangling). It also tests
 * that the path-fault details of pathError and linkError survive wrapping. Each table row gives
 * the expected message and whether the link detail is set.
 */
#include "fs/external_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/status_matchers.h"
#include "fs/file_errors.h"
#include "fs/path_fault.h"

namespace fs {
namespace {

using base::testing::IsOk;
using ::testing::Not;

namespace stdfs = std::filesystem;

class MediaRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "external_device_test.XXXXXX").string();
    // mkdtemp fills the XXXXXX of tmpl in place and returns that buffer, so base_ is the path of
    // the created directory.
    base_ = mkdtemp(tmpl.data());
    media_ = base_ + "/media";
    stdfs::create_directories(media_ + "/usb1");
    stdfs::create_directories(base_ + "/outside");
    std::ofstream(media_ + "/note.txt") << "x";
    // linked leaves the media root, alias points at usb1 and dangling points at nothing; each must
    // still be refused.
    stdfs::create_directory_symlink(base_ + "/outside", media_ + "/linked");
    stdfs::create_directory_symlink(media_ + "/usb1", media_ + "/alias");
    stdfs::create_symlink(base_ + "/nowhere", media_ + "/dangling");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    stdfs::remove_all(base_, ec);
  }
  std::string base_;
  std::string media_;
};

TEST_F(MediaRootTest, ADeviceIsADirectoryNeverALink) {
  struct Case {
    const char* device;
    std::string error;  // empty: found
    bool linked;
  };
  const Case cases[] = {
      {"usb1", "", false},
      {"missing", "external device not found", false},
      {"linked", "external device not found", true},  // out of the media root
      {"alias", "external device not found", true},   // even to another device
      {"dangling", "external device not found", true},
      {"note.txt", "external device path is not a directory", false},
  };
  for (const Case& c : cases) {
    base::StatusOr<std::string> got = externalDeviceDir(media_, c.device);
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.device << ": " << got.status().message();
      EXPECT_EQ(*got, media_ + "/" + c.device);
      continue;
    }
    ASSERT_THAT(got, Not(IsOk())) << c.device;
    EXPECT_EQ(got.status().message(), c.error) << c.device;
    EXPECT_EQ(isLinkedDevice(got.status()), c.linked) << c.device;
    // Only the not-found message carries kNotFound; the not-a-directory case must be some other
    // kind.
    EXPECT_EQ(got.status().IsNotFound(), c.error == "external device not found") << c.device;
  }
}

TEST(PathFaultTest, NameTooLongAndLinkLoopAreToldApartByDetail) {
  struct Case {
    int err;
    bool too_long;
    bool loop;
  };
  const Case cases[] = {{ENAMETOOLONG, true, false},
                        {ELOOP, false, true},
                        {ENOENT, false, false},
                        {EIO, false, false}};
  for (const Case& c : cases) {
    // However many stages wrap it.
    const base::Status path = pathError("stat", "/x.iso", c.err).Wrap("stat source file failed");
    const base::Status link = linkError("rename", "/a", "/b", c.err).Wrap("move iso file failed");
    for (const base::Status& st : {path, link}) {
      EXPECT_EQ(isNameTooLong(st), c.too_long) << st.message();
      EXPECT_EQ(isLinkLoop(st), c.loop) << st.message();
    }
  }
  // The detail is added on top of the errno kind: ENOENT still gives kNotFound.
  EXPECT_TRUE(pathError("stat", "/x", ENOENT).IsNotFound()) << "the kind stays as it was";
}

}  // namespace
}  // namespace fs
