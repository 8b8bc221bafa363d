// The strict parser on its own: which documents it takes and the tree it
// builds, which it refuses and with what text, and the number conversions
// that typed decoding relies on at the limits of each type.
#include "json/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/testing/status_matchers.h"

namespace json::internal {
namespace {

using base::testing::IsOk;
using base::testing::StatusIs;

// The decoded text of a document that is one string.
std::string StringOf(const std::string& document) {
  Node node;
  const base::Status st = Parse(document, &node);
  EXPECT_THAT(st, IsOk()) << document;
  EXPECT_EQ(node.kind, Node::Kind::kString) << document;
  return node.text;
}

// A document the parser refuses, with the error's text.
struct Refusal {
  std::string document;
  std::string message;
};

template <size_t N>
void ExpectRefused(const Refusal (&cases)[N]) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.document);
    Node node;
    const base::Status st = Parse(c.document, &node);
    EXPECT_THAT(st, StatusIs(base::ErrorKind::kInvalid));
    EXPECT_EQ(st.message(), c.message);
  }
}

TEST(ParseTest, ValidDocumentsAndTheKindOfTheirValue) {
  struct Case {
    std::string document;
    Node::Kind kind;
  } cases[] = {
      {"null", Node::Kind::kNull},   {" \t\r\ntrue \t\r\n", Node::Kind::kBool},
      {"false", Node::Kind::kBool},  {"0", Node::Kind::kNumber},
      {"-0", Node::Kind::kNumber},   {"-12.5e+3", Node::Kind::kNumber},
      {"1E-2", Node::Kind::kNumber}, {"\"\"", Node::Kind::kString},
      {"[]", Node::Kind::kArray},    {"[ 1 , [ ] , { } ]", Node::Kind::kArray},
      {"{}", Node::Kind::kObject},   {"{ \"a\" : { \"b\" : [ null ] } }", Node::Kind::kObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Node node;
    EXPECT_THAT(Parse(c.document, &node), IsOk());
    EXPECT_EQ(node.kind, c.kind);
  }
}

TEST(ParseTest, InvalidDocumentsAndTheirTexts) {
  const Refusal cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"open", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"\"\\", "unexpected end of JSON input"},
      // Leading zeros end the number; what follows is a second value.
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
  };
  ExpectRefused(cases);
}

// Only white space may follow the one value: a second value, a NUL or a
// stray byte is refused, quoted as error texts show bytes.
TEST(ParseTest, TrailingBytesAfterTheValue) {
  const Refusal cases[] = {
      {"{} {}", "invalid character '{' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"null,", "invalid character ',' after top-level value"},
      {std::string("true\0", 5), "invalid character '\\x00' after top-level value"},
      {"[]\f", "invalid character '\\f' after top-level value"},
      {"\"a\"\x7f", "invalid character '\\x7f' after top-level value"},
      {"0\x85", "invalid character '\\u0085' after top-level value"},
      {"0\xad", "invalid character '\\u00ad' after top-level value"},
      {"0\xe9", "invalid character '\xc3\xa9' after top-level value"},
      {"0'", "invalid character '\\'' after top-level value"},
      {"0\\", "invalid character '\\\\' after top-level value"},
  };
  ExpectRefused(cases);
}

TEST(ParseTest, EscapesDecode) {
  EXPECT_EQ(StringOf(R"("\"\\\/\b\f\n\r\t")"), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(StringOf(R"("\u0041\u00e9\u20AC")"), "A\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(StringOf(R"("\u0000")"), std::string("\0", 1));
}

// A high surrogate followed by a low one is one character; a surrogate on
// its own, or a pair in the wrong order, becomes U+FFFD and the rest stays.
TEST(ParseTest, SurrogatePairs) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string document;
    std::string text;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD800\uDC00")", "\xf0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud83d")", kReplacement},
      {R"("\ud83dx")", kReplacement + "x"},
      {R"("\ude00")", kReplacement},
      {R"("\ude00\ud83d")", kReplacement + kReplacement},
      {R"("\ud83d\u0041")", kReplacement + "A"},
      {R"("\ud83d\ud83d\ude00")", kReplacement + "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(StringOf(c.document), c.text);
  }
}

// Valid UTF-8 is kept as it is; each invalid sequence becomes U+FFFD, so a
// string is always valid UTF-8.
TEST(ParseTest, BadUtf8BecomesReplacementCharacters) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string document;
    std::string text;
  } cases[] = {
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"a\xff"
       "b\"",
       "a" + kReplacement + "b"},
      {"\"\xc3\"", kReplacement},
      {"\"\xc0\xaf\"", kReplacement + kReplacement},                     // overlong '/'
      {"\"\xed\xa0\x80\"", kReplacement + kReplacement + kReplacement},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", kReplacement + kReplacement + kReplacement + kReplacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(StringOf(c.document), c.text);
  }
}

