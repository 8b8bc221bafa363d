/*
 * Exercises the decoder on two record families: Item and Request for request bodies in the default
 * wording, and Leaf and Doc for a strict file format that refuses unknown keys. Request holds one
 * member of each supported kind, so its tables cover null versus absent keys, merging into
 * existing values, integer limits, parser error texts and UTF-8 cleanup. The DecodeValue tests
 * check raw Value decoding and the nesting limit. The file wording tests run each text through
 * both DecodeBody's own parser and the JSON library followed by DecodeParsed, and expect the same
 * message from each path.
 */
#include "json/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/status_matchers.h"
#include "json/json.h"
#include "json/parser.h"

namespace json {
namespace {

using base::testing::IsOk;

// A minimal record that is used nested, in arrays and under optional; size starts at 0 so that
// merges can be checked.
struct Item {
  std::string name;
  int64_t size = 0;

  // Each Member pairs a JSON key with a field pointer; the tuple order is the listed order that
  // file wording decodes in.
  static constexpr auto JsonMembers() {
    return std::make_tuple(Member("name", &Item::name), Member("size", &Item::size));
  }
};

// Holds one member for each supported kind: scalars of several widths, optional, Presence,
// vectors, nested and optional records, a string map and a raw Value.
struct Request {
  std::string path;
  bool flag = false;
  int count = 0;
  int64_t big = 0;
  uint64_t id = 0;
  double ratio = 0;
  std::optional<std::string> name;
  std::optional<bool> is_internal;
  Presence<std::string> label;
  std::vector<std::string> tags;
  std::vector<Item> items;
  Item inner;
  std::optional<Item> maybe;
  std::map<std::string, int> counts;
  Value extra;

