/*
 * Checks resolveInternalSourcePath and parseFileURLPath against tables of inputs. The resolver
 * takes a request path, which may be relative, absolute under the home root, or a file URL, and
 * returns the path relative to the home root along with its absolute form. It refuses anything
 * else with an invalid-kind error whose text names the reason. The home root comes from settings,
 * so each resolver test installs settings first. The URL parser is checked on its own: which URLs
 * parse, and what path each yields.
 */
#include "fs/source_path.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "fs/file_url.h"
#include "settings/settings.h"

namespace fs {
namespace {

using base::testing::IsOk;
using ::testing::Not;

// Resets settings before each test, so an override left behind by another test, such as
// FollowsTheConfiguredHomeRoot, cannot change the home root the table sees.
class ResolveInternalSourcePathTest : public ::testing::Test {
 protected:
  // The production layout: the home root is "/kvbapp/run/mnt/home".
  void SetUp() override { settings::OverrideForTesting(settings::Settings{}); }
};

TEST_F(ResolveInternalSourcePathTest, Table) {
  constexpr char kHome[] = "/kvbapp/run/mnt/home";
  // Every row's expectation is written against this root, so this guard gives one clear failure
  // instead of every row failing if the default settings move it.
  ASSERT_EQ(settings::Get().HomeRoot(), kHome);
  struct Case {
    std::string in;
    std::string rel;    // wanted relative path (when no error)
    std::string error;  // wanted error text
  };
  const Case cases[] = {
      {"file:///kvbapp/run/mnt/home/u/a.iso", "u/a.iso", ""},
      {"..x.iso", "", "path out of internal root"},
      {"u\\a.iso", "u/a.iso", ""},
      {"/etc/passwd", "", "absolute path out of internal root"},
      {"/kvbapp/run/mnt/home", "", "invalid relative path"},
      {"/kvbapp/run/mnt/home/", "", "invalid relative path"},
      {"../x", "", "invalid relative path"},
      {"file://a.iso", "a.iso", ""},
      {"file://u/a.iso", "", "absolute path out of internal root"},
      {"file:///kvbapp/run/mnt/home/u/my%20disc.iso", "u/my disc.iso", ""},
      {"", "", "empty path"},
      {"  \t ", "", "empty path"},
      {"  u/a.iso  ", "u/a.iso", ""},
      {"/u/a.iso", "", "absolute path out of internal root"},
      {"/kvbapp/run/mnt/homex/a.iso", "", "absolute path out of internal root"},
      {"/kvbapp/run/mnt/home/../home/u/a.iso", "u/a.iso", ""},
      {"/kvbapp/run/mnt/home/..x/a.iso", "", "absolute path out of internal root"},
      {".", "", "invalid relative path"},
      {"a/../..", "", "invalid relative path"},
      {"u//a.iso/", "u/a.iso", ""},
      {"./u/./a.iso", "u/a.iso", ""},
      // The URL forms: host ignored, query and fragment cut, escapes decoded.
      {"file://localhost/kvbapp/run/mnt/home/u/a.iso", "u/a.iso", ""},
      {"FILE:///kvbapp/run/mnt/home/u/a.iso", "u/a.iso", ""},
      {"File:///kvbapp/run/mnt/home/u/a.iso?x=1#frag", "u/a.iso", ""},
      {"file:///kvbapp/run/mnt/home/u%2Fa.iso", "u/a.iso", ""},
      {"file:///kvbapp/run/mnt/home/a+b.iso", "a+b.iso", ""},
      // A path that does not decode: only a lower-case prefix is cut, the
      // rest is taken as a plain (here absolute) path.
      {"file:///kvbapp/run/mnt/home/u/%zz.iso", "u/%zz.iso", ""},
      {"FILE:///kvbapp/run/mnt/home/u/%zz.iso", "FILE:/kvbapp/run/mnt/home/u/%zz.iso", ""},
      // No path in the URL: the host is the text.
      {"FILE://a.iso", "FILE:/a.iso", ""},
      {"file://", "", "invalid relative path"},
      {"file:///", "", "absolute path out of internal root"},
      // A host with a blank does not parse: the prefix is cut.
      {"file://u a/b.iso", "u a/b.iso", ""},
      {"file://u\\a.iso", "u/a.iso", ""},
      {"file:///kvbapp/run/mnt/home/%2e%2e/x.iso", "", "absolute path out of internal root"},
  };
  for (const Case& c : cases) {
    auto got = resolveInternalSourcePath(c.in);
    if (!c.error.empty()) {
      // A refused row must not succeed, whatever the text.
      ASSERT_THAT(got, Not(IsOk())) << "[" << c.in << "] gave " << got->rel;
      EXPECT_EQ(got.status().message(), c.error) << "[" << c.in << "]";
      // Each refusal is of the invalid kind, whatever its message.
      EXPECT_TRUE(got.status().Is(base::ErrorKind::kInvalid));
    } else {
      ASSERT_THAT(got, IsOk()) << "[" << c.in << "]: " << got.status().message();
      EXPECT_EQ(got->rel, c.rel) << "[" << c.in << "]";
      // Each accepted row also checks that abs is exactly the home root, one slash, and rel.
      EXPECT_EQ(got->abs, std::string(kHome) + "/" + c.rel) << "[" << c.in << "]";
    }
  }
}

// With platform_root "/tmp/p" the home root becomes "/tmp/p" followed by the production layout. A
// relative path resolves under it, while the bare production path now lies outside and is refused.
TEST_F(ResolveInternalSourcePathTest, FollowsTheConfiguredHomeRoot) {
  settings::Settings s;
  s.platform_root = "/tmp/p";
  settings::OverrideForTesting(s);
  auto got = resolveInternalSourcePath("u/a.iso");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->abs, "/tmp/p/kvbapp/run/mnt/home/u/a.iso");
  EXPECT_THAT(resolveInternalSourcePath("/kvbapp/run/mnt/home/u/a.iso"), Not(IsOk()));
}

// parseFileURLPath gives the URL's path with escapes decoded and the query and fragment dropped,
// or nothing when any part is malformed. Malformed parts here include a bad port, an unclosed
// bracket, an escaped ASCII byte or a brace in the host, a blank in the user information, a short
// or invalid escape even in the fragment, and a tab. A URL with only a host yields an empty path.
TEST(ParseFileURLPath, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string path;
  };
  const Case cases[] = {
      {"file:///a/b", true, "/a/b"},
      {"file://host/a", true, "/a"},
      {"file://a.iso", true, ""},
      {"file://", true, ""},
      {"file://user:pw@host/a", true, "/a"},
      {"file://host:8080/a", true, "/a"},
      {"file://host:80x/a", false, ""},
      {"file://[::1]/a", true, "/a"},
      {"file://[::1/a", false, ""},
      {"file://ho%41st/a", false, ""},   // escaped ASCII in a host
      {"file://h%C3%A9/a", true, "/a"},  // escaped non-ASCII in a host
      {"file://h{x}/a", false, ""},
      {"file://us er@host/a", false, ""},  // a blank in the user information
      {"file:///a%", false, ""},
      {"file:///a%4", false, ""},
      {"file:///a%41", true, "/aA"},
      {"file:///a#%zz", false, ""},
      {"file:///a\tb", false, ""},
      {"file:///a?b#c", true, "/a"},
      {"file:///a?", true, "/a"},
      {"file:///caf\xc3\xa9", true, "/caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    auto got = parseFileURLPath(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << "[" << c.in << "]";
    // The path is compared only for rows that are expected to parse and did.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.path) << "[" << c.in << "]";
    }
  }
}

}  // namespace
}  // namespace fs
