// What a handler sees of one request and how it answers.
//
//   void GetThing(web::Context& ctx) {
//     const std::string id = ctx.Param("id");
//     if (id.empty()) return ctx.JSONError(400, "missing id");
//     ctx.JSON(200, json::Value{{"id", id}});
//   }
//   router.Get("/things/:id", GetThing);
//
// A context lives for the duration of the handler call and is used from the
// handler's thread only. The last reply call wins; a handler that calls none
// answers 200 with an empty body.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "json/json.h"

namespace web {

namespace internal {
struct Exchange;
}

struct FileOptions {
  // Sent as Content-Disposition when not empty; it also stands on the
  // layer's own answers (304, 412, 416, a file that cannot be opened).
  std::string content_disposition = {};
  // Detected from the file name and first bytes when empty (see
  // content_type.h); "application/octet-stream" for unknown binary data.
  std::string content_type = {};
  // Seconds since the Unix epoch; the file's mtime when unset.
  std::optional<int64_t> last_modified = std::nullopt;
  // Bytes to serve from the start of the file; the file's size when unset.
  std::optional<uint64_t> size = std::nullopt;
};

class Context {
 public:
  // Made by the server for each routed request: `path` is the target's
  // percent-decoded path, `params` the route's named segments.
  Context(internal::Exchange& exchange, std::string path,
          std::vector<std::pair<std::string, std::string>> params);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- The request ---
  const std::string& Method() const;
  // The request target as received: raw path and query ("/a%20b?x=1").
  const std::string& RequestURL() const;
  // The percent-decoded path ("/a b").
  const std::string& Path() const { return path_; }
  // A named path segment (":id" -> Param("id")); empty when the route has none.
  std::string Param(std::string_view name) const;
  // The first value of a query parameter of the raw query ("&"-separated,
  // percent-decoded, "+" as blank; pairs with a bad escape or a ";" in the
  // key are dropped); empty when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  // The first value of a request header (names case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  const std::string& Body() const;
  // The client address: X-Forwarded-For, X-Real-IP, else the peer (client_address.h).
  const std::string& ClientIP() const { return client_ip_; }

  // Adds a text to the request's access-log line.
  void AttachError(std::string text);

  // True once the client has closed or reset the connection.
  bool ClientGone() const;
  // A context cancelled when the client goes away or the handler returns, for
  // long work inside the request. Never hand it to work that outlives the
  // request.
  const base::Context& Done();

  // --- The reply ---
  // Sets a reply header, replacing earlier values; carriage returns and line
  // feeds in the value are written as blanks.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);
  // JSON body (json::Serialize) with "application/json; charset=utf-8".
  void JSON(int status, const json::Value& body);
  // The error reply {"error": message}.
  void JSONError(int status, std::string_view message);
  // Only a status line and headers, no body.
  void Status(int status);
  void Data(int status, std::string_view content_type, std::string body);
  // Produces the next piece of a streamed body: appends it to *out (empty at
  // each call) and gives true while more follows, false with the last piece.
  using BodyPieces = std::function<base::StatusOr<bool>(std::string* out)>;
  // A body produced piece by piece while it is sent, for replies too long to
  // build whole in memory. The first piece is produced during this call:
  // when that fails, nothing is answered and the error is returned, so the
  // handler still picks its error reply. When the first piece is also the
  // last, and for HEAD (every piece produced here), the body is answered
  // whole as Data does, with its Content-Length. Otherwise the reply goes out
  // with chunked transfer encoding and the later pieces are produced after
  // the handler has returned, one at a time on a worker thread (not
  // necessarily the handler's) when the client has taken the ones before,
  // with no worker waiting on the client meanwhile: `next` must own or share
  // everything it uses, and what it logs is written with the request's
  // access line. A later piece that fails, or a client that goes away, ends
  // the reply where it stands: the connection is closed without the closing
  // chunk, so the client sees a cut-off body, and `next` is not called
  // again. `next` is destroyed on a worker when the reply is done, or when
  // a later reply call replaces it. Like every reply of this layer the body
  // is never sliced by a Range request.
  base::Status Stream(int status, std::string_view content_type, BodyPieces next);
  // Location header and, for GET and HEAD, a short HTML body naming it.
  void Redirect(int status, std::string_view location);
  // Serves a file as the HTTP layer's standard file response: 200 with the
  // whole file streamed in chunks, 206 for one byte range, multipart/
  // byteranges for several, 416 when none is satisfiable, 304 / 412 for
  // conditional requests judged on the modification time (sent as
  // Last-Modified), Accept-Ranges: bytes. A path that cannot be opened as a
  // regular file answers 404 "404 page not found" (403 "403 Forbidden" when
  // access is denied, 500 otherwise) as plain text.
  void File(const std::string& path, FileOptions options = {});
  // The same for an open file; the context takes ownership of fd and closes it.
  void File(int fd, FileOptions options);

  // The reply status set so far (200 until a reply call).
  int status() const;

 private:
  internal::Exchange& ex_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::string client_ip_;
  std::optional<base::Context> done_;
  uint64_t watch_id_ = 0;
};

// Replaces carriage returns and line feeds by blanks, as every header value
// this layer writes.
std::string SanitizeHeaderValue(std::string_view value);

}  // namespace web
