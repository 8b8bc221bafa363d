/*
 * Table tests of ParseRange and PlanFileResponse. Each ParseRange case pairs a header and a file
 * size with the expected kind and, for satisfiable ones, the exact ranges. The cases cover
 * clipping, suffixes, lists, the case of the unit, malformed specs, oversized sums and saturating
 * numbers. The plan cases all use a 10-byte file modified at kMtime and compare the answer and the
 * count of ranges.
 */
#include "web/internal/range.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

using Kind = RangeRequest::Kind;

// ranges is compared only when kind is kSatisfiable; for the other kinds it is left empty and not
// checked.
struct RangeCase {
  std::string header;
  uint64_t size;
  Kind kind;
  std::vector<ByteRange> ranges;
};

TEST(ParseRangeTest, Table) {
  // For example, "bytes=0-1,20-30" on 10 bytes keeps {0, 2} and drops the second spec because 20
  // is past the end. "bytes=99999999999999999999999999-" saturates its start, which then lies past
  // the end. The last case needs a size of UINT64_MAX so the end clips to UINT64_MAX - 1 and the
  // length reaches UINT64_MAX.
  const RangeCase cases[] = {
      {"", 10, Kind::kIgnore, {}},
      {"bytes=0-0", 10, Kind::kSatisfiable, {{0, 1}}},
      {"bytes=-1", 10, Kind::kSatisfiable, {{9, 1}}},
      {"bytes=5-", 10, Kind::kSatisfiable, {{5, 5}}},
      {"bytes=2-4", 10, Kind::kSatisfiable, {{2, 3}}},
      {"bytes=8-100", 10, Kind::kSatisfiable, {{8, 2}}},  // end clipped
      {"bytes=-100", 10, Kind::kSatisfiable, {{0, 10}}},  // suffix longer than file
      {"bytes=10-", 10, Kind::kUnsatisfiable, {}},        // starts at the end
      {"bytes=10-20", 10, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 10, Kind::kUnsatisfiable, {}},
      {"bytes=0-0", 0, Kind::kUnsatisfiable, {}},  // empty file
      {"bytes=0-1,4-5", 10, Kind::kSatisfiable, {{0, 2}, {4, 2}}},
      {"bytes= 0-1 , 4-5 ", 10, Kind::kSatisfiable, {{0, 2}, {4, 2}}},
      {"bytes=0-1,20-30", 10, Kind::kSatisfiable, {{0, 2}}},  // the unsatisfiable one dropped
      {"BYTES=0-0", 10, Kind::kSatisfiable, {{0, 1}}},
      {"bytes=0-1,,3-3", 10, Kind::kSatisfiable, {{0, 2}, {3, 1}}},
      // Malformed: ignored.
      {"bytes=5-1", 10, Kind::kIgnore, {}},
      {"bytes=x-", 10, Kind::kIgnore, {}},
      {"bytes=1", 10, Kind::kIgnore, {}},
      {"bytes=-", 10, Kind::kIgnore, {}},
      {"bytes=", 10, Kind::kIgnore, {}},
      {"bytes=+1-2", 10, Kind::kIgnore, {}},
      {"bytes=1--2", 10, Kind::kIgnore, {}},
      {"items=0-1", 10, Kind::kIgnore, {}},
      {"bytes 0-1", 10, Kind::kIgnore, {}},
      {"bytes=0-1,x", 10, Kind::kIgnore, {}},
      // More bytes asked than the file holds: ignored.
      {"bytes=0-,0-", 10, Kind::kIgnore, {}},
      // Huge numbers saturate instead of overflowing.
      {"bytes=99999999999999999999999999-", 10, Kind::kUnsatisfiable, {}},
      {"bytes=0-99999999999999999999999999", 10, Kind::kSatisfiable, {{0, 10}}},
      {"bytes=-99999999999999999999999999", 10, Kind::kSatisfiable, {{0, 10}}},
      {"bytes=18446744073709551615-18446744073709551615", 10, Kind::kUnsatisfiable, {}},
      {"bytes=0-18446744073709551615", UINT64_MAX, Kind::kSatisfiable, {{0, UINT64_MAX}}},
  };
  for (const RangeCase& c : cases) {
    // The header and size name the failing case in the test output.
    SCOPED_TRACE(c.header + " size=" + std::to_string(c.size));
    const RangeRequest r = ParseRange(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // Only satisfiable results carry ranges worth comparing.
    if (c.kind == Kind::kSatisfiable) {
      EXPECT_EQ(r.ranges, c.ranges);
    }
  }
}

TEST(ParseRangeTest, TooManyRangesAreIgnored) {
  // The list holds 0-0 and then 1-1 through 100-100, which makes 101 specs, one more than
  // kMaxRanges. Each is a single byte inside 1000 bytes, so the count alone makes the list
  // ignored.
  std::string many = "bytes=0-0";
  for (size_t i = 1; i <= kMaxRanges; ++i)
    many += "," + std::to_string(i) + "-" + std::to_string(i);
  EXPECT_EQ(ParseRange(many, 1000).kind, Kind::kIgnore);
}

using Answer = FilePlan::Answer;
// kMtime is the instant that kAtMtime names, and kBefore and kAfter lie one second on either side,
// which puts the date comparisons right at their edges.
constexpr int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kAtMtime = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

struct PlanCase {
  const char* name;
  FileConditions conditions;
  Answer answer;
  // The expected number of ranges in the plan, 0 for every answer but kPartial.
  size_t ranges;
};

TEST(PlanFileResponseTest, Table) {
  // "if-match star" sends an If-Unmodified-Since that would fail, but a present If-Match means it
  // is not read, so the whole file is answered. Likewise, in "inm tag beats ims" the If-None-Match
  // without "*" matches nothing and keeps If-Modified-Since from being read.
  const PlanCase cases[] = {
      {"plain", {.method = "GET"}, Answer::kWhole, 0},
      {"range", {.method = "GET", .range = "bytes=0-0"}, Answer::kPartial, 1},
      {"multi", {.method = "GET", .range = "bytes=0-0,5-6"}, Answer::kPartial, 2},
      {"head range", {.method = "HEAD", .range = "bytes=0-0"}, Answer::kPartial, 1},
      {"post ignores range", {.method = "POST", .range = "bytes=0-0"}, Answer::kWhole, 0},
      {"unsatisfiable", {.method = "GET", .range = "bytes=50-"}, Answer::kUnsatisfiable, 0},
      {"malformed", {.method = "GET", .range = "bytes=5-1"}, Answer::kWhole, 0},
      {"ims same", {.method = "GET", .if_modified_since = kAtMtime}, Answer::kNotModified, 0},
      {"ims later", {.method = "GET", .if_modified_since = kAfter}, Answer::kNotModified, 0},
      {"ims earlier", {.method = "GET", .if_modified_since = kBefore}, Answer::kWhole, 0},
      {"ims bad date", {.method = "GET", .if_modified_since = "yesterday"}, Answer::kWhole, 0},
      {"ims post", {.method = "POST", .if_modified_since = kAfter}, Answer::kWhole, 0},
      {"ius earlier",
       {.method = "GET", .if_unmodified_since = kBefore},
       Answer::kPreconditionFailed,
       0},
      {"ius same", {.method = "GET", .if_unmodified_since = kAtMtime}, Answer::kWhole, 0},
      {"if-match tag", {.method = "GET", .if_match = "\"abc\""}, Answer::kPreconditionFailed, 0},
      {"if-match star",
       {.method = "GET", .if_match = "*", .if_unmodified_since = kBefore},
       Answer::kWhole,
       0},
      {"inm star", {.method = "GET", .if_none_match = "*"}, Answer::kNotModified, 0},
      {"inm tag beats ims",
       {.method = "GET", .if_none_match = "\"x\"", .if_modified_since = kAfter},
       Answer::kWhole,
       0},
      {"if-range same",
       {.method = "GET", .range = "bytes=0-0", .if_range = kAtMtime},
       Answer::kPartial,
       1},
      {"if-range other",
       {.method = "GET", .range = "bytes=0-0", .if_range = kBefore},
       Answer::kWhole,
       0},
      {"if-range etag",
       {.method = "GET", .range = "bytes=0-0", .if_range = "\"x\""},
       Answer::kWhole,
       0},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses a 10-byte file, so "bytes=50-" is unsatisfiable and "bytes=0-0,5-6" gives
    // two ranges.
    const FilePlan plan = PlanFileResponse(c.conditions, 10, kMtime);
    EXPECT_EQ(plan.answer, c.answer);
    EXPECT_EQ(plan.ranges.size(), c.ranges);
  }
}

TEST(PlanFileResponseTest, UnknownModificationTimeSkipsDateConditions) {
  // Without a known time, whether nullopt or 0 at the epoch, date conditions are skipped: an
  // If-Modified-Since after kMtime, which gives 304 above, here gives the whole file.
  FileConditions c{.method = "GET", .if_modified_since = kAfter};
  EXPECT_EQ(PlanFileResponse(c, 10, std::nullopt).answer, Answer::kWhole);
  EXPECT_EQ(PlanFileResponse(c, 10, 0).answer, Answer::kWhole);
  // An If-Range naming kMtime cannot match an unknown time, so the range is not applied.
  c = {.method = "GET", .range = "bytes=0-0", .if_range = kAtMtime};
  EXPECT_EQ(PlanFileResponse(c, 10, std::nullopt).answer, Answer::kWhole);
}

}  // namespace
}  // namespace web
