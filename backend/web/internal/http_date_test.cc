/*
 * Checks formatting of known instants, parsing of all three forms and of texts that must be
 * refused, and that formatting then parsing returns the same second.
 */
#include "web/internal/http_date.h"

#include <gtest/gtest.h>

namespace web {
namespace {

// 784111777 is the instant that each form in the parse table names; 951782400 checks the leap day
// of 2000.
TEST(HTTPDateTest, Format) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// Refused texts: another zone or none, unknown day or month names, 31 November, 29 February 1900
// (not a leap year), hour 24, trailing text and the empty string.
TEST(HTTPDateTest, ParseTable) {
  const struct {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHTTPDate(c.text), c.want);
  }
}

TEST(HTTPDateTest, RoundTrip) {
  for (int64_t t : {int64_t{0}, int64_t{1}, int64_t{1714558830}, int64_t{4102444799}}) {
    // Each value is written in the first form and must parse back to itself.
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)), t);
  }
}

}  // namespace
}  // namespace web
