/*
 * Tests the pure helpers of the legacy copy through tables of inputs and expected results: path
 * normalization against one fixed root, the reading rules of the migration flags, the time stamp
 * text, and the catalogue record built from a legacy row. The flag cases read an object built by
 * models::ReadFlagsObject, as the helpers' callers do. Each table loop runs its cases under
 * SCOPED_TRACE, so a failing expectation reports the input that caused it.
 */
#include "legacy/legacy_migration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/testing/status_matchers.h"
#include "base/time.h"
#include "models/flags_json.h"
#include "models/tag.h"

namespace legacy {
namespace {

using base::testing::IsOk;
using ::testing::Not;

// The clean absolute basic root that every path case is measured against; no case ends in a
// separator, so prefixes such as "homeX" must be told apart by whole elements.
constexpr const char* kRoot = "/p/kvbapp/run/mnt/home";

TEST(NormalizeLegacyISOPathTest, Cases) {
  struct Case {
    const char* path;
    const char* want;   // nullptr: an error
    const char* error;  // the error's text when want is nullptr
  };
  // Worked cases: "//.../home//x/../a.iso" cleans to the root plus "/a.iso", giving "a.iso";
  // "/.../home/sub/.." cleans to the root itself, which is not strictly below it and fails;
  // "a..b.iso" and "..a.iso" pass because ".." counts only as a whole element; the ideographic and
  // no-break spaces show that trimming also covers those characters.
  const Case cases[] = {
      {"sub/a.iso", "sub/a.iso", nullptr},
      {"sub\\a.iso", "sub/a.iso", nullptr},
      {"./sub//a.iso", "sub/a.iso", nullptr},
      {"  sub/a.iso\t\n", "sub/a.iso", nullptr},
      {"\u3000sub/a.iso\u00a0", "sub/a.iso", nullptr},
      {"sub/./x/../a.iso/", "sub/a.iso", nullptr},
      {".\\win\\dir\\f.iso", "win/dir/f.iso", nullptr},
      {"/p/kvbapp/run/mnt/home/sub/a.iso", "sub/a.iso", nullptr},
      {"\\p\\kvbapp\\run\\mnt\\home\\sub\\a.iso", "sub/a.iso", nullptr},
      {"//p/kvbapp/run/mnt/home//x/../a.iso", "a.iso", nullptr},
      {"a..b.iso", "a..b.iso", nullptr},
      {"..a.iso", "..a.iso", nullptr},
      {"", nullptr, "empty legacy path"},
      {" \t ", nullptr, "empty legacy path"},
      {"/p/kvbapp/run/mnt/home", nullptr, "legacy absolute path out of basic repo root"},
      {"/p/kvbapp/run/mnt/home/", nullptr, "legacy absolute path out of basic repo root"},
      {"/p/kvbapp/run/mnt/home/sub/..", nullptr, "legacy absolute path out of basic repo root"},
      {"/p/kvbapp/run/mnt/homeX/a.iso", nullptr, "legacy absolute path out of basic repo root"},
      {"/elsewhere/a.iso", nullptr, "legacy absolute path out of basic repo root"},
      {"/", nullptr, "legacy absolute path out of basic repo root"},
      {".", nullptr, "invalid legacy relative path"},
      {"./", nullptr, "invalid legacy relative path"},
      {"..", nullptr, "invalid legacy relative path"},
      {"../a.iso", nullptr, "invalid legacy relative path"},
      {"a/../../b.iso", nullptr, "invalid legacy relative path"},
      {"..\\a.iso", nullptr, "invalid legacy relative path"},
      {"sub/..", nullptr, "invalid legacy relative path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("path=") + c.path);
    base::StatusOr<std::string> got = normalizeLegacyISOPathForRepo(kRoot, c.path);
    if (c.want != nullptr) {
      ASSERT_THAT(got, IsOk()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_THAT(got, Not(IsOk())) << *got;
      EXPECT_EQ(got.status().message(), c.error);
      // Every refusal carries the kInvalid kind as well as its fixed text.
      EXPECT_TRUE(got.status().Is(base::ErrorKind::kInvalid));
    }
  }
}

TEST(LegacyFlagReadTest, ReadingRules) {
  // One value of each JSON kind, so that each key is read by all three rules: "big" is the largest
  // unsigned 64-bit integer, which ReadFlagsObject keeps exact; "huge" and "tiny" lie far outside
  // the signed 64-bit range.
  const nlohmann::json flags = models::ReadFlagsObject(R"({
      "t": true, "f": false, "ts": "true", "one": 1, "nul": null,
      "s": "2024-01-02T03:04:05Z", "n": 7, "fl": 7.9, "neg": -7.9, "txt": "3",
      "big": 18446744073709551615, "huge": 1e300, "tiny": -1e300, "arr": [1]})");
  struct Case {
    const char* key;
    bool set;
    const char* text;
    int64_t count;
  };
  // Only the literal true sets a flag, so 1 and "true" do not; counts truncate toward zero (7.9
  // gives 7, -7.9 gives -7) and clamp, so "big" and 1e300 give INT64_MAX and -1e300 gives
  // INT64_MIN; a string counts 0 even when it holds digits ("3").
  const Case cases[] = {
      {"t", true, "", 0},
      {"f", false, "", 0},
      {"ts", false, "true", 0},
      {"one", false, "", 1},
      {"nul", false, "", 0},
      {"s", false, "2024-01-02T03:04:05Z", 0},
      {"n", false, "", 7},
      {"fl", false, "", 7},
      {"neg", false, "", -7},
      {"txt", false, "3", 0},
      {"big", false, "", INT64_MAX},
      {"huge", false, "", INT64_MAX},
      {"tiny", false, "", INT64_MIN},
      {"arr", false, "", 0},
      {"absent", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(legacyFlagIsSet(flags, c.key), c.set);
    EXPECT_EQ(legacyFlagText(flags, c.key), c.text);
    EXPECT_EQ(legacyFlagCount(flags, c.key), c.count);
  }
  // A value that is not an object (never produced by ReadFlagsObject) reads as empty.
  EXPECT_FALSE(legacyFlagIsSet(nlohmann::json::array({true}), "t"));
}

// The nanoseconds are set to show that they are dropped, not rounded: 987654321 would otherwise
// round 03 up to 04.
TEST(LegacyFlagTimestampTest, UTCWholeSecondsWithZ) {
  base::CivilTime c;
  c.year = 2024;
  c.month = 5;
  c.day = 1;
  c.hour = 1;
  c.minute = 2;
  c.second = 3;
  c.nanos = 987654321;
  // 01:02:03 at +02:00 is 23:02:03 of the day before in UTC.
  EXPECT_EQ(legacyFlagTimestamp(base::FromCivil(c, 2 * 3600)), "2024-04-30T23:02:03Z");
  // The current time is checked for shape alone: four-digit year, two-digit fields, a "T" and a
  // trailing "Z".
  EXPECT_TRUE(std::regex_match(legacyFlagTimestamp(base::Time::Now()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

// The row mixes blank and padded fields: the UUID and MD5 keep their spaces, the blank file name
// falls back to the last element of rel_path, the empty tags come from that name, and the row's
// own ID and Path are not carried over.
TEST(BuildRepoISOFromLegacyTest, FieldsCopiedAndDerived) {
  legacy::ISOs legacy;
  legacy.ID = 9;
  legacy.UUID = " U-9 ";
  legacy.FileName = "  ";
  legacy.Path = "ignored";
  legacy.MountPath = "/mnt/x";
  legacy.MD5 = " abc ";
  legacy.Tags = "";
  legacy.IsMounted = true;
  models::RepoISO r = buildRepoISOFromLegacy(legacy, "os/ubuntu 22 desktop.iso");
  EXPECT_EQ(r.ID, 0u);
  EXPECT_EQ(r.UUID, " U-9 ");
  EXPECT_EQ(r.FileName, "ubuntu 22 desktop.iso");
  EXPECT_EQ(r.Path, "os/ubuntu 22 desktop.iso");
  EXPECT_EQ(r.MountPath, "/mnt/x");
  EXPECT_EQ(r.MD5, " abc ");
  EXPECT_EQ(r.Tags, models::ExtractTagsFromFileName("ubuntu 22 desktop.iso"));
  // The fixed tag text the extraction yields for this name, pinned so that a change in
  // ExtractTagsFromFileName shows up here too.
  EXPECT_EQ(r.Tags, "ubuntu,ubuntu-22,desktop");
  EXPECT_TRUE(r.IsMounted);
  EXPECT_EQ(r.SizeBytes, -1);
  EXPECT_FALSE(r.IsMissing);
  EXPECT_FALSE(r.IsOS);
  EXPECT_FALSE(r.IsEntertament);

  // With a non-blank name and tags, both are used but trimmed, and the mounted flag follows the
  // row.
  legacy.FileName = " Named.iso ";
  legacy.Tags = " x,y ";
  legacy.IsMounted = false;
  r = buildRepoISOFromLegacy(legacy, "a/b.iso");
  EXPECT_EQ(r.FileName, "Named.iso");
  EXPECT_EQ(r.Tags, "x,y");
  EXPECT_FALSE(r.IsMounted);
}

}  // namespace
}  // namespace legacy
