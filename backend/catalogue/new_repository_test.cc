/*
 * Checks ChooseNewRepoDBFile against a table: each case sets DBFile on a fresh row, then expects a
 * decision and the name left stored. Only an empty name is replaced by the default, and a refused
 * name stays in the row unchanged.
 */
#include "catalogue/new_repository.h"

#include <gtest/gtest.h>

#include <string>

namespace catalogue {
namespace {

TEST(NewRepoDBFileTest, EmptyTakesTheDefaultAndAnImageNameIsRefused) {
  struct Case {
    std::string given;
    NewRepoDBFile want;
    std::string stored;
  };
  // The table expects the refusal in any letter case and with spaces around the name, while " "
  // and "x.iso.db" are kept as given.
  const Case cases[] = {
      {"", NewRepoDBFile::kDefaulted, "repo.db"},
      {"lib.db", NewRepoDBFile::kAsGiven, "lib.db"},
      {" ", NewRepoDBFile::kAsGiven, " "},  // the repository reads it as the default
      {"disc.iso", NewRepoDBFile::kNamedLikeImage, "disc.iso"},
      {"DISC.ISO", NewRepoDBFile::kNamedLikeImage, "DISC.ISO"},
      {" x.iso ", NewRepoDBFile::kNamedLikeImage, " x.iso "},
      {"x.iso.db", NewRepoDBFile::kAsGiven, "x.iso.db"},
  };
  for (const Case& c : cases) {
    models::Repository row;
    row.DBFile = c.given;
    EXPECT_EQ(ChooseNewRepoDBFile(&row), c.want) << c.given;
    EXPECT_EQ(row.DBFile, c.stored) << c.given;
  }
}

}  // namespace
}  // namespace catalogue
