/*
 * Tests for how repository roots relate and when a candidate root or a file collides with
 * registered repositories. relateRoots is checked on whole path elements. findRootOverlap is
 * checked against a list of registered places, where the basic repository is exempt and resolved
 * link targets count as well. liesInOtherRepository is checked against both the roots and the
 * database folders of the others.
 */
#include "repository/repo_overlap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace repository {
namespace {

TEST(RelateRootsTest, ByWholeElements) {
  struct Case {
    const char* root;
    const char* other;
    RootRelation want;
  };
  // Each relation reads as `root` measured against `other`. "/home/ra" and "/home/rab" share
  // characters but no element, so they stay apart. A trailing slash, a doubled slash and "a/.."
  // all compare as the same root.
  const Case cases[] = {
      {"/home/ra", "/home/ra", RootRelation::kSame},
      {"/home/ra/", "/home//ra", RootRelation::kSame},
      {"/home/ra/sub", "/home/ra", RootRelation::kInside},
      {"/home/ra", "/home/ra/sub/deeper", RootRelation::kAround},
      {"/home/ra", "/home/rab", RootRelation::kApart},
      {"/home/rab", "/home/ra", RootRelation::kApart},
      {"/home/ra", "/home/rb", RootRelation::kApart},
      {"/", "/home", RootRelation::kAround},
      {"/home", "/", RootRelation::kInside},
      {"/home/a/../ra", "/home/ra", RootRelation::kSame},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relateRoots(c.root, c.other), c.want) << c.root << " vs " << c.other;
  }
}

// The database sits directly in the root as "repo.db", so root and database folder coincide unless
// a test moves db_path.
RegisteredPlace Place(uint64_t id, bool basic, std::string root) {
  RegisteredPlace p;
  p.id = id;
  p.basic = basic;
  p.root = root;
  p.db_path = root + "/repo.db";
  return p;
}

TEST(FindRootOverlapTest, RefusesSameInsideAroundButNotTheBasicRepository) {
  const std::vector<RegisteredPlace> others = {Place(1, true, "/home"), Place(2, false, "/home/ra"),
                                               Place(3, false, "/media/usb1/lib")};
  struct Case {
    const char* candidate;
    std::optional<uint64_t> want_id;
    RootRelation want_relation;
  };
  // "/media/usb1/lib" and "/media/usb1/library" share a prefix of characters only, so no overlap
  // is found.
  const Case cases[] = {
      {"/home/ra", 2, RootRelation::kSame},
      {"/home/ra/inner", 2, RootRelation::kInside},
      {"/home/x", std::nullopt, RootRelation::kApart},  // inside the basic root only
      {"/media/usb1", 3, RootRelation::kAround},
      {"/media/usb1/library", std::nullopt, RootRelation::kApart},
  };
  for (const Case& c : cases) {
    // The candidate is not basic and has no resolved root (empty), so only lexical overlaps are
    // found here.
    std::optional<RootOverlap> got = findRootOverlap(false, c.candidate, "", others);
    ASSERT_EQ(got.has_value(), c.want_id.has_value()) << c.candidate;
    if (!got) continue;
    EXPECT_EQ(got->id, *c.want_id) << c.candidate;
    EXPECT_EQ(got->relation, c.want_relation) << c.candidate;
  }
  // The basic repository over the home root holds the others by design.
  EXPECT_FALSE(findRootOverlap(true, "/home", "", others).has_value());
  // A root that reaches another one through a link overlaps it too.
  std::vector<RegisteredPlace> linked = {Place(2, false, "/home/ra")};
  linked[0].resolved_root = "/srv/ra";
  // "/home/alias" is apart from "/home/ra" lexically, but its resolved "/srv/ra" equals the
  // other's resolved_root, so the result is kSame.
  std::optional<RootOverlap> got = findRootOverlap(false, "/home/alias", "/srv/ra", linked);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->relation, RootRelation::kSame);
}

TEST(LiesInOtherRepositoryTest, RootsAndDatabaseFoldersOfOthers) {
  std::vector<RegisteredPlace> others = {Place(1, true, "/home"), Place(2, false, "/home/ra")};
  RegisteredPlace elsewhere_db = Place(3, false, "/home/rc");
  // The database folder "/home/dbs" is now apart from the root "/home/rc", so a file there counts
  // as lying in this repository too.
  elsewhere_db.db_path = "/home/dbs/rc.db";
  others.push_back(elsewhere_db);

  EXPECT_TRUE(liesInOtherRepository("/home/ra/manual_added/only.iso", "", others));
  EXPECT_TRUE(liesInOtherRepository("/home/dbs/x.iso", "", others));
  EXPECT_FALSE(liesInOtherRepository("/home/rab/x.iso", "", others));
  // Lying in the basic repository's tree alone does not count.
  EXPECT_FALSE(liesInOtherRepository("/home/lib/x.iso", "", others));
  // A link that leads into another repository does.
  EXPECT_TRUE(liesInOtherRepository("/home/lib/x.iso", "/home/ra/x.iso", others));
}

}  // namespace
}  // namespace repository
