#include "settings/settings.h"

#include <gtest/gtest.h>

namespace settings {
namespace {

TEST(SettingsTest, PlatformPathsRelocateBelowRoot) {
  Settings prod;
  EXPECT_EQ(prod.HomeRoot(), "/kvbapp/run/mnt/home");
  EXPECT_EQ(prod.GatewaySocketTarget(), "unix:///kvbapp/run/sys/kvb-apis.socket");
  Settings dev;
  dev.platform_root = "/tmp/x/";
  EXPECT_EQ(dev.HomeRoot(), "/tmp/x/kvbapp/run/mnt/home");
  EXPECT_EQ(dev.MediaRoot(), "/tmp/x/kvbapp/media");
  EXPECT_EQ(dev.GatewaySocketTarget(), "unix:///tmp/x/kvbapp/run/sys/kvb-apis.socket");
}

TEST(SettingsTest, ParseListenAddr) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {":3000", true, "", 3000},   {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"[::1]:9", true, "::1", 9}, {"3000", false, "", 0},
      {":", false, "", 0},         {":70000", false, "", 0},
      {":12a", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(ParseListenAddr(c.in, &host, &port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

TEST(SettingsTest, OverrideForTestingReplacesGetAndKeepsOldReferences) {
  Settings first;
  first.platform_root = "/tmp/one";
  OverrideForTesting(first);
  const Settings& before = Get();
  EXPECT_EQ(before.HomeRoot(), "/tmp/one/kvbapp/run/mnt/home");

  Settings second;
  second.platform_root = "/tmp/two";
  second.listen_port = 8081;
  OverrideForTesting(second);
  EXPECT_EQ(Get().MediaRoot(), "/tmp/two/kvbapp/media");
  EXPECT_EQ(Get().listen_port, 8081);
  // A reference taken before the second override still reads the first.
  EXPECT_EQ(before.platform_root, "/tmp/one");
}

}  // namespace
}  // namespace settings