  static constexpr auto JsonMembers() {
    return std::make_tuple(
        Member("path", &Request::path), Member("flag", &Request::flag),
        Member("count", &Request::count), Member("big", &Request::big), Member("id", &Request::id),
        Member("ratio", &Request::ratio), Member("name", &Request::name),
        Member("is_internal", &Request::is_internal), Member("label", &Request::label),
        Member("tags", &Request::tags), Member("items", &Request::items),
        Member("inner", &Request::inner), Member("maybe", &Request::maybe),
        Member("counts", &Request::counts), Member("extra", &Request::extra));
  }
};

// Presence tells absent, null and given apart, while optional<bool> shows both absent and null as
// nullopt.
TEST(DecodeBodyTest, AbsentNullAndGiven) {
  struct Case {
    const char* body;
    std::optional<bool> is_internal;
    bool label_given;
    bool label_null;
    std::optional<std::string> label;
  };
  // The cases run absent, null, falsy but given, then ordinary values; an empty string still
  // counts as given and not null.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, false, false, std::nullopt},
      {R"({"is_internal":null,"label":null})", std::nullopt, true, true, std::nullopt},
      {R"({"is_internal":false,"label":""})", false, true, false, ""},
      {R"({"is_internal":true,"label":"x"})", true, true, false, "x"},
  };
  for (const auto& c : cases) {
    Request req;
    ASSERT_THAT(DecodeBody(c.body, &req), IsOk()) << c.body;
    EXPECT_EQ(req.is_internal, c.is_internal) << c.body;
    EXPECT_EQ(req.label.given(), c.label_given) << c.body;
    EXPECT_EQ(req.label.absent(), !c.label_given) << c.body;
    EXPECT_EQ(req.label.is_null(), c.label_null) << c.body;
    // as_optional is nullopt both for absent and for null; only a given value comes through.
    EXPECT_EQ(req.label.as_optional(), c.label) << c.body;
  }
}

// null splits by kind: plain members and a nested record keep their values, optional resets,
// vector and map clear, and Value becomes null.
TEST(DecodeBodyTest, NullLeavesPlainMembersAndResetsOthers) {
  Request req;
  req.path = "keep";
  req.flag = true;
  req.count = 3;
  req.inner.name = "inner";
  req.name = "set";
  req.tags = {"a"};
  req.counts = {{"a", 1}};
  req.extra = 5;
  ASSERT_THAT(DecodeBody(R"({"path":null,"flag":null,"count":null,"inner":null,"name":null,)"
                         R"("tags":null,"counts":null,"extra":null})",
                         &req),
              IsOk());
  EXPECT_EQ(req.path, "keep");
  EXPECT_TRUE(req.flag);
  EXPECT_EQ(req.count, 3);
  EXPECT_EQ(req.inner.name, "inner");
  EXPECT_EQ(req.name, std::nullopt);
  EXPECT_TRUE(req.tags.empty());
  EXPECT_TRUE(req.counts.empty());
  EXPECT_TRUE(req.extra.is_null());
}

// Keys missing from the body never touch their members; whitespace around tokens is accepted.
TEST(DecodeBodyTest, AbsentKeysLeaveMembers) {
  Request req;
  req.path = "keep";
  req.name = "set";
  req.tags = {"a"};
  ASSERT_THAT(DecodeBody(R"( { "flag" : true } )", &req), IsOk());
  EXPECT_EQ(req.path, "keep");
  EXPECT_EQ(req.name, "set");
  EXPECT_EQ(req.tags, std::vector<std::string>{"a"});
  EXPECT_TRUE(req.flag);
}

// Each integer member is taken to its extreme (INT32_MIN for int, INT64_MIN, UINT64_MAX); an
// integer literal goes into a double, "\/" is unescaped, and the map compares by key rather than
// document order.
TEST(DecodeBodyTest, AcceptedValues) {
  Request req;
  ASSERT_THAT(DecodeBody(R"({"path":"a\/b","count":-2147483648,"big":-9223372036854775808,)"
                         R"("id":18446744073709551615,"ratio":5,"tags":["x","y"],)"
                         R"("counts":{"b":2,"a":1}})",
                         &req),
              IsOk());
  EXPECT_EQ(req.path, "a/b");
  EXPECT_EQ(req.count, INT32_MIN);
  EXPECT_EQ(req.big, INT64_MIN);
  EXPECT_EQ(req.id, UINT64_MAX);
  EXPECT_EQ(req.ratio, 5.0);
  EXPECT_EQ(req.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(req.counts, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));

  // An integer too long for 64 bits rounds to the nearest double, and an exponent too small for
  // double gives zero rather than an error, unlike 1e400 in the Errors table.
  const std::vector<std::pair<const char*, double>> ratios = {
      {R"({"ratio":0.1})", 0.1},
      {R"({"ratio":-2.5e3})", -2500},
      {R"({"ratio":1e-400})", 0},  // underflow is zero, not an error
      {R"({"ratio":123456789012345678901234567890})", 1.2345678901234568e29}};
  for (const auto& [body, want] : ratios) {
    Request r;
    ASSERT_THAT(DecodeBody(body, &r), IsOk()) << body;
    EXPECT_EQ(r.ratio, want) << body;
  }
  Request zero;
  // -0 is accepted for a signed int as 0, while the Errors table shows uint64 refusing it.
  ASSERT_THAT(DecodeBody(R"({"count":-0,"big":0})", &zero), IsOk());
  EXPECT_EQ(zero.count, 0);
}

// inner.size survives because the object omits size; the empty object in items yields a default
// Item, and maybe is created from nothing.
TEST(DecodeBodyTest, NestedRecordsAndArraysOfRecords) {
  Request req;
  req.inner.size = 9;  // an object merges into the existing record
  ASSERT_THAT(DecodeBody(R"({"inner":{"name":"in"},"items":[{"name":"a","size":1},{}],)"
                         R"("maybe":{"size":4}})",
                         &req),
              IsOk());
  EXPECT_EQ(req.inner.name, "in");
  EXPECT_EQ(req.inner.size, 9);
  ASSERT_EQ(req.items.size(), 2u);
  EXPECT_EQ(req.items[0].name, "a");
  EXPECT_EQ(req.items[0].size, 1);
  EXPECT_EQ(req.items[1].name, "");
  ASSERT_TRUE(req.maybe.has_value());
  EXPECT_EQ(req.maybe->size, 4);

  // A vector decodes at the top level, since only record types demand an object root.
  std::vector<Item> list;
  ASSERT_THAT(DecodeBody(R"([{"name":"x"},{"name":"y","size":2}])", &list), IsOk());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "y");
  EXPECT_EQ(list[1].size, 2);
}

