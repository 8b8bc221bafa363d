// Context::Stream: replies whose body is produced while it is sent.
#include <memory>
#include <string>
#include <utility>

#include "web/context.h"

namespace web {
namespace {

// What the engine's chunk provider keeps between its calls.
struct PieceStream {
  Context::BodyPieces next;
  std::string piece;          // reused for every piece
  bool first_pending = true;  // `piece` holds the first piece, not yet sent
};

}  // namespace

base::Status Context::Stream(int status, std::string_view content_type, BodyPieces next) {
  auto stream = std::make_shared<PieceStream>();
  stream->next = std::move(next);
  base::StatusOr<bool> more = stream->next(&stream->piece);
  if (!more.ok()) return more.status();

  if (*more && Method() == "HEAD") {
    // No body goes out; the whole one is still produced so that the headers
    // (Content-Length) and whatever the producer does on its way are those
    // of the same GET answered whole.
    std::string rest;
    while (*more) {
      rest.clear();
      more = stream->next(&rest);
      if (!more.ok()) return more.status();
      stream->piece += rest;
    }
  }
  if (!*more) {
    Data(status, content_type, std::move(stream->piece));
    return base::Status::Ok();
  }

  Data(status, "", std::string());
  // The engine never calls the provider with an empty write in between: a
  // write of no bytes would end its chunk loop without the closing chunk.
  res_.set_chunked_content_provider(
      SanitizeHeaderValue(content_type), [stream](size_t /*offset*/, httplib::DataSink& sink) {
        try {
          if (!stream->first_pending) {
            stream->piece.clear();
            base::StatusOr<bool> more = stream->next(&stream->piece);
            if (!more.ok()) return false;
            if (!*more) stream->next = nullptr;  // the last piece
          }
          stream->first_pending = false;
          if (!stream->piece.empty() && !sink.write(stream->piece.data(), stream->piece.size())) {
            return false;
          }
          if (!stream->next) sink.done();
          return true;
        } catch (...) {
          return false;
        }
      });
  return base::Status::Ok();
}

}  // namespace web
