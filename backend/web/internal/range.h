// Byte ranges and conditional requests of file responses, as pure functions
// of the request headers and the file's size and modification time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace web {

// One satisfiable range: `length` (at least 1) bytes from `start`, inside the file.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeRequest {
  enum class Kind {
    kIgnore,         // no Range, or one that is malformed: the whole file
    kSatisfiable,    // at least one range overlaps the file
    kUnsatisfiable,  // well-formed, but no range overlaps the file (416)
  };
  Kind kind = Kind::kIgnore;
  std::vector<ByteRange> ranges;  // in request order, when satisfiable
};

// Ranges a request may name; a longer list is ignored as a whole.
inline constexpr size_t kMaxRanges = 100;

// Reads a Range header value ("bytes=0-0", "bytes=-1", "bytes=5-", lists
// separated by commas with optional blanks) against a file of `size` bytes:
// ends past the file are clipped, a suffix longer than the file means the
// whole file, ranges starting at or past the end are dropped. Numbers of any
// length are read without overflow. Malformed values ("bytes=5-1",
// "items=0-1", "bytes=x-"), more than kMaxRanges ranges, and lists whose
// lengths add up to more than the file are ignored.
RangeRequest ParseRange(std::string_view header, uint64_t size);

// The request headers that decide a file answer; empty views when absent.
struct FileConditions {
  std::string_view method = {};
  std::string_view range = {};
  std::string_view if_range = {};
  std::string_view if_match = {};
  std::string_view if_none_match = {};
  std::string_view if_modified_since = {};
  std::string_view if_unmodified_since = {};
};

struct FilePlan {
  enum class Answer {
    kWhole = 200,
    kPartial = 206,
    kNotModified = 304,
    kPreconditionFailed = 412,
    kUnsatisfiable = 416,
  };
  Answer answer = Answer::kWhole;
  std::vector<ByteRange> ranges;  // kPartial only: one, or several for multipart
};

// Decides the answer for a file of `size` bytes last modified at
// `mtime_seconds` (nullopt when unknown; times at the Unix epoch count as
// unknown). Files carry no entity tag, so If-Match passes only for "*" and
// If-None-Match matches only "*". Order of evaluation: If-Match, else
// If-Unmodified-Since (412 when modified since); If-None-Match, else
// If-Modified-Since for GET/HEAD (304 when not modified since); then Range for
// GET/HEAD, applied only when If-Range is absent or is exactly the
// modification time.
FilePlan PlanFileResponse(const FileConditions& c, uint64_t size,
                          std::optional<int64_t> mtime_seconds);

}  // namespace web
