#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, EscapesQuotesBackslashesAndUnprintableCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"/home/u/a b.iso", R"("/home/u/a b.iso")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0byte", 8), R"("nul\x00byte")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                                    // é kept
      {"\xe4\xb8\xad\xe6\x96\x87.iso", "\"\xe4\xb8\xad\xe6\x96\x87.iso\""},  // CJK kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                          // emoji kept
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},                        // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (Cf)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe4\xb8", R"("\xe4\xb8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(EscapeControlsTest, EscapesControlCharactersOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain /path/a b.iso", "plain /path/a b.iso"},
      {"x\n2099/01/01 00:00:00 FORGED", R"(x\n2099/01/01 00:00:00 FORGED)"},
      {"a\rb\tc\x1b[31md\x7f", R"(a\rb\tc\x1b[31md\x7f)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\xc2\x85next \xc2\x9b", R"(\u0085next \u009b)"},       // C1 controls
      {"lone \x9b[2J \x85 \xc2", "lone \\x9b[2J \\x85 \xc2"},  // C1 bytes outside UTF-8
      // Everything else stays: quotes, backslashes, other Unicode (its
      // continuation bytes in 0x80..0x9F included), other bad bytes.
      {"\"q\" \\n 中文 \xe2\x80\xa8 \xff\xc3", "\"q\" \\n 中文 \xe2\x80\xa8 \xff\xc3"},
      {"成功: 仓库 \xe4\xb8\x80", "成功: 仓库 \xe4\xb8\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
}

TEST(ZeroPadTest, PadsLikePercentZeroD) {
  EXPECT_EQ(ZeroPad(42, 6), "000042");
  EXPECT_EQ(ZeroPad(1234567, 6), "1234567");
  EXPECT_EQ(ZeroPad(0, 6), "000000");
  EXPECT_EQ(ZeroPad(-42, 6), "-00042");
  EXPECT_EQ(ZeroPad(7, 0), "7");
}

TEST(FormatListTest, PrintsPlainForms) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b c", "d"}), "[a b c d]");
  EXPECT_EQ(FormatMap(std::map<std::string, std::string>{}), "map[]");
  EXPECT_EQ(FormatMap(std::map<std::string, std::string>{{"b", "2"}, {"a", "x y"}}),
            "map[a:x y b:2]");
  EXPECT_EQ(FormatMap(std::map<std::string, int64_t>{{"ok", 3}, {"failed", -1}}),
            "map[failed:-1 ok:3]");
}