TEST(DecodeBodyTest, RawValueMember) {
  Request req;
  ASSERT_THAT(DecodeBody(R"({"extra":{"z":[1,18446744073709551615,-3,0.5],"a":"<"}})", &req),
              IsOk());
  EXPECT_EQ(Serialize(req.extra), R"({"z":[1,18446744073709551615,-3,0.5],"a":"\u003c"})");
}

// In request wording each occurrence of a key is decoded in turn: a later 2 overwrites the 1,
// while a later null leaves the plain int at 1.
TEST(DecodeBodyTest, RepeatedKeysDecodeInOrder) {
  Request req;
  ASSERT_THAT(DecodeBody(R"({"count":1,"count":2})", &req), IsOk());
  EXPECT_EQ(req.count, 2);
  ASSERT_THAT(DecodeBody(R"({"count":1,"count":null})", &req), IsOk());
  EXPECT_EQ(req.count, 1);
}

// Unknown keys are skipped by default however deep their value; with reject_unknown_keys the first
// one in document order fails and is named with its parent path.
TEST(DecodeBodyTest, UnknownKeysIgnoredOrRejected) {
  const char* body = R"({"path":"p","zzz":{"deep":[1,2]},"PATH":"other"})";
  Request req;
  ASSERT_THAT(DecodeBody(body, &req), IsOk());
  EXPECT_EQ(req.path, "p");  // keys match exactly, "PATH" is unknown

  base::Status st = DecodeBody(body, &req, DecodeOptions{.reject_unknown_keys = true});
  EXPECT_EQ(st.kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(st.message(), R"(json: unknown field "zzz")");

  st = DecodeBody(R"({"inner":{"name":"n","colour":1}})", &req,
                  DecodeOptions{.reject_unknown_keys = true});
  EXPECT_EQ(st.message(), R"(json: unknown field "inner.colour")");
  // Under rejection, a body passes only if every key at every level is known.
  EXPECT_THAT(DecodeBody(R"({"path":"p","inner":{"name":"n"}})", &req,
                         DecodeOptions{.reject_unknown_keys = true}),
              IsOk());
}

// Request wording never indexes arrays ("items.name"), reports a bad map value at the map with the
// value type, and refuses integral-looking non-integers such as 1.0 and 1e2 for int.
TEST(DecodeBodyTest, Errors) {
  struct Case {
    std::string body;
    std::string want;
  };
  // Three groups: texts that are not exactly one JSON value, with the parser's messages; a
  // non-object root; and member type or range errors, worded "cannot unmarshal ... into field ...
  // of type ...".
  const std::vector<Case> cases = {
      // Not one JSON value.
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"xyz", "invalid character 'x' looking for beginning of value"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"\xc3\xa9", "invalid character 'Ã' looking for beginning of value"},
      {R"({"path":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"path":"a"}{})", "invalid character '{' after top-level value"},
      {R"({"path":"abc)", "unexpected end of JSON input"},
      {R"({"path":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({path:1})", "invalid character 'p' looking for beginning of object key string"},
      {R"({"path" 1})", "invalid character '1' after object key"},
      {R"({"path":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"tags":[1 2]})", "invalid character '2' after array element"},
      {"{\"path\":\"a\x01\"}", R"(invalid character '\x01' in string literal)"},
      {"{\"path\":\"a\nb\"}", R"(invalid character '\n' in string literal)"},
      {R"({"path":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"path":"\u12G4"})", R"(invalid character 'G' in \u hexadecimal character escape)"},
      {R"({"count":-})", "invalid character '}' in numeric literal"},
      {R"({"count":01})", "invalid character '1' after object key:value pair"},
      {R"({"count":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"count":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"count":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"flag":"x",})", "invalid character '}' looking for beginning of object key string"},
      // Not an object.
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"null", "json: cannot unmarshal null into value of type object"},
      {R"("text")", "json: cannot unmarshal string into value of type object"},
      // Wrong member types.
      {R"({"flag":"true"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"flag":1})", R"(json: cannot unmarshal number 1 into field "flag" of type bool)"},
      {R"({"is_internal":"yes"})",
       R"(json: cannot unmarshal string into field "is_internal" of type bool)"},
      {R"({"path":5})", R"(json: cannot unmarshal number 5 into field "path" of type string)"},
      {R"({"path":{}})", R"(json: cannot unmarshal object into field "path" of type string)"},
      {R"({"label":false})", R"(json: cannot unmarshal bool into field "label" of type string)"},
      {R"({"count":1.5})", R"(json: cannot unmarshal number 1.5 into field "count" of type int)"},
      {R"({"count":1.0})", R"(json: cannot unmarshal number 1.0 into field "count" of type int)"},
      {R"({"count":1e2})", R"(json: cannot unmarshal number 1e2 into field "count" of type int)"},
      {R"({"count":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "count" of type int)"},
      {R"({"big":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "big" of type int64)"},
      {R"({"big":-9223372036854775809})",
       R"(json: cannot unmarshal number -9223372036854775809 into field "big" of type int64)"},
      {R"({"id":-1})", R"(json: cannot unmarshal number -1 into field "id" of type uint64)"},
      {R"({"id":-0})", R"(json: cannot unmarshal number -0 into field "id" of type uint64)"},
      {R"({"id":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709551616 into field "id" of type uint64)"},
      {R"({"id":"1"})", R"(json: cannot unmarshal string into field "id" of type uint64)"},
      {R"({"ratio":1e400})",
       R"(json: cannot unmarshal number 1e400 into field "ratio" of type float64)"},
      {R"({"ratio":"1"})", R"(json: cannot unmarshal string into field "ratio" of type float64)"},
      {R"({"tags":"a"})", R"(json: cannot unmarshal string into field "tags" of type []string)"},
      {R"({"tags":[1]})", R"(json: cannot unmarshal number 1 into field "tags" of type string)"},
      {R"({"inner":[]})", R"(json: cannot unmarshal array into field "inner" of type object)"},
      {R"({"inner":{"size":"x"}})",
       R"(json: cannot unmarshal string into field "inner.size" of type int64)"},
      {R"({"items":[{"name":"a"},{"name":1}]})",
       R"(json: cannot unmarshal number 1 into field "items.name" of type string)"},
      {R"({"items":{}})", R"(json: cannot unmarshal object into field "items" of type []object)"},
      {R"({"counts":{"a":"x"}})",
       R"(json: cannot unmarshal string into field "counts" of type int)"},
      {R"({"extra":[1e400]})",
       R"(json: cannot unmarshal number 1e400 into field "extra" of type float64)"},
  };
  // Every failure is kInvalid, whether it comes from the parser or from the decoder.
  for (const auto& c : cases) {
    Request req;
    base::Status st = DecodeBody(c.body, &req);
    EXPECT_EQ(st.kind(), base::ErrorKind::kInvalid) << c.body;
    EXPECT_EQ(st.message(), c.want) << c.body;
  }
}

