/*
 * SetBytes makes the body kBytes and empties all part and stream state. The part adders append
 * without changing `body`, so kParts has to be set separately. They keep parts_length equal to the
 * sum of the part lengths, which ReplyHead sends as Content-Length.
 */
#include "web/internal/reply.h"

#include <algorithm>

#include "base/strings.h"

namespace web::internal {

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // Compares byte by byte after ASCII lowering, so "X-Multi" and "x-multi" are one key and a name
  // that is a prefix of another sorts first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return base::ToLowerASCII(x) < base::ToLowerASCII(y);
  });
}

void Reply::SetBytes(std::string body_bytes) {
  body = Body::kBytes;
  bytes = std::move(body_bytes);
  parts.clear();
  parts_length = 0;
  first_piece.clear();
  next.reset();
}

void Reply::AddBytesPart(std::string text) {
  parts_length += text.size();
  BodyPart part;
  part.length = text.size();
  part.bytes = std::move(text);
  parts.push_back(std::move(part));
}

void Reply::AddFilePart(std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length) {
  parts_length += length;
  BodyPart part;
  part.file = std::move(file);
  part.offset = offset;
  part.length = length;
  parts.push_back(std::move(part));
}

void Reply::EraseField(std::string_view name) {
  const auto range = fields.equal_range(name);
  fields.erase(range.first, range.second);
}

}  // namespace web::internal
