/*
 * Checks that ScannedISOList records match freshly scanned ones and that ids follow SetIds, both
 * as a range and one per row.
 */
#include "normalization/scanned_iso_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/tag.h"

namespace normalization {
namespace {

ScannedISOList ListOf(const std::vector<std::string>& paths) {
  ScannedISOList list;
  for (const std::string& p : paths) list.Append(p);
  return list;
}

TEST(ScannedISOListTest, RecordsAreNewScannedOnes) {
  // The second path tests the split at the last slash: "a/b/Deep (v1.1).ISO" keeps only "Deep
  // (v1.1).ISO" as its file name.
  const ScannedISOList list = ListOf({"top [EU].iso", "a/b/Deep (v1.1).ISO"});
  struct Case {
    size_t index;
    const char* file_name;
    const char* path;
  } cases[] = {
      {0, "top [EU].iso", "top [EU].iso"},
      {1, "Deep (v1.1).ISO", "a/b/Deep (v1.1).ISO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const models::RepoISO rec = list.Record(c.index);
    EXPECT_EQ(rec.ID, 0u);
    EXPECT_EQ(rec.FileName, c.file_name);
    EXPECT_EQ(rec.Path, c.path);
    EXPECT_EQ(rec.Tags, models::ExtractTagsFromFileName(c.file_name));
    EXPECT_EQ(rec.SizeBytes, models::UnknownRepoISOSizeBytes);
  }
}

TEST(ScannedISOListTest, IdsAreARangeOrOneEach) {
  ScannedISOList list = ListOf({"a.iso", "b.iso", "c.iso"});
  EXPECT_EQ(list.Id(2), 0u) << "not stored yet";

  list.SetIds(100, {});
  EXPECT_EQ(list.Id(0), 100u);
  EXPECT_EQ(list.Id(2), 102u);
  EXPECT_EQ(list.Record(1).ID, 101u);

  // With a non-empty vector the first argument 7 plays no part, so row 1 reads ids_[1], which is
  // 9.
  list.SetIds(7, {7, 9, 40});
  EXPECT_EQ(list.Id(1), 9u);
  EXPECT_EQ(list.Record(2).ID, 40u);

  // ClearIds resets both the start and the vector, so every row falls back to 0.
  list.ClearIds();
  EXPECT_EQ(list.Id(0), 0u);
  EXPECT_EQ(list.Id(2), 0u);
}

}  // namespace
}  // namespace normalization
