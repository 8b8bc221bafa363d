#include "repository/repo_claims.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace repository {
namespace {

// A claim takes all its ids or none, and gives them back when it goes,
// moved or not.
TEST(RepoClaimsTest, ClaimTakesAllOrNoneAndGivesBackWhenItGoes) {
  RepoClaims table;
  std::optional<RepoClaim> first = RepoClaim::Take(table, {1, 2});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(table.Claimed(1));
  EXPECT_TRUE(table.Claimed(2));
  EXPECT_FALSE(RepoClaim::Take(table, {2, 3}).has_value());
  EXPECT_FALSE(table.Claimed(3)) << "a refused claim holds nothing";
  {
    std::optional<RepoClaim> third = RepoClaim::Take(table, {3});
    ASSERT_TRUE(third.has_value());
    RepoClaim moved = std::move(*third);
    third.reset();
    EXPECT_TRUE(table.Claimed(3)) << "the moved-from claim gave nothing back";
  }
  EXPECT_FALSE(table.Claimed(3));
  first.reset();
  EXPECT_FALSE(table.Claimed(1));
  EXPECT_TRUE(RepoClaim::Take(table, {2, 3}).has_value());
}

}  // namespace
}  // namespace repository