// Nesting at the limit parses; one level deeper is refused, for arrays and
// objects alike.
TEST(ParseTest, NestingDepthLimit) {
  const std::string arrays = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  Node node;
  EXPECT_THAT(Parse(arrays, &node), IsOk());
  const base::Status deeper = Parse("[" + arrays + "]", &node);
  EXPECT_THAT(deeper, StatusIs(base::ErrorKind::kInvalid));
  EXPECT_EQ(deeper.message(), "exceeded max depth");

  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxDepth, '}');
  EXPECT_THAT(Parse(objects, &node), IsOk());
  EXPECT_EQ(Parse("{\"b\":" + objects + "}", &node).message(), "exceeded max depth");
}

// The tree keeps every member in document order, repeated keys included;
// the generic tree keeps a repeated key at its first position with its last
// value.
TEST(ParseTest, RepeatedKeys) {
  Node node;
  ASSERT_THAT(Parse(R"({"a":1,"b":2,"a":3})", &node), IsOk());
  ASSERT_EQ(node.members.size(), 3u);
  std::vector<std::string> keys;
  for (const Node::Member& m : node.members) keys.push_back(m.key + "=" + m.value.text);
  EXPECT_THAT(keys, ::testing::ElementsAre("a=1", "b=2", "a=3"));

  Value value;
  ASSERT_THAT(ToValue(node, &value), IsOk());
  EXPECT_EQ(value.dump(), R"({"a":3,"b":2})");
}

// Numbers stay the literal as written, however long.
TEST(ParseTest, NumbersKeepTheirLiteral) {
  for (const std::string literal :
       {"-0", "0.000", "1E400", "123456789012345678901234567890", "-1.5e-400"}) {
    Node node;
    ASSERT_THAT(Parse(literal, &node), IsOk()) << literal;
    EXPECT_EQ(node.text, literal);
  }
}

// One literal and what a conversion makes of it (nothing when !ok).
template <typename T>
struct Conversion {
  const char* literal;
  bool ok;
  T value;
};

// Checks each case against `parse`; for doubles the sign of a zero too.
template <typename T>
void ExpectConversions(bool (*parse)(std::string_view, T*),
                       std::initializer_list<Conversion<T>> cases) {
  for (const Conversion<T>& c : cases) {
    SCOPED_TRACE(c.literal);
    T v{1};
    ASSERT_EQ(parse(c.literal, &v), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v, c.value);
    if constexpr (std::is_floating_point_v<T>) {
      EXPECT_EQ(std::signbit(v), std::signbit(c.value));
    }
  }
}

TEST(NumberConversionTest, Int64AtItsLimits) {
  ExpectConversions<int64_t>(
      ParseInt64, {
                      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
                      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
                      {"9223372036854775808", false, 0},
                      {"-9223372036854775809", false, 0},
                      {"-0", true, 0},
                      {"1.0", false, 0},
                      {"1e2", false, 0},
                  });
}

TEST(NumberConversionTest, Uint64AtItsLimits) {
  ExpectConversions<uint64_t>(
      ParseUint64, {
                       {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
                       {"18446744073709551616", false, 0},
                       {"0", true, 0},
                       {"-0", false, 0},
                       {"-1", false, 0},
                       {"2E1", false, 0},
                   });
}

// Overflow is refused; underflow gives a zero of the literal's sign.
TEST(NumberConversionTest, DoubleOverflowAndUnderflow) {
  ExpectConversions<double>(
      ParseDouble, {
                       {"1.7976931348623157e308", true, std::numeric_limits<double>::max()},
                       {"1.8e308", false, 0},
                       {"-1e309", false, 0},
                       {"100000e304", false, 0},
                       {"4.9e-324", true, std::numeric_limits<double>::denorm_min()},
                       {"1e-400", true, 0.0},
                       {"-1e-400", true, -0.0},
                       {"0.0000001e-400", true, 0.0},
                       {"0.5", true, 0.5},
                   });
}

// Integers that fit int64 or uint64 stay exact in the generic tree, others
// become doubles, and one out of double range is the unmarshal error.
TEST(ToValueTest, NumbersByRange) {
  struct Case {
    std::string document;
    std::string dump;
  } cases[] = {
      {"[-9223372036854775808]", "[-9223372036854775808]"},
      {"[18446744073709551615]", "[18446744073709551615]"},
      {"[18446744073709551616]", "[1.8446744073709552e+19]"},
      {"[1.5]", "[1.5]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Node node;
    ASSERT_THAT(Parse(c.document, &node), IsOk());
    Value value;
    ASSERT_THAT(ToValue(node, &value), IsOk());
    EXPECT_EQ(value.dump(), c.dump);
  }
  Node node;
  ASSERT_THAT(Parse(R"({"n":[1e400]})", &node), IsOk());
  Value value;
  const base::Status st = ToValue(node, &value, "n");
  EXPECT_THAT(st, StatusIs(base::ErrorKind::kInvalid));
  EXPECT_EQ(st.message(), "json: cannot unmarshal number 1e400 into field \"n\" of type float64");
  EXPECT_EQ(ToValue(node.members[0].value.items[0], &value).message(),
            "json: cannot unmarshal number 1e400 into value of type float64");
}

}  // namespace
}  // namespace json::internal
