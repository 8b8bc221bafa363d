/*
 * Stores strings as prefix-compressed entries in reserved blocks and moves older full blocks to an
 * unlinked temporary file. Append encodes each entry, and every 32nd entry is stored whole and
 * recorded in restarts_. When a new block is started, SpillFullBlock may send the block just
 * filled to the file. At starts from the nearest whole entry and replays forward, fetching blocks
 * through Block, which caches one spilled block. Sort rebuilds the list only when Append saw
 * strings out of order.
 */
#include "normalization/spill_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace normalization {

// Example: 300 becomes 0xAC (the low seven bits 0x2C plus the continuation bit), then 0x02.
void SpillList::PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t SpillList::GetVarint(std::string_view in, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[pos++]);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return v;
  }
}

size_t SpillList::BlocksOnDisk() const {
  return static_cast<size_t>(std::count_if(spilled_at_.begin(), spilled_at_.end(),
                                           [](uint64_t at) { return at != kInMemory; }));
}

const std::string& SpillList::Block(size_t b) const {
  if (spilled_at_[b] == kInMemory) return blocks_[b];
  // Only one spilled block is cached, so a reference to cached_ holds only until Block reads a
  // different spilled block.
  if (cached_block_ != b) {
    cached_.resize(sizes_[b]);
    size_t done = 0;
    while (done < cached_.size()) {
      const ssize_t n = ::pread(spill_fd_.get(), cached_.data() + done, cached_.size() - done,
                                static_cast<off_t>(spilled_at_[b] + done));
      if (n < 0 && errno == EINTR) continue;
      // The file is ours and unlinked: nothing else can shorten it.
      if (n <= 0) base::Fatal("scan list: temporary file read failed");
      done += static_cast<size_t>(n);
    }
    cached_block_ = b;
  }
  return cached_;
}

bool SpillList::WriteToFile(const std::string& data) {
  if (!spill_fd_.valid()) {
    // O_TMPFILE makes a file with no name in P_tmpdir, so the file goes away when spill_fd_
    // closes.
    spill_fd_.reset(::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spill_fd_.valid()) return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(spill_fd_.get(), data.data() + done, data.size() - done,
                               static_cast<off_t>(spill_end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void SpillList::SpillFullBlock() {
  // The first blocks stay in memory; each later one goes once it is full.
  if (blocks_.size() < 2) return;
  // This runs just after a new block is pushed, so b is the block just filled; with memory_blocks_
  // 16, block 16 is the first to leave memory.
  const size_t b = blocks_.size() - 2;
  if (b < memory_blocks_) return;
  const std::string& data = blocks_[b];
  if (!WriteToFile(data)) {
    memory_blocks_ = ~size_t{0};  // no file, or a full disk: the rest stays in memory
    return;
  }
  spilled_at_[b] = spill_end_;
  spill_end_ += data.size();
  // Swapping with an empty string releases the block's memory, which clear() need not do.
  std::string().swap(blocks_[b]);
}

std::string SpillList::At(size_t i) const {
  // The high 32 bits hold the block and the low 32 bits the offset. For i 70, restart 2 points at
  // entry 64, and entries 64 to 70 are replayed.
  const uint64_t at = restarts_[i / kRestartEvery];
  size_t blk = static_cast<size_t>(at >> 32);
  size_t pos = static_cast<size_t>(at & 0xffffffffu);
  std::string out;
  for (size_t j = i - i % kRestartEvery;; ++j) {
    if (pos == sizes_[blk]) {
      ++blk;
      pos = 0;
    }
    const std::string& b = Block(blk);
    const size_t shared = static_cast<size_t>(GetVarint(b, pos));
    const size_t rest = static_cast<size_t>(GetVarint(b, pos));
    // After "a/b/c.iso", an entry with shared 4 and rest "d.iso" cuts the string back to "a/b/"
    // and yields "a/b/d.iso".
    out.resize(shared);
    out.append(b, pos, rest);
    pos += rest;
    if (j == i) return out;
  }
}

void SpillList::Append(std::string_view s) {
  const bool restart = count_ % kRestartEvery == 0;
  size_t shared = 0;
  if (!restart) {
    const size_t limit = std::min(last_.size(), s.size());
    while (shared < limit && last_[shared] == s[shared]) ++shared;
  }
  // Equal neighbours also clear sorted_, so duplicates make Sort do its full rebuild.
  if (count_ > 0 && !(std::string_view(last_) < s)) sorted_ = false;
  const size_t rest = s.size() - shared;
  const size_t need = rest + 2 * 10;  // the rest and two varints at most
  // Checking spare capacity means an append never reallocates a block. Reserving at least `need`
  // gives an oversized string a block of its own.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlockBytes, need));
    spilled_at_.push_back(kInMemory);
    sizes_.push_back(0);
    SpillFullBlock();
  }
  std::string& last = blocks_.back();
  if (restart) restarts_.push_back((uint64_t{blocks_.size() - 1} << 32) | last.size());
  PutVarint(last, shared);
  PutVarint(last, rest);
  last.append(s.substr(shared));
  sizes_.back() = static_cast<uint32_t>(last.size());
  last_.assign(s);
  ++count_;
}

void SpillList::Sort() {
  if (sorted_) return;
  // Only a walk that met a folder before a file whose name sorts between the
  // folder's name and the same with a "/" (as "a" before "a.iso") gets here.
  std::vector<std::string> all;
  all.reserve(count_);
  for (size_t i = 0; i < count_; ++i) all.push_back(At(i));
  std::sort(all.begin(), all.end());
  *this = SpillList(memory_blocks_);
  for (const std::string& s : all) Append(s);
}

}  // namespace normalization
