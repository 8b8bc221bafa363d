// The description of one reply, as a handler's calls on its Context build it on
// a worker thread, for the event loop to write without the worker: a status,
// header fields, and a body that is bytes, a list of parts (bytes and spans of
// an open file), or a stream of pieces produced on a worker as the loop asks
// for them.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace web::internal {

// Header names compared without regard to ASCII case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Reply fields in the order they are written: by name, compared without
// case; fields of one name in the order they were added.
using ReplyFields = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// An open file a reply is sent from; closed when the last part using it is done.
class OpenFile {
 public:
  explicit OpenFile(base::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// One part of a body: `bytes`, or `length` bytes of `file` from `offset`.
struct BodyPart {
  std::string bytes;
  std::shared_ptr<const OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Produces the next piece of a streamed body (Context::BodyPieces).
using PieceFn = std::function<base::StatusOr<bool>(std::string* out)>;

struct Reply {
  enum class Body {
    kBytes,   // `bytes`, sent with its Content-Length
    kParts,   // `parts` one after the other, `parts_length` bytes in all
    kStream,  // `first_piece`, then the pieces of `next`, chunked
  };
  int status = 200;
  ReplyFields fields;
  Body body = Body::kBytes;
  std::string bytes;
  std::vector<BodyPart> parts;
  uint64_t parts_length = 0;
  std::string first_piece;
  std::shared_ptr<PieceFn> next;  // kStream: called on a worker for each later piece

  // Replaces the body by `bytes` (dropping parts and stream).
  void SetBytes(std::string body_bytes);
  void AddBytesPart(std::string text);
  void AddFilePart(std::shared_ptr<const OpenFile> file, uint64_t offset, uint64_t length);
  bool HasField(std::string_view name) const { return fields.find(name) != fields.end(); }
  void EraseField(std::string_view name);
};

}  // namespace web::internal
