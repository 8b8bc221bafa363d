/*
 * Tests the settings module. It covers path relocation below a platform root, the listen-address
 * forms that are accepted and refused, and the errors FromEnvironment gives for unreadable
 * variables. It also checks that the test override replaces Get while older references stay valid.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/status_matchers.h"

namespace settings {
namespace {

using base::testing::IsOk;
using ::testing::Not;

TEST(SettingsTest, PlatformPathsRelocateBelowRoot) {
  Settings prod;
  EXPECT_EQ(prod.HomeRoot(), "/kvbapp/run/mnt/home");
  EXPECT_EQ(prod.GatewaySocketTarget(), "unix:///kvbapp/run/sys/kvb-apis.socket");
  Settings dev;
  // PlatformPath drops the trailing slash, so the slash is not doubled in the results below.
  dev.platform_root = "/tmp/x/";
  EXPECT_EQ(dev.HomeRoot(), "/tmp/x/kvbapp/run/mnt/home");
  EXPECT_EQ(dev.MediaRoot(), "/tmp/x/kvbapp/media");
  EXPECT_EQ(dev.GatewaySocketTarget(), "unix:///tmp/x/kvbapp/run/sys/kvb-apis.socket");
}

TEST(SettingsTest, ParseListenAddr) {
  // Each case gives the input, whether it parses, and the host and port expected when it does.
  // "[::1]:0" shows that port 0 is accepted, and "[::1:3000" shows a missing closing bracket.
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {":3000", true, "", 3000},   {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"[::1]:9", true, "::1", 9}, {"3000", false, "", 0},
      {":", false, "", 0},         {":70000", false, "", 0},
      {":12a", false, "", 0},      {"[::1]:0", true, "::1", 0},
      {"::1:3000", false, "", 0},  {"[::1:3000", false, "", 0},
      {"[]:3000", false, "", 0},   {"[[::1]]:3000", false, "", 0},
      {"a]:3000", false, "", 0},   {"localhost", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 0;
    // Host and port are compared only on success, because a refused address leaves them untouched.
    EXPECT_EQ(ParseListenAddr(c.in, &host, &port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

// An unreadable variable is an error naming it, its value and the forms it
// accepts; an empty one keeps the default.
TEST(SettingsTest, FromEnvironmentRefusesWhatItCannotRead) {
  struct Case {
    const char* variable;
    const char* value;
    const char* error;  // empty: read
  } cases[] = {
      {"DISCSHELF_LISTEN_ADDR", "3001",
       "invalid value \"3001\" for DISCSHELF_LISTEN_ADDR: accepted forms are host:port, :port or "
       "[v6]:port"},
      {"DISCSHELF_LISTEN_ADDR", "", ""},
      {"DISCSHELF_LISTEN_ADDR", "[::1]:8080", ""},
      {"DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS", "maybe",
       "invalid value \"maybe\" for DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS: accepted forms are 1, "
       "true, yes, on, 0, false, no or off (any case)"},
      {"DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS", " Off ", ""},
      {"DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS", "", ""},
  };
  // Each variable is set, read and unset before the next case, so no case leaks into another. An
  // empty value sets the variable to the empty string rather than leaving it unset.
  for (const auto& c : cases) {
    ::setenv(c.variable, c.value, 1);
    base::StatusOr<Settings> read = FromEnvironment();
    ::unsetenv(c.variable);
    // An empty expected error means the value must be read without error.
    if (*c.error == '\0') {
      EXPECT_THAT(read, IsOk()) << c.variable << "=" << c.value << ": " << read.status().message();
      continue;
    }
    ASSERT_THAT(read, Not(IsOk())) << c.variable << "=" << c.value;
    // A refusal must be of kind kInvalid, and its message must match word for word.
    EXPECT_TRUE(read.status().Is(base::ErrorKind::kInvalid));
    EXPECT_EQ(read.status().message(), c.error);
  }
}

// No function removes an override, so Get keeps returning the second settings for the rest of this
// test process.
TEST(SettingsTest, OverrideForTestingReplacesGetAndKeepsOldReferences) {
  Settings first;
  first.platform_root = "/tmp/one";
  OverrideForTesting(first);
  const Settings& before = Get();
  EXPECT_EQ(before.HomeRoot(), "/tmp/one/kvbapp/run/mnt/home");

  Settings second;
  second.platform_root = "/tmp/two";
  second.listen_port = 8081;
  // The second override appends a new copy, and before still refers to the first one.
  OverrideForTesting(second);
  EXPECT_EQ(Get().MediaRoot(), "/tmp/two/kvbapp/media");
  EXPECT_EQ(Get().listen_port, 8081);
  // A reference taken before the second override still reads the first.
  EXPECT_EQ(before.platform_root, "/tmp/one");
}

}  // namespace
}  // namespace settings
