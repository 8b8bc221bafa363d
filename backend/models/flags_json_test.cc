#include "models/flags_json.h"

#include <gtest/gtest.h>

#include <string>

namespace models {
namespace {

TEST(ReadFlagsObjectTest, AnythingButAnObjectIsEmpty) {
  for (const char* text : {"", "   ", "null", "[1,2]", "\"text\"", "42", "{broken", "{}"}) {
    nlohmann::json got = ReadFlagsObject(text);
    EXPECT_TRUE(got.is_object()) << text;
    EXPECT_TRUE(got.empty()) << text;
  }
  nlohmann::json got = ReadFlagsObject(" {\"rulebook_name\":\"x\",\"n\":9007199254740993} ");
  EXPECT_EQ(got["rulebook_name"], "x");
  EXPECT_EQ(got["n"].get<uint64_t>(), 9007199254740993u);
}

// A stored text may nest without end; past the limit it reads as text that
// is not valid JSON, so that writing some keys back never recurses through it.
TEST(ReadFlagsObjectTest, NestingPastTheLimitReadsAsEmpty) {
  const auto nested = [](int levels) {  // the top object and levels - 1 arrays in it
    return "{\"deep\":" + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') +
           ",\"rulebook_name\":\"noop\"}";
  };
  const nlohmann::json at_limit = ReadFlagsObject(nested(kMaxFlagsDepth));
  EXPECT_EQ(at_limit.value("rulebook_name", ""), "noop");
  EXPECT_TRUE(ReadFlagsObject(nested(kMaxFlagsDepth + 1)).empty());

  const std::string far_past = nested(200000);
  EXPECT_TRUE(ReadFlagsObject(far_past).empty());
  EXPECT_EQ(WriteFlagsObject(far_past, {{"rulebook_name", "x"}}), "{\"rulebook_name\":\"x\"}");
  const std::string kept = WriteFlagsObject(nested(kMaxFlagsDepth), {{"rulebook_name", "x"}});
  EXPECT_EQ(ReadFlagsObject(kept)["deep"], ReadFlagsObject(nested(kMaxFlagsDepth))["deep"]);
}

TEST(WriteFlagsObjectTest, Table) {
  struct Case {
    const char* existing;
    nlohmann::json updates;
    const char* want;
  } cases[] = {
      {"", {{"rulebook_name", "os"}}, "{\"rulebook_name\":\"os\"}"},
      {"null", {{"b", 1}}, "{\"b\":1}"},
      {"[1,2,3]", {{"b", 1}}, "{\"b\":1}"},
      {"{not json", {{"b", true}}, "{\"b\":true}"},
      // Other keys keep their values, big integers stay exact, keys ascend.
      {"{\"z\":9007199254740993,\"legacy_base_iso_done\":true,\"neg\":-9007199254740993}",
       {{"rulebook_version", "v1"}, {"rulebook_name", "os"}},
       "{\"legacy_base_iso_done\":true,\"neg\":-9007199254740993,\"rulebook_name\":\"os\","
       "\"rulebook_version\":\"v1\",\"z\":9007199254740993}"},
      {"{\"a\":{\"y\":1,\"x\":[1,2.5,\"s\"]},\"b\":\"old\"}",
       {{"b", "new"}},
       "{\"a\":{\"x\":[1,2.5,\"s\"],\"y\":1},\"b\":\"new\"}"},
      // A null update removes the key.
      {"{\"a\":1,\"b\":2}", {{"a", nullptr}}, "{\"b\":2}"},
      // Texts are written as replies write them.
      {"{}", {{"k", "<a&b>"}}, "{\"k\":\"\\u003ca\\u0026b\\u003e\"}"},
      {"{\"keep\":1}", nlohmann::json::object(), "{\"keep\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteFlagsObject(c.existing, c.updates), c.want) << c.existing;
  }
}

}  // namespace
}  // namespace models