TEST(DecodeBodyTest, StringsAreCleanedUtf8) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{\"path\":\"a\x80z\"}", "a\xef\xbf\xbdz"},
      {"{\"path\":\"\xe4\xb8\"}", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"path\":\"\xed\xa0\x80\"}", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"path\":\"\xc0\xaf\"}", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"{\"path\":\"中文.iso\"}", "中文.iso"},
      {R"({"path":"\u00e9\u4e2d"})", "é中"},
      {R"({"path":"\ud83d\ude00"})", "😀"},
      {R"({"path":"\ud800"})", "\xef\xbf\xbd"},
      {R"({"path":"\ud800\u0041"})", "\uFFFDA"},
      {R"({"path":"\udc00x"})", "\xef\xbf\xbdx"},
      {R"({"path":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"({"path":"\u0000"})", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    Request req;
    ASSERT_THAT(DecodeBody(c.body, &req), IsOk()) << c.body;
    EXPECT_EQ(req.path, c.want) << c.body;
  }
}

// A repeated key keeps its first position but takes the last value; an integer beyond 64 bits
// becomes a double, and -0.0 serializes as -0.
TEST(DecodeValueTest, NumbersAndOrder) {
  Value v;
  ASSERT_THAT(DecodeValue(R"({"b":-9223372036854775808,"a":18446744073709551615,)"
                          R"("c":123456789012345678901234567890,"d":1.5,"e":-0.0,"b":7})",
                          &v),
              IsOk());
  ASSERT_TRUE(v.is_object());
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(Serialize(v), R"({"b":7,"a":18446744073709551615,"c":1.2345678901234568e+29,)"
                          R"("d":1.5,"e":-0})");
  // Whitespace is allowed before and after any top-level value.
  ASSERT_THAT(DecodeValue(R"(  [true,false,null,"s",{}]  )", &v), IsOk());
  EXPECT_EQ(Serialize(v), R"([true,false,null,"s",{}])");
  // INT64_MIN stays an integer rather than becoming a double.
  ASSERT_THAT(DecodeValue("-9223372036854775808", &v), IsOk());
  EXPECT_TRUE(v.is_number_integer());
  EXPECT_EQ(v.get<int64_t>(), INT64_MIN);
}

