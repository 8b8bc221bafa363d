/*
 * Tests that pin the exact text Serialize writes and the member order that Map, SortedKeys,
 * SortedKeysDeep, ToJson and ToJsonList produce. Each case compares the whole serialized string,
 * so any change in escaping, number format or key order fails a test. Sample is a small record
 * with its own field table, so ToJson's handling of uint64, optional<bool> and base::Time values
 * can be checked through the same path real records take.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/time.h"

namespace json {
namespace {

// One row of the escape table; name is streamed with a failing expectation to identify the row.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string want;  // the serialized string, quotes included
};

TEST(SerializeTest, EscapesStrings) {
  const std::vector<EscapeCase> cases = {
      {"plain", "abc xyz/~", R"("abc xyz/~")"},
      {"html", "<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"backslash and quote", "a\\b\"c", R"("a\\b\"c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other control chars", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"non-ascii kept", "é中😀", "\"é中😀\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"replacement char itself kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence at end", "a\xe4\xb8", R"("a\ufffd\ufffd")"},
      {"truncated sequence before ascii", "\xe4\xb8z", R"("\ufffd\ufffdz")"},
      {"truncated four-byte sequence", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead byte", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"valid after invalid", "\x80\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serialize(Value(c.input)), c.want) << c.name;
  }
}

// Keys go through the same string writer as values, so the HTML and control escapes apply to them
// too.
TEST(SerializeTest, EscapesObjectKeys) {
  Value v = Value::object();
  v["<k>\n"] = "&";
  EXPECT_EQ(Serialize(v), R"({"\u003ck\u003e\n":"\u0026"})");
}

struct NumberCase {
  Value value;
  std::string want;
};

// Integers are exact at the int64 and uint64 limits. Doubles follow base::FormatDouble: 100.0 has
// no fraction, 1e-7 and 1e21 use exponent form, 1.2345678901234568e20 is written in plain digits,
// and NaN and infinity become null.
TEST(SerializeTest, Numbers) {
  const std::vector<NumberCase> cases = {
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(0), "0"},
      {Value(-1), "-1"},
      {Value(100.0), "100"},
      {Value(0.1), "0.1"},
      {Value(100.0 / 3.0), "33.333333333333336"},
      {Value(1e-7), "1e-7"},
      {Value(1e21), "1e+21"},
      {Value(1.2345678901234568e20), "123456789012345680000"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
  };
  // There is no name field here, so the expected text labels a failing row.
  for (const auto& c : cases) EXPECT_EQ(Serialize(c.value), c.want) << c.want;
}

// A plain object keeps insertion order ("z" before "a"), and empty containers are written as {}
// and [].
TEST(SerializeTest, CompactStructure) {
  Value v = Value::object();
  v["z"] = Value::array({1, true, nullptr, "s"});
  v["a"] = Value::object();
  v["m"] = Value::array();
  // Insertion order is kept for plain objects; no blanks anywhere.
  EXPECT_EQ(Serialize(v), R"({"z":[1,true,null,"s"],"a":{},"m":[]})");
}

// Byte order puts "B" (0x42) before "_" (0x5F) before "a" (0x61). "é" starts with byte 0xC3, so it
// sorts after "z" (0x7A), and the empty key sorts first.
TEST(MapTest, OrdersKeysByBytes) {
  EXPECT_EQ(Serialize(Map({{"b", 1}, {"a", 2}, {"B", 3}, {"_", 4}})),
            R"({"B":3,"_":4,"a":2,"b":1})");
  // Multi-byte UTF-8 sorts after ASCII (unsigned byte comparison).
  EXPECT_EQ(Serialize(Map({{"é", 1}, {"z", 2}, {"", 3}})), "{\"\":3,\"z\":2,\"é\":1}");
}

// The second "k" replaces the first value in place, so there is one "k" slot holding 2, and
// sorting then moves it after "a".
TEST(MapTest, LaterDuplicateWins) {
  EXPECT_EQ(Serialize(Map({{"k", 1}, {"a", 0}, {"k", 2}})), R"({"a":0,"k":2})");
}

// Map sorts only its own members, so the inner object keeps "y" before "x".
TEST(MapTest, NestedObjectsKeepTheirOrder) {
  Value inner = Value::object();
  inner["y"] = 1;
  inner["x"] = 2;
  EXPECT_EQ(Serialize(Map({{"z", inner}, {"a", "v"}})), R"({"a":"v","z":{"y":1,"x":2}})");
}

// Only the top-level object is reordered; the nested object, the array elements and non-object
// inputs come back unchanged.
TEST(SortedKeysTest, SortsTopLevelOnlyAndLeavesOtherValues) {
  Value v = Value::object();
  v["b"] = Value::object();
  v["b"]["d"] = 1;
  v["b"]["c"] = 2;
  v["a"] = Value::array({3, 1});
  EXPECT_EQ(Serialize(SortedKeys(v)), R"({"a":[3,1],"b":{"d":1,"c":2}})");
  EXPECT_EQ(Serialize(SortedKeys(Value::array({2, 1}))), "[2,1]");
  EXPECT_EQ(Serialize(SortedKeys(Value("x"))), R"("x")");
}

// Objects inside arrays are sorted too, while array elements keep their positions.
TEST(SortedKeysDeepTest, SortsEveryObject) {
  Value v;
  ASSERT_TRUE(v.is_null());
  v = Value::object();
  v["b"] = Value::array({Value::object(), 2});
  v["b"][0]["y"] = 1;
  v["b"][0]["x"] = 2;
  v["a"] = Value::object();
  v["a"]["d"] = "s";
  v["a"]["c"] = nullptr;
  EXPECT_EQ(Serialize(SortedKeysDeep(v)), R"({"a":{"c":null,"d":"s"},"b":[{"x":2,"y":1},2]})");
}

struct Sample {
  uint64_t id = 0;
  std::string name;
  bool basic = false;
  std::optional<bool> is_active;
  int64_t size_bytes = 0;
  base::Time created_at;

  // The table is built once; its row order is the order ToJson writes members.
  static const std::vector<base::FieldDesc<Sample>>& Fields() {
    static const std::vector<base::FieldDesc<Sample>> fields = {
        {"ID", "id", "id", &Sample::id, {}},
        {"Name", "name", "name", &Sample::name, {}},
        {"Basic", "basic", "basic", &Sample::basic, {}},
        {"IsActive", "is_active", "is_active", &Sample::is_active, {}},
        {"SizeBytes", "size_bytes", "size_bytes", &Sample::size_bytes, {}},
        {"CreatedAt", "created_at", "created_at", &Sample::created_at, {}},
    };
    return fields;
  }
};

// Values sit at edges: the largest uint64 id, a name that needs HTML escapes, a negative size, and
// a time with half a second and a +1h offset. is_active is left empty.
Sample MakeSample() {
  Sample s;
  s.id = std::numeric_limits<uint64_t>::max();
  s.name = "<disc>";
  s.basic = true;
  s.size_bytes = -1;
  s.created_at.unix_seconds = 0;
  s.created_at.nanos = 500'000'000;
  s.created_at.offset_seconds = 3600;
  return s;
}

// An empty is_active is written as false, the same as an explicit false. created_at is written in
// its own offset: unix 0 plus 3600 s gives 01:00:00.5+01:00, and a default Time gives
// 0001-01-01T00:00:00Z.
TEST(ToJsonTest, FieldsInDeclarationOrder) {
  Sample s = MakeSample();
  EXPECT_EQ(Serialize(ToJson(s)),
            R"({"id":18446744073709551615,"name":"\u003cdisc\u003e","basic":true,)"
            R"("is_active":false,"size_bytes":-1,"created_at":"1970-01-01T01:00:00.5+01:00"})");
  s.is_active = false;
  s.created_at = base::Time();
  EXPECT_EQ(Serialize(ToJson(s)),
            R"({"id":18446744073709551615,"name":"\u003cdisc\u003e","basic":true,)"
            R"("is_active":false,"size_bytes":-1,"created_at":"0001-01-01T00:00:00Z"})");
}

// Map puts "message" before "repo", but the record object under "repo" keeps its field order.
TEST(ToJsonTest, RecordUnderMapKeyKeepsFieldOrder) {
  Sample s;
  s.id = 7;
  s.name = "n";
  s.is_active = true;
  EXPECT_EQ(Serialize(Map({{"repo", ToJson(s)}, {"message", "ok"}})),
            R"({"message":"ok","repo":{"id":7,"name":"n","basic":false,"is_active":true,)"
            R"("size_bytes":0,"created_at":"0001-01-01T00:00:00Z"}})");
}

// null_when_empty changes only the empty case; two records still give an array.
TEST(ToJsonListTest, EmptyAndFilledLists) {
  EXPECT_EQ(Serialize(ToJsonList(std::vector<Sample>{})), "[]");
  EXPECT_EQ(Serialize(ToJsonList(std::vector<Sample>{}, /*null_when_empty=*/true)), "null");
  Sample a;
  a.id = 1;
  Sample b;
  b.id = 2;
  Value list = ToJsonList(std::vector<Sample>{a, b}, /*null_when_empty=*/true);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Serialize(list[0]["id"]), "1");
  EXPECT_EQ(Serialize(list[1]["id"]), "2");
  EXPECT_EQ(list[1].begin().key(), "id");  // each element in field order
}

}  // namespace
}  // namespace json
