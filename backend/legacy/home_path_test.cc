/*
 * Checks the home-root path mapping for a table of sub-paths under an overridden platform root,
 * then once under default settings.
 */
#include "legacy/home_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/settings.h"

namespace legacy {
namespace {

TEST(GetFullPathFromDBSubPathTest, Table) {
  settings::Settings s;
  s.platform_root = "/srv/p";
  settings::OverrideForTesting(s);
  // The expected home root is the platform root followed by /kvbapp/run/mnt/home.
  const std::string home = "/srv/p/kvbapp/run/mnt/home";
  struct Case {
    std::string sub;
    std::string full;
  };
  // The last case climbs six levels, exactly the depth of the home root, so cleaning stops at /
  // and gives /etc/passwd.
  const std::vector<Case> cases = {
      {"a/b.iso", home + "/a/b.iso"},
      {"/a/b.iso", home + "/a/b.iso"},
      {"", home},
      {".", home},
      {"/", home},
      {"a//./c/../b.iso", home + "/a/b.iso"},
      {"../x", "/srv/p/kvbapp/run/mnt/x"},  // left for the caller to refuse
      {"/../../../../../../etc/passwd", "/etc/passwd"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFullPathFromDBSubPath(c.sub), c.full) << c.sub;
}

TEST(GetFullPathFromDBSubPathTest, ProductionHomeRoot) {
  settings::OverrideForTesting(settings::Settings{});
  EXPECT_EQ(GetFullPathFromDBSubPath("/a/b.iso"), "/kvbapp/run/mnt/home/a/b.iso");
}

}  // namespace
}  // namespace legacy
