/*
 * Checks that recordListJSON gives exactly the text of json::Serialize(json::ToJsonList(...)). One
 * test uses records of only plain fields, and another uses records with a time and a nullable
 * boolean, which take the json::ToJson path.
 */
#include "handlers/record_list_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"
#include "models/repoiso.h"
#include "models/repository.h"

namespace handlers {
namespace {

// The fast writer must give exactly the reply writer's text.
TEST(RecordListJSONTest, MatchesTheReplyWriter) {
  // The texts cover each path of appendJSONString: an empty string and plain ASCII, escaped
  // characters, control bytes and DEL, non-ASCII UTF-8, invalid UTF-8 bytes, and the two
  // line-separator code points.
  const std::vector<std::string> texts = {
      "",
      "plain.iso",
      "quote\" backslash\\ tab\t nl\n",
      "<a href>&amp;",
      "中文 光盘.iso",
      std::string("bad \xff\xfe utf8"),
      "sep \u2028 \u2029",
      std::string("ctl \x01\x1f del \x7f"),
  };
  std::vector<models::RepoISO> records;
  // IDs count down from UINT64_MAX, and SizeBytes is -1 for the first record and near INT64_MAX
  // after that. This compares the integer output at both ends of the ranges.
  uint64_t id = UINT64_MAX;
  for (const std::string& t : texts) {
    models::RepoISO r;
    r.ID = id--;
    r.UUID = t;
    r.FileName = t;
    r.Path = "dir/" + t;
    r.MountPath = t;
    // The remainders give a mix of true and false values for both booleans.
    r.IsMissing = records.size() % 2 == 0;
    r.IsOS = records.size() % 3 == 0;
    r.MD5 = "d41d8cd98f00b204e9800998ecf8427e";
    r.SizeBytes = records.empty() ? -1 : INT64_MAX - static_cast<int64_t>(records.size());
    r.Tags = t;
    records.push_back(r);
  }
  EXPECT_EQ(recordListJSON(records), json::Serialize(json::ToJsonList(records)));
  EXPECT_EQ(recordListJSON(std::vector<models::RepoISO>{}), "[]");
}

// Records with times and nullable booleans are written as json::ToJson writes them.
TEST(RecordListJSONTest, WritesTimesAndOptionalBooleans) {
  // The three rows leave IsActive unset, set it true and set it false, so every state of the
  // nullable boolean is written.
  models::Repository unset;
  unset.ID = 1;
  unset.Name = "库 <1>";
  unset.CreatedAt = base::Time::Now();
  models::Repository active = unset;
  active.ID = 2;
  active.IsActive = true;
  models::Repository inactive = unset;
  inactive.ID = 3;
  inactive.IsActive = false;
  const std::vector<models::Repository> rows = {unset, active, inactive};
  EXPECT_EQ(recordListJSON(rows), json::Serialize(json::ToJsonList(rows)));
}

}  // namespace
}  // namespace handlers