TEST(DecodeValueTest, Errors) {
  Value v;
  EXPECT_EQ(DecodeValue("", &v).message(), "unexpected end of JSON input");
  EXPECT_EQ(DecodeValue("{} {}", &v).message(), "invalid character '{' after top-level value");
  // An exponent beyond double's range fails even for a Value and is named float64.
  EXPECT_EQ(DecodeValue("1e999", &v).message(),
            "json: cannot unmarshal number 1e999 into value of type float64");
}

// kMaxDepth nested arrays are accepted, and one more level fails.
TEST(DecodeValueTest, NestingLimit) {
  const std::string ok =
      std::string(internal::kMaxDepth, '[') + std::string(internal::kMaxDepth, ']');
  Value v;
  EXPECT_THAT(DecodeValue(ok, &v), IsOk());
  const std::string deep = "[" + ok + "]";
  EXPECT_EQ(DecodeValue(deep, &v).message(), "exceeded max depth");
}

// A strict file format: members decoded in listed order, errors in the file
// wording.
struct Leaf {
  // An optional bool, so that tests can tell false from unset.
  std::optional<bool> on;
  std::vector<std::string> words;

  static constexpr auto JsonMembers() {
    return std::make_tuple(Member("on", &Leaf::on), Member("words", &Leaf::words));
  }
};

// leaves overrides its type name, since the default plural would read "array of objects"; the
// member order here fixes which error a file reports first.
struct Doc {
  std::string title;
  int64_t count = 0;
  bool flag = false;
  Leaf leaf;
  std::vector<Leaf> leaves;
  double ratio = 0;

  static constexpr auto JsonMembers() {
    return std::make_tuple(Member("title", &Doc::title), Member("count", &Doc::count),
                           Member("flag", &Doc::flag), Member("leaf", &Doc::leaf),
                           Member("leaves", &Doc::leaves, "array of leaves"),
                           Member("ratio", &Doc::ratio));
  }
};

// Strict file decoding: unknown keys refused, the document called "doc", and fractions named apart
// from other numbers.
constexpr DecodeOptions kDocDecoding{
    .reject_unknown_keys = true,
    .file_wording = FileWording{.document = "doc", .fractional_numbers = true}};

// The text parsed by the JSON library, then decoded.
base::Status DecodeThroughLibrary(const std::string& text, Doc* out,
                                  const DecodeOptions& options = kDocDecoding) {
  // nlohmann::json::parse throws on bad text; each text given here is valid JSON, so only decoding
  // errors come back.
  return DecodeParsed(nlohmann::json::parse(text), out, options);
}

