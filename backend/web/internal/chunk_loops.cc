#include "web/internal/chunk_loops.h"

#include <bit>
#include <string_view>
#include <utility>

namespace web::internal {
namespace {

// Runs of one-byte chunks ("CRLF 1 CRLF <byte>", six bytes each) are read
// kOneByteGroup chunks at a time, each group compared under a mask that
// leaves out its data bytes, as kOneByteWords eight-byte words.
constexpr size_t kOneByteGroup = 8;
constexpr size_t kOneByteGroupBytes = kOneByteGroup * 6;
constexpr size_t kOneByteWords = kOneByteGroupBytes / 8;
static_assert(kOneByteGroupBytes % 8 == 0, "a group is a whole number of words");

// A group's bytes as sent, its data bytes 0, and 0xff at each byte that is
// not data.
struct OneByteGroupBytes {
  std::array<uint8_t, kOneByteGroupBytes> line;
  std::array<uint8_t, kOneByteGroupBytes> mask;
};
constexpr OneByteGroupBytes kOneByteGroupBytesShape = [] {
  constexpr std::string_view kChunkLine = "\r\n1\r\n";
  OneByteGroupBytes shape{};
  for (size_t i = 0; i < kOneByteGroupBytes; ++i) {
    const bool data = i % 6 == kChunkLine.size();
    shape.line[i] = data ? 0 : static_cast<uint8_t>(kChunkLine[i % 6]);
    shape.mask[i] = data ? 0 : 0xff;
  }
  return shape;
}();

// The same as words, as loaded from memory.
struct OneByteGroupShape {
  std::array<uint64_t, kOneByteWords> line;
  std::array<uint64_t, kOneByteWords> mask;
};
constexpr OneByteGroupShape kOneByteGroupShape = [] {
  const auto word = [](const std::array<uint8_t, kOneByteGroupBytes>& bytes, size_t w) {
    std::array<uint8_t, 8> eight{};
    for (size_t i = 0; i < 8; ++i) eight[i] = bytes[8 * w + i];
    return std::bit_cast<uint64_t>(eight);
  };
  OneByteGroupShape shape{};
  for (size_t w = 0; w < kOneByteWords; ++w) {
    shape.line[w] = word(kOneByteGroupBytesShape.line, w);
    shape.mask[w] = word(kOneByteGroupBytesShape.mask, w);
  }
  return shape;
}();

// The line of a tiny chunk ("CRLF <digit> CRLF") as the eight bytes read
// from where it begins, the digit and the three bytes after the line left
// out by the mask; a tiny chunk has at most 15 bytes of data, and
// TinyChunks reads at most kTinyReadBytes from where a chunk or a group of
// one-byte chunks begins.
constexpr uint64_t kTinyLineMask =
    std::bit_cast<uint64_t>(std::array<uint8_t, 8>{0xff, 0xff, 0, 0xff, 0xff, 0, 0, 0});
constexpr uint64_t kTinyLine =
    std::bit_cast<uint64_t>(std::array<uint8_t, 8>{'\r', '\n', 0, '\r', '\n', 0, 0, 0});
constexpr ptrdiff_t kTinyMaxData = 15;
constexpr size_t kTinyReadBytes = std::max(5 + kTinySlack, kOneByteGroupBytes);

// Whether the kOneByteGroupBytes at `p` are a group of one-byte chunks,
// each word compared as one; written out word by word, so that the loads and
// compares of a group go side by side.
template <size_t... kWord>
bool IsOneByteGroup(const char* p, std::index_sequence<kWord...>) {
  const auto differs = [p](size_t w) {
    uint64_t word;
    std::memcpy(&word, p + 8 * w, sizeof word);
    return (word ^ kOneByteGroupShape.line[w]) & kOneByteGroupShape.mask[w];
  };
  return (differs(kWord) | ...) == 0;
}

// The data bytes of the group at `p`, one after the other.
template <size_t... kChunk>
void CopyOneByteGroup(const char* p, char* out, std::index_sequence<kChunk...>) {
  ((out[kChunk] = p[6 * kChunk + 5]), ...);
}

// The groups of one-byte chunks at `p` (at the CRLF before a line) while
// each begins at or before `limit`: their data goes to *out, which moves
// past it, and the answer is where the groups stop. Nothing in a group
// depends on the one before, so groups go as fast as they can be loaded,
// rather than at the pace of one chunk's size deciding where the next
// begins. Compared in words (one load, xor and mask per eight bytes): linear
// in the bytes and the same on every machine.
const char* OneByteGroups(const char* p, const char* limit, char** out) {
  char* o = *out;
  while (p <= limit && IsOneByteGroup(p, std::make_index_sequence<kOneByteWords>())) {
    CopyOneByteGroup(p, o, std::make_index_sequence<kOneByteGroup>());
    o += kOneByteGroup;
    p += kOneByteGroupBytes;
  }
  *out = o;
  return p;
}

// TinyChunks: this is the shape of a body sent as tiny chunks, where the cost per chunk
// is the whole cost, so each chunk is one masked compare of its line's five
// bytes, one table read for its size and one copy of 16 bytes whatever its
// size; past a one-byte chunk, the ones that follow it go by groups (see
// OneByteGroups). No bound is checked per chunk beyond one compare against
// `limit`: a chunk takes at most 20 bytes, a group 48, and each gives fewer
// bytes than it takes, so one that begins at or before `limit` can be read
// whole (and 16 bytes of data copied) before `end`, and its data fits in
// `room` with the slack. Kept out of line: once per run it costs nothing,
// and inlined it leaves the loop of PlainChunks for other chunks with fewer
// registers.
}  // namespace

[[gnu::noinline]] const char* TinyChunks(const char* p, const char* end, size_t room, char* out,
                                         size_t* gathered) {
  *gathered = 0;
  const ptrdiff_t reach = std::min(end - p - static_cast<ptrdiff_t>(kTinyReadBytes),
                                   static_cast<ptrdiff_t>(room) - kTinyMaxData);
  if (reach < 0) return p;
  const char* const limit = p + reach;
  char* o = out;
  while (p <= limit) {
    uint64_t line;
    std::memcpy(&line, p, sizeof line);
    if ((line & kTinyLineMask) != kTinyLine) break;
    const auto digit = static_cast<unsigned char>(p[2]);
    // 1 to 15: not the last chunk, and a hex digit.
    if (static_cast<uint8_t>(kHexValue[digit] - 1) >= kTinyMaxData) break;
    // The same value worked out from the digit itself ('1'-'9' are 0x31-0x39,
    // 'A'-'F' and 'a'-'f' 0x41-0x46 and 0x61-0x66): where the next chunk
    // begins then waits for one load per chunk, not for a table read too.
    const size_t size = (digit & 0xfu) + 9u * (digit >> 6);
    std::memcpy(o, p + 5, kTinySlack);
    o += size;
    p += 5 + size;
    if (size == 1) p = OneByteGroups(p, limit, &o);
  }
  *gathered = static_cast<size_t>(o - out);
  return p;
}

}  // namespace web::internal