TEST(FormatDurationTest, TruncatesToWholeMillisecondsWithUnitSuffixes) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {999'999ns, "0s"},
      {-999'999ns, "0s"},
      {1ms, "1ms"},
      {450ms + 999us, "450ms"},
      {999ms, "999ms"},
      {1s, "1s"},
      {1234ms + 567us, "1.234s"},
      {1500ms, "1.5s"},
      {59s + 990ms, "59.99s"},
      {60s, "1m0s"},
      {2min + 500ms, "2m0.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3456ms, "1h2m3.456s"},
      {26h + 3s, "26h0m3s"},
      {-450ms, "-450ms"},
      {-1500ms - 1ns, "-1.5s"},
      {-(1h + 1min), "-1h1m0s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

Time At(int64_t unix_seconds, int32_t nanos, int32_t offset) {
  Time t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

TEST(FormatTimeTest, RFC3339AndDatabaseText) {
  struct Case {
    Time t;
    const char* rfc3339;
    const char* db;
  };
  const Case cases[] = {
      {At(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
      {At(1714551630, 500'000'000, 7200), "2024-05-01T10:20:30.5+02:00",
       "2024-05-01 10:20:30.5+02:00"},
      {At(1714551630, 123'456'789, 0), "2024-05-01T08:20:30.123456789Z",
       "2024-05-01 08:20:30.123456789+00:00"},
      {At(1714551630, 1000, -5 * 3600 - 1800), "2024-05-01T02:50:30.000001-05:30",
       "2024-05-01 02:50:30.000001-05:30"},
      {At(951782400, 0, 0), "2000-02-29T00:00:00Z", "2000-02-29 00:00:00+00:00"},
      {At(-1, 999'999'999, 0), "1969-12-31T23:59:59.999999999Z",
       "1969-12-31 23:59:59.999999999+00:00"},
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
      {At(253402300799, 0, 0), "9999-12-31T23:59:59Z", "9999-12-31 23:59:59+00:00"},
      {At(1714551630, 0, 45 * 60), "2024-05-01T09:05:30+00:45", "2024-05-01 09:05:30+00:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatDBTime(c.t), c.db);
  }
}

TEST(ParseDBTimeTest, AcceptsDatabaseForms) {
  struct Case {
    const char* in;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      {"2024-05-01 10:20:30.5+02:00", 1714551630, 500'000'000, 7200},
      {"2024-05-01T10:20:30.5+02:00", 1714551630, 500'000'000, 7200},
      {"2024-05-01 08:20:30.123456789+00:00", 1714551630, 123'456'789, 0},
      {"2024-05-01 08:20:30.123456789123Z", 1714551630, 123'456'789, 0},
      {"2024-05-01 02:50:30.000001-05:30", 1714551630, 1000, -19800},
      {"2024-05-01 08:20:30Z", 1714551630, 0, 0},
      {"2024-05-01T08:20:30Z", 1714551630, 0, 0},
      {"2024-05-01 08:20:30", 1714551630, 0, 0},  // CURRENT_TIMESTAMP
      {"2024-05-01 08:20", 1714551600, 0, 0},
      {"2024-05-01", 1714521600, 0, 0},
      {"0001-01-01 00:00:00+00:00", Time::kZeroUnixSeconds, 0, 0},
      {"2000-02-29 00:00:00", 951782400, 0, 0},
  };
  for (const auto& c : cases) {
    Time t;
    ASSERT_TRUE(ParseDBTime(c.in, &t)) << c.in;
    EXPECT_EQ(t.unix_seconds, c.unix_seconds) << c.in;
    EXPECT_EQ(t.nanos, c.nanos) << c.in;
    EXPECT_EQ(t.offset_seconds, c.offset) << c.in;
  }
}

TEST(ParseDBTimeTest, RejectsOtherText) {
  const char* bad[] = {
      "",
      "2024",
      "2024-5-01 10:20:30",
      "2024-05-01  10:20:30",
      "2024-05-01 10:20:30.",
      "2024-05-01 10:20:30+0200",
      "2024-05-01 10:20:30 +02:00",
      "2024-05-01 10:20:30Zjunk",
      "2024-13-01 10:20:30",
      "2023-02-29 10:20:30",
      "2024-04-31 10:20:30",
      "2024-05-01 24:00:00",
      "2024-05-01 10:60:00",
      "2024-05-01 10:20:60",
      "2024/05/01 10:20:30",
      "yesterday",
  };
  for (const char* in : bad) {
    Time t;
    EXPECT_FALSE(ParseDBTime(in, &t)) << in;
  }
}

TEST(ParseDBTimeTest, RoundTripsFormattedText) {
  const Time times[] = {At(1714551630, 500'000'000, 7200), At(1, 1, -3600), Time{},
                        At(1714551630, 999'999'999, 0)};
  for (const Time& t : times) {
    Time back;
    ASSERT_TRUE(ParseDBTime(FormatDBTime(t), &back));
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.offset_seconds, t.offset_seconds);
  }
}

TEST(FormatDoubleTest, PrintsShortestLikeJsonNumbers) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-3, "-3"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {100.0 / 3, "33.333333333333336"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {1.2345678901234568e20, "123456789012345680000"},
      {-2.5e19, "-25000000000000000000"},
      {12.5, "12.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << c.want;
}

TEST(FormatDoubleTest, NonFiniteValues) {
  EXPECT_EQ(FormatDouble(std::nan("")), "NaN");
  EXPECT_EQ(FormatDouble(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatDouble(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(HexLowerTest, EncodesBytes) {
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(HexLower(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(HexLower("AZ"), "415a");
}

TEST(FormatBoolTest, Words) {
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace base