// Each text goes through both parsers and must give the same kInvalid message, so number kinds and
// paths have to come out alike from either source.
TEST(FileWordingTest, ErrorTextsFromEitherParser) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Array items carry their index ("[1]"), the root is named "doc", top-level unknown keys have no
  // "in" part, and integer overflow uses its own "overflows" wording.
  const Case cases[] = {
      {"[]", "cannot decode array into doc of type object"},
      {R"("x")", "cannot decode string into doc of type object"},
      {R"({"title":5})", "cannot decode number into title of type string"},
      {R"({"flag":"x"})", "cannot decode string into flag of type boolean"},
      {R"({"title":true})", "cannot decode boolean into title of type string"},
      {R"({"count":1.5})",
       "cannot decode fractional number into count of type signed 64-bit integer"},
      {R"({"count":1e2})",
       "cannot decode fractional number into count of type signed 64-bit integer"},
      {R"({"count":"1"})", "cannot decode string into count of type signed 64-bit integer"},
      {R"({"count":9223372036854775808})",
       "number 9223372036854775808 overflows count of type signed 64-bit integer"},
      {R"({"leaf":[]})", "cannot decode array into leaf of type object"},
      {R"({"leaf":{"words":{}}})", "cannot decode object into leaf.words of type array of strings"},
      {R"({"leaf":{"words":["a",1]}})", "cannot decode number into leaf.words[1] of type string"},
      {R"({"leaves":{}})", "cannot decode object into leaves of type array of leaves"},
      {R"({"leaves":[{},{"on":1}]})", "cannot decode number into leaves[1].on of type boolean"},
      {R"({"leaves":[{},"x"]})", "cannot decode string into leaves[1] of type object"},
      {R"({"ratio":true})", "cannot decode boolean into ratio of type number"},
      {R"({"extra":1})", R"(unknown field "extra")"},
      {R"({"Title":"t"})", R"(unknown field "Title")"},
      {R"({"leaf":{"off":1}})", R"(unknown field "off" in leaf)"},
      {R"({"leaves":[{"off":1}]})", R"(unknown field "off" in leaves[0])"},
      // The first error is always the same: unknown keys before any member,
      // then the members in listed order, whatever the keys' order.
      {R"({"title":5,"zzz":1})", R"(unknown field "zzz")"},
      {R"({"flag":"x","title":5})", "cannot decode number into title of type string"},
      {R"({"leaf":{"words":5,"on":5}})", "cannot decode number into leaf.on of type boolean"},
  };
  // SCOPED_TRACE tags the failures of both decodes with the input text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Doc from_text;
    base::Status st = DecodeBody(c.text, &from_text, kDocDecoding);
    EXPECT_THAT(st, base::testing::StatusIs(base::ErrorKind::kInvalid));
    EXPECT_EQ(st.message(), c.want);
    Doc from_library;
    st = DecodeThroughLibrary(c.text, &from_library);
    EXPECT_THAT(st, base::testing::StatusIs(base::ErrorKind::kInvalid));
    EXPECT_EQ(st.message(), c.want);
  }
}

// With fractional_numbers unset a fraction is called just "number", and with reject_unknown_keys
// unset an unknown key passes silently.
TEST(FileWordingTest, FractionalNumbersNamedApartOnlyWhenAsked) {
  constexpr DecodeOptions kPlainNumbers{.file_wording = FileWording{.document = "doc"}};
  Doc doc;
  EXPECT_EQ(DecodeThroughLibrary(R"({"count":1.5})", &doc, kPlainNumbers).message(),
            "cannot decode number into count of type signed 64-bit integer");
  EXPECT_EQ(DecodeThroughLibrary(R"({"title":2.0})", &doc, kPlainNumbers).message(),
            "cannot decode number into title of type string");
  // Unknown keys are ignored unless refused.
  EXPECT_THAT(DecodeThroughLibrary(R"({"extra":1,"title":"t"})", &doc, kPlainNumbers),
              base::testing::IsOk());
  EXPECT_EQ(doc.title, "t");
}

TEST(FileWordingTest, LibraryValuesDecodeAsTheirText) {
  Doc doc;
  ASSERT_THAT(DecodeThroughLibrary(R"({"title":"t\u00fc","count":-9223372036854775808,)"
                                   R"("flag":true,"ratio":0.25,"leaf":{"on":false,)"
                                   R"("words":["a",null]},"leaves":[null,{"on":true}]})",
                                   &doc),
              base::testing::IsOk());
  EXPECT_EQ(doc.title, "t\xc3\xbc");
  EXPECT_EQ(doc.count, INT64_MIN);
  EXPECT_TRUE(doc.flag);
  EXPECT_EQ(doc.ratio, 0.25);
  EXPECT_EQ(doc.leaf.on, std::optional<bool>(false));
  EXPECT_EQ(doc.leaf.words, (std::vector<std::string>{"a", ""}));
  ASSERT_EQ(doc.leaves.size(), 2u);
  EXPECT_FALSE(doc.leaves[0].on.has_value());
  EXPECT_EQ(doc.leaves[1].on, std::optional<bool>(true));
  // Integral doubles are still doubles to the library: "2.0" is no integer.
  EXPECT_EQ(DecodeThroughLibrary(R"({"count":2.0})", &doc).message(),
            "cannot decode fractional number into count of type signed 64-bit integer");
}

}  // namespace
}  // namespace json
