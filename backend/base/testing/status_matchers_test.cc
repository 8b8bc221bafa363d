/*
 * Exercises the three matchers on ok and failing Status and StatusOr<int> values, with Three (ok,
 * holding 3) and Missing (a kNotFound error) as fixtures. Explain converts a matcher to a typed
 * one and captures the explanation text gMock would print, so the tests can check that text as a
 * string as well as the match result.
 */
#include "base/testing/status_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Not;

StatusOr<int> Three() { return 3; }
StatusOr<int> Missing() { return NotFoundError("no such row"); }

// Whether `matcher` matches `value`, and the explanation it gives.
template <typename T, typename M>
std::pair<bool, std::string> Explain(const M& matcher, const T& value) {
  // Assigning converts the polymorphic matcher to a Matcher of const T&, which is why callers name
  // T explicitly; StatusIs and IsOkAndHolds build their typed Impl through their conversion
  // operators here.
  const ::testing::Matcher<const T&> typed = matcher;
  ::testing::StringMatchResultListener listener;
  const bool matched = typed.MatchAndExplain(value, &listener);
  return {matched, listener.str()};
}

TEST(StatusMatchersTest, IsOkMatchesOkStatusesAndValues) {
  EXPECT_THAT(Status::Ok(), IsOk());
  EXPECT_THAT(Three(), IsOk());
  EXPECT_THAT(InvalidError("bad"), Not(IsOk()));
  EXPECT_THAT(Missing(), Not(IsOk()));
}

TEST(StatusMatchersTest, StatusIsComparesTheKindOnly) {
  EXPECT_THAT(NotFoundError("a"), StatusIs(ErrorKind::kNotFound));
  EXPECT_THAT(Missing(), StatusIs(ErrorKind::kNotFound));
  EXPECT_THAT(Status::Ok(), StatusIs(ErrorKind::kOk));
  // An ok StatusOr is seen through its status(), whose kind is kOk.
  EXPECT_THAT(Three(), StatusIs(ErrorKind::kOk));
  EXPECT_THAT(ConflictError("a"), Not(StatusIs(ErrorKind::kNotFound)));
  // Expects that wrapping an error with a context keeps its kind.
  EXPECT_THAT(IOError("a").Wrap("stage"), StatusIs(ErrorKind::kIO));
  // The kind argument may itself be a matcher; it is cast to a matcher of ErrorKind.
  EXPECT_THAT(IOError("a"), StatusIs(Not(ErrorKind::kOk)));
}

TEST(StatusMatchersTest, IsOkAndHoldsMatchesTheValue) {
  EXPECT_THAT(Three(), IsOkAndHolds(3));
  EXPECT_THAT(Three(), IsOkAndHolds(Gt(2)));
  EXPECT_THAT(Three(), Not(IsOkAndHolds(4)));
  EXPECT_THAT(Missing(), Not(IsOkAndHolds(3)));
  const StatusOr<std::vector<std::string>> names = std::vector<std::string>{"a", "b"};
  // IsOkAndHolds derives the held type by dereferencing the StatusOr, so ElementsAre is applied to
  // the vector itself.
  EXPECT_THAT(names, IsOkAndHolds(ElementsAre("a", "b")));
}

// A failing match names the kind and the message it met, so that a failed
// expectation reads like the error itself.
TEST(StatusMatchersTest, FailuresExplainTheErrorMet) {
  struct Case {
    const char* name;
    std::pair<bool, std::string> got;
    const char* says;
  };
  const Status denied = PermissionError("switch is off");
  const Case cases[] = {
      {"IsOk of an error", Explain<Status>(IsOk(), denied), "kPermission: \"switch is off\""},
      {"StatusIs of another kind", Explain<Status>(StatusIs(ErrorKind::kIO), denied),
       "kPermission: \"switch is off\""},
      {"IsOkAndHolds of an error", Explain<StatusOr<int>>(IsOkAndHolds(3), Missing()),
       "kNotFound: \"no such row\""},
      {"IsOkAndHolds of another value", Explain<StatusOr<int>>(IsOkAndHolds(4), Three()),
       "which holds 3"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.first) << c.name;
    // HasSubstr, because each explanation starts with "which is " or "which holds " before the
    // part checked.
    EXPECT_THAT(c.got.second, HasSubstr(c.says)) << c.name;
  }
}

TEST(StatusMatchersTest, DescriptionsNameWhatIsExpected) {
  // The fixed prefix is followed by the inner equality matcher's text, which prints the kind by
  // its code name through PrintTo.
  EXPECT_EQ(::testing::DescribeMatcher<Status>(StatusIs(ErrorKind::kNotFound)),
            "has a kind that is equal to kNotFound");
  EXPECT_EQ(::testing::DescribeMatcher<StatusOr<int>>(IsOkAndHolds(3)),
            "is ok and holds a value that is equal to 3");
  // With negation, the MATCHER's own description yields "is not ok".
  EXPECT_EQ(::testing::DescribeMatcher<Status>(IsOk(), /*negation=*/true), "is not ok");
}

}  // namespace
}  // namespace base::testing
