#include "catalogue/placement.h"

#include <gtest/gtest.h>

namespace catalogue {
namespace {

TEST(HasISOExtension, FoldsCase) {
  for (const char* yes : {"/a/b.iso", "/a/b.ISO", "/a/b.IsO", "/a/b.i\xC5\xBFo", "/a/.iso"}) {
    EXPECT_TRUE(hasISOExtension(yes)) << yes;
  }
  for (const char* no :
       {"/a/b.iso.part", "/a/b", "/a.iso/b", "/a/b.isoo", "/a/b.is", "/a/b.i\xC5o"}) {
    EXPECT_FALSE(hasISOExtension(no)) << no;
  }
}

}  // namespace
}  // namespace catalogue
