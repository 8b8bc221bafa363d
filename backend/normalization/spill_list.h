// A list of strings (the relative paths of a scan) held compactly, spilling
// to an unlinked temporary file so that memory stays flat however long it
// grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace normalization {

// Strings kept as what they do not share with the one before them (the paths
// of one folder share most of their bytes), in fixed blocks that are never
// copied as the list grows; a whole string is built only when asked for.
// Past `memory_blocks` full blocks, the full blocks go to an unlinked
// temporary file and are read back one at a time (without a temporary file,
// or once writing to it fails, they stay in memory). Moves, not copies; one
// thread at a time.
class SpillList {
 public:
  static constexpr size_t kMemoryBlocks = 16;

  explicit SpillList(size_t memory_blocks = kMemoryBlocks) : memory_blocks_(memory_blocks) {}
  SpillList(SpillList&&) noexcept = default;
  SpillList& operator=(SpillList&&) noexcept = default;
  SpillList(const SpillList&) = delete;
  SpillList& operator=(const SpillList&) = delete;

  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // The string at `i` (< Size()), byte for byte as appended.
  std::string At(size_t i) const;
  // How many full blocks have gone to the temporary file.
  size_t BlocksOnDisk() const;

  void Append(std::string_view s);
  // Puts the strings in ascending byte order: nothing to do when they were
  // appended in that order, as a scan's paths mostly are.
  void Sort();

  // The entries' varints: seven bits a byte, low bits first, the high bit set
  // on every byte but the last. GetVarint reads one at `pos` of `in` and moves
  // `pos` past it; `in` holds a whole varint there.
  static void PutVarint(std::string& out, uint64_t v);
  static uint64_t GetVarint(std::string_view in, size_t& pos);

 private:
  // Every this many strings one is kept whole, so that any string is rebuilt
  // from at most this many entries.
  static constexpr size_t kRestartEvery = 32;
  static constexpr size_t kBlockBytes = size_t{256} << 10;
  static constexpr uint64_t kInMemory = ~uint64_t{0};

  // The block `b`, from memory or read back from the file.
  const std::string& Block(size_t b) const;
  // Sends the block before the one just started to the file, unless it is
  // one of the first `memory_blocks_`.
  void SpillFullBlock();
  // Writes `data` at the end of the file (opened on first use); false when
  // there is no file or it cannot take the bytes.
  bool WriteToFile(const std::string& data);

  // Entries: the length of the prefix shared with the previous string and the
  // length of the rest (both as varints), then the rest. An entry never
  // spans two blocks. A block in the file is empty here; its place there is
  // in spilled_at_.
  size_t memory_blocks_;
  std::vector<std::string> blocks_;
  std::vector<uint64_t> spilled_at_;  // offset in the file, or kInMemory
  std::vector<uint32_t> sizes_;       // bytes of each block
  base::UniqueFd spill_fd_;           // the unlinked temporary file
  uint64_t spill_end_ = 0;            // bytes written to it
  mutable std::string cached_;        // the last block read back
  mutable size_t cached_block_ = ~size_t{0};
  std::vector<uint64_t> restarts_;  // block << 32 | offset of each whole entry
  std::string last_;                // the string appended last
  size_t count_ = 0;
  bool sorted_ = true;
};

}  // namespace normalization
