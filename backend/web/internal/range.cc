/*
 * Decides how a file is answered from the request's conditional and Range headers.
 * PlanFileResponse checks If-Match or If-Unmodified-Since, then If-None-Match or
 * If-Modified-Since. Only when neither gives 412 or 304 does it read Range through ParseRange,
 * gated by If-Range. ParseRange turns the header into clipped ByteRanges, or tells that it is to
 * be ignored or cannot be satisfied. Dates are read with ParseHTTPDate.
 */
#include "web/internal/range.h"

#include <limits>

#include "base/strings.h"
#include "web/internal/http_date.h"

namespace web {
namespace {

// A non-empty run of decimal digits; values beyond uint64 saturate, which is
// exact enough for comparing against a file size.
bool ParseDigits(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // A digit is added only when v * 10 + d fits; once v is kMax it stays there, since kMax is
    // above (kMax - d) / 10.
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
  }
  *out = v;
  return true;
}

bool IsGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// "*" or a list containing "*"; files have no entity tag that could match otherwise.
bool ListHasStar(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    // Each item is trimmed, so " * " counts, while an empty item simply fails the comparison.
    if (base::TrimSpaceAndTab(value.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

RangeRequest ParseRange(std::string_view header, uint64_t size) {
  RangeRequest ignore;
  header = base::TrimSpaceAndTab(header);
  constexpr std::string_view kUnit = "bytes=";
  // The unit is compared without case, so "BYTES=" is read too, while "bytes 0-1" or "items="
  // leave the whole file.
  if (!base::HasPrefixFoldASCII(header, kUnit)) {
    return ignore;
  }
  std::string_view rest = header.substr(kUnit.size());
  RangeRequest out;
  bool any_spec = false;
  size_t specs = 0;
  uint64_t total = 0;
  while (true) {
    const size_t comma = rest.find(',');
    // With no comma left, substr takes the last spec; empty specs, as in "0-1,,3-3", are skipped
    // and not counted.
    const std::string_view spec = base::TrimSpaceAndTab(rest.substr(0, comma));
    if (!spec.empty()) {
      // The count also includes specs that are later dropped for starting past the end.
      if (++specs > kMaxRanges) return ignore;
      any_spec = true;
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return ignore;
      const std::string_view first = base::TrimSpaceAndTab(spec.substr(0, dash));
      const std::string_view last = base::TrimSpaceAndTab(spec.substr(dash + 1));
      uint64_t a = 0, b = 0;
      if (first.empty()) {
        // Suffix range: the last b bytes.
        if (!ParseDigits(last, &b)) return ignore;
        // A zero suffix or an empty file adds nothing. With size 10, "-100" clips to len 10 and
        // gives {0, 10}, and "-1" gives {9, 1}.
        if (b > 0 && size > 0) {
          const uint64_t len = b < size ? b : size;
          out.ranges.push_back({size - len, len});
        }
      } else {
        if (!ParseDigits(first, &a)) return ignore;
        if (last.empty()) {
          // An open range runs to the end, so "5-" on 10 bytes gives {5, 5}; a start at or past
          // the end adds nothing.
          if (a < size) out.ranges.push_back({a, size - a});
        } else {
          if (!ParseDigits(last, &b) || b < a) return ignore;
          if (a < size) {
            // size - 1 cannot wrap because a < size means size is at least 1; "8-100" on 10 bytes
            // gives end 9 and {8, 2}.
            const uint64_t end = b < size - 1 ? b : size - 1;
            out.ranges.push_back({a, end - a + 1});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Only "bytes=" followed by empty or blank specs arrives here with no spec, and it is ignored
  // rather than unsatisfiable.
  if (!any_spec) return ignore;
  // Well-formed, but every range was dropped: "bytes=10-" on 10 bytes, "bytes=-0", or any range of
  // an empty file.
  if (out.ranges.empty()) {
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  for (const ByteRange& r : out.ranges) {
    // Each length is at most size, so this cannot overflow before it exceeds size.
    total += r.length;
    // "0-,0-" on 10 bytes sums to 20 and is ignored as a whole.
    if (total > size) return ignore;
  }
  out.kind = RangeRequest::Kind::kSatisfiable;
  return out;
}

FilePlan PlanFileResponse(const FileConditions& c, uint64_t size, std::optional<int64_t> mtime) {
  using Answer = FilePlan::Answer;
  // A time at the epoch is as good as none.
  const bool known = mtime.has_value() && *mtime != 0;
  const int64_t modified = known ? *mtime : 0;
  FilePlan plan;

  // A non-empty If-Match decides alone, and If-Unmodified-Since is then not read; a list without
  // "*" fails because no tag can match.
  if (!c.if_match.empty()) {
    if (!ListHasStar(c.if_match)) return {Answer::kPreconditionFailed, {}};
  } else if (!c.if_unmodified_since.empty() && known) {
    const auto t = ParseHTTPDate(base::TrimSpaceAndTab(c.if_unmodified_since));
    // A date that cannot be read is ignored; the precondition fails only when the file was
    // modified after the given second.
    if (t && modified > *t) return {Answer::kPreconditionFailed, {}};
  }

  if (!c.if_none_match.empty()) {
    if (ListHasStar(c.if_none_match)) {
      // "*" matches any existing file: GET and HEAD get 304, other methods get 412.
      return {IsGetOrHead(c.method) ? Answer::kNotModified : Answer::kPreconditionFailed, {}};
    }
  } else if (!c.if_modified_since.empty() && IsGetOrHead(c.method) && known) {
    const auto t = ParseHTTPDate(base::TrimSpaceAndTab(c.if_modified_since));
    // Equal to or before the given date counts as not modified, so the very same second gives 304.
    if (t && modified <= *t) return {Answer::kNotModified, {}};
  }

  // Range is read only for GET and HEAD; any other method gets the whole file.
  if (c.range.empty() || !IsGetOrHead(c.method)) return plan;
  if (!c.if_range.empty()) {
    const std::string_view ir = base::TrimSpaceAndTab(c.if_range);
    // An entity tag never matches; a date must be exactly the modification time.
    if (ir.empty() || ir.front() == '"' || ir.substr(0, 2) == "W/") return plan;
    const auto t = ParseHTTPDate(ir);
    // A date that cannot be read, an unknown time, or any other second leaves the whole file.
    if (!t || !known || *t != modified) return plan;
  }
  RangeRequest r = ParseRange(c.range, size);
  switch (r.kind) {
    case RangeRequest::Kind::kIgnore:
      return plan;
    case RangeRequest::Kind::kUnsatisfiable:
      return {Answer::kUnsatisfiable, {}};
    case RangeRequest::Kind::kSatisfiable:
      return {Answer::kPartial, std::move(r.ranges)};
  }
  // Reached only if r.kind holds none of the listed values.
  return plan;
}

}  // namespace web
