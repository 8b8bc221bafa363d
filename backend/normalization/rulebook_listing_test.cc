/*
 * Checks the catalogue against a temporary rules directory. It covers byte-ordered listing, bad
 * file names, re-lookup under a lowered name, invalid names and undecodable books. It also checks
 * the JSON form of entries and the result when the environment directory is missing or unset.
 */
#include "normalization/rulebook_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "normalization/testing/rulebook_dir.h"

namespace normalization {
namespace {

using base::testing::IsOk;
using testing::kBookB;
using testing::ProviderTest;

TEST_F(ProviderTest, CatalogueListsTheDirectoryInByteOrder) {
  WriteFile(rules_ / "x.json", kBookB);
  WriteFile(rules_ / ".json", kBookB);
  WriteFile(rules_ / "a.b.v2.json", kBookB);
  WriteFile(rules_ / "Foo.V1.json", kBookB);
  WriteFile(rules_ / "a.v1.json", kBookB);
  WriteFile(rules_ / "broken.v1.json", R"({"name":"broken","version":"v1","extra":1})");
  // notes.txt falls outside the *.json pattern, so six of the seven files are listed.
  WriteFile(rules_ / "notes.txt", "ignored");

  EXPECT_EQ(GetRuleBookSearchGlob(), (rules_ / "*.json").string());
  const std::vector<AvailableRuleBook> list = ListAvailableRuleBooks();
  ASSERT_EQ(list.size(), 6u);
  const std::string bad_name = "invalid filename, expected <name>.<version>.json";

  // ".json" sorts first and has an empty stem, so it is a bad name with no Name.
  EXPECT_EQ(list[0].Path, (rules_ / ".json").string());
  EXPECT_EQ(list[0].Error, bad_name);
  EXPECT_EQ(list[0].Name, "");

  EXPECT_EQ(list[1].Path, (rules_ / "Foo.V1.json").string());
  EXPECT_EQ(list[1].Name, "foo");
  EXPECT_EQ(list[1].Version, "v1");
  EXPECT_FALSE(list[1].Valid);
  // The entry keeps the listed path "Foo.V1.json", but the error names the lower-case path the
  // lookup tried, which does not exist.
  const std::string other = (rules_ / "foo.v1.json").string();
  EXPECT_EQ(list[1].Error,
            "read rule book file \"" + other + "\": open " + other + ": no such file or directory");

  EXPECT_EQ(list[2].Name, "a.b");
  EXPECT_EQ(list[2].Version, "v2");
  // Split at the last dot, the name "a.b" still holds a dot and fails the name check, so no file
  // is read.
  EXPECT_EQ(list[2].Error, "invalid rulebook_name");

  EXPECT_EQ(list[3].Path, (rules_ / "a.v1.json").string());
  EXPECT_TRUE(list[3].Valid);
  EXPECT_EQ(list[3].Name, "a");
  EXPECT_EQ(list[3].BookName, "b");
  EXPECT_EQ(list[3].RuleCount, 1);
  EXPECT_EQ(list[3].Error, "");

  EXPECT_FALSE(list[4].Valid);
  // The unknown "extra" key makes decoding fail; only the message prefix is pinned.
  EXPECT_TRUE(list[4].Error.starts_with("decode rule book file ")) << list[4].Error;

  EXPECT_EQ(list[5].Path, (rules_ / "x.json").string());
  EXPECT_EQ(list[5].Error, bad_name);

  // Keys follow the struct order, and a valid entry has no "error" key.
  EXPECT_EQ(AvailableRuleBookToJson(list[3]).dump(),
            R"({"name":"a","version":"v1","path":")" + list[3].Path +
                R"(","valid":true,"book_name":"b","rule_count":1})");
  // A bad-name entry still emits empty name, version and book name and zero rules, with the error
  // last.
  EXPECT_EQ(AvailableRuleBookToJson(list[5]).dump(),
            R"({"name":"","version":"","path":")" + list[5].Path +
                R"(","valid":false,"book_name":"","rule_count":0,"error":")" + bad_name + "\"}");
}

TEST_F(ProviderTest, CatalogueOfAMissingEnvironmentDirectoryIsEmpty) {
  WriteFile(work_ / "normalization/rules/a.v1.json", kBookB);
  ::setenv(kRuleBookDirEnv, (root_ / "absent").c_str(), 1);
  // The glob only covers the absent directory, so the list is empty although a book exists under
  // the working directory.
  EXPECT_TRUE(ListAvailableRuleBooks().empty());
  // Lookup by name still falls back to the working directory.
  std::string path;
  auto book = ValidateRuleBookSpec("a", "v1", &path);
  ASSERT_THAT(book, IsOk()) << book.status().message();
  // Lookup by name also tries the relative candidate and returns that relative path.
  EXPECT_EQ(path, "normalization/rules/a.v1.json");
}

TEST_F(ProviderTest, CatalogueWithoutEnvironmentListsTheWorkingDirectory) {
  ::unsetenv(kRuleBookDirEnv);
  WriteFile(work_ / "normalization/rules/a.v1.json", kBookB);
  const std::vector<AvailableRuleBook> list = ListAvailableRuleBooks();
  ASSERT_EQ(list.size(), 1u);
  // With the variable unset the pattern is relative, so glob returns a relative path.
  EXPECT_EQ(list[0].Path, "normalization/rules/a.v1.json");
  EXPECT_TRUE(list[0].Valid);
}

}  // namespace
}  // namespace normalization
