// Context::Stream: replies whose body is produced while it is sent.
#include <memory>
#include <string>
#include <utility>

#include "web/context.h"
#include "web/internal/exchange.h"

namespace web {

base::Status Context::Stream(int status, std::string_view content_type, BodyPieces next) {
  std::string piece;
  base::StatusOr<bool> more = next(&piece);
  if (!more.ok()) return more.status();

  if (*more && Method() == "HEAD") {
    // No body goes out; the whole one is still produced so that the headers
    // (Content-Length) and whatever the producer does on its way are those
    // of the same GET answered whole.
    std::string rest;
    while (*more) {
      rest.clear();
      more = next(&rest);
      if (!more.ok()) return more.status();
      piece += rest;
    }
  }
  if (!*more) {
    Data(status, content_type, std::move(piece));
    return base::Status::Ok();
  }

  Data(status, "", std::string());
  internal::Reply& reply = ex_.reply;
  reply.body = internal::Reply::Body::kStream;
  reply.first_piece = std::move(piece);
  reply.next = std::make_shared<internal::PieceFn>(std::move(next));
  reply.EraseField("Content-Type");
  reply.fields.emplace("Content-Type", SanitizeHeaderValue(content_type));
  return base::Status::Ok();
}

}  // namespace web
