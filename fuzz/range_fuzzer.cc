// The Range header parser on arbitrary header values and file sizes.
// Invariants: a satisfiable answer holds 1..kMaxRanges ranges, each of at
// least one byte and inside [0, size), their lengths adding up to no more
// than the file; the other answers hold no range. The file-answer planner
// gives a partial answer only with ranges inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web/internal/range.h"

namespace {

void CheckRanges(const std::vector<web::ByteRange>& ranges, uint64_t size) {
  uint64_t total = 0;
  for (const auto& r : ranges) {
    if (r.length == 0 || r.start >= size || r.length > size - r.start) std::abort();
    total += r.length;
    if (total > size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first eight bytes pick the file size (small sizes most of the time),
  // the rest is the header.
  uint64_t file_size = 0;
  if (size >= 8) {
    std::memcpy(&file_size, data, 8);
    if (data[0] & 1) file_size %= 4096;
    data += 8;
    size -= 8;
  }
  std::string_view header(reinterpret_cast<const char*>(data), size);

  web::RangeRequest req = web::ParseRange(header, file_size);
  switch (req.kind) {
    case web::RangeRequest::Kind::kSatisfiable:
      if (req.ranges.empty() || req.ranges.size() > web::kMaxRanges) std::abort();
      CheckRanges(req.ranges, file_size);
      break;
    case web::RangeRequest::Kind::kIgnore:
    case web::RangeRequest::Kind::kUnsatisfiable:
      if (!req.ranges.empty()) std::abort();
      break;
  }

  web::FileConditions c;
  c.method = "GET";
  c.range = header;
  web::FilePlan plan = web::PlanFileResponse(c, file_size, 1700000000);
  if (plan.answer == web::FilePlan::Answer::kPartial) {
    if (plan.ranges.empty()) std::abort();
    CheckRanges(plan.ranges, file_size);
  } else if (!plan.ranges.empty()) {
    std::abort();
  }
  // The same text in the conditional headers must not break the planner.
  c.if_range = header;
  c.if_modified_since = header;
  c.if_unmodified_since = header;
  c.if_none_match = header;
  (void)web::PlanFileResponse(c, file_size, 1700000000);
  return 0;
}
