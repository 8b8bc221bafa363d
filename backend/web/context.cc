/*
 * Wraps one Exchange for a handler: request accessors read ex_.request, and reply calls overwrite
 * status, body and fields in ex_.reply, so the last call stands. The query is parsed once at
 * construction. Done lazily creates a cancellable context tied to the disconnect watcher, which
 * the destructor unregisters and cancels. Stream either falls back to Data or arms ex_.reply for
 * chunked sending, and File hands the exchange to FileResponse.
 */
#include "web/context.h"

#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"
#include "web/internal/disconnect_watcher.h"
#include "web/internal/exchange.h"
#include "web/internal/file_response.h"
#include "web/internal/peer.h"
#include "web/internal/reply_writer.h"

namespace web {
namespace {

// The words of a redirect's HTML body: its reason phrase, or "Redirect".
const char* RedirectText(int status) {
  // Only the five redirect codes get their reason phrase from StatusText; any other status, such
  // as 300, is named "Redirect".
  const bool named =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return named ? internal::StatusText(status) : "Redirect";
}

// Replaces the five characters that could end the quoted href value or open markup, so Redirect
// can put an arbitrary location into its body.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Query-component decoding: "+" is a blank, "%XX" a byte; false on a bad escape.
bool UnescapeQuery(std::string_view in, std::string* out) {
  // Cleared first so that a caller reusing the string never sees bytes left over from an earlier
  // decode.
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // The escape needs two more characters: for "a%2" (size 3, i=1) 3 >= 3 rejects it, while
      // "a%20" decodes.
      if (i + 2 >= in.size()) return false;
      const int hi = base::HexDigitValue(in[i + 1]);
      const int lo = base::HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // The two digits form one byte: "%41" gives 4*16+1 = 65, 'A'.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Takes everything after the first '?' and splits it on '&'. Empty pairs ("a=1&&b=2") are skipped,
// and a key without '=' gets an empty value. Duplicates are kept in order, so "?x=1&x=2&y" yields
// (x,1), (x,2), (y,""); Query then gives "1" and QueryValues gives both.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // With no '&' left, substr(0, npos) above took the whole remainder and rest becomes empty,
    // ending the loop.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The ';' test runs on the raw key, so a key spelled with "%3B" decodes to ';' and is kept.
    if (raw_key.find(';') != std::string_view::npos) continue;
    std::string key, value;
    if (!UnescapeQuery(raw_key, &key) || !UnescapeQuery(raw_value, &value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

std::string SanitizeHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// query_ comes from the raw target rather than `path`, because the decoded path has lost the
// query.
Context::Context(internal::Exchange& exchange, std::string path,
                 std::vector<std::pair<std::string, std::string>> params)
    : ex_(exchange),
      path_(std::move(path)),
      params_(std::move(params)),
      query_(ParseQuery(exchange.request.target)) {
  client_ip_ = ex_.client;
}

// Only a context whose Done was called has a watch to remove. Cancelling here ends work still
// holding the context once the handler returns.
Context::~Context() {
  if (done_) {
    internal::DisconnectWatcher::Global().Unwatch(watch_id_, ex_.fd);
    done_->Cancel();
  }
}

const std::string& Context::Method() const { return ex_.request.method; }
const std::string& Context::RequestURL() const { return ex_.request.target; }
const std::string& Context::Body() const { return ex_.request.body; }
int Context::status() const { return ex_.reply.status; }

// A linear scan returning the first match. An absent name and an empty value both give "".
std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string Context::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

bool Context::HasQuery(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return true;
  }
  return false;
}

std::vector<std::string> Context::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Names compare ASCII-case-insensitively; the first match in the order of ex_.request.fields wins.
std::string Context::Header(std::string_view name) const {
  for (const auto& [k, v] : ex_.request.fields) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Context::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : ex_.request.fields) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Context::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : ex_.request.fields) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Context::AttachError(std::string text) { ex_.errors.push_back(std::move(text)); }

// Asks PeerGone on every call; nothing is cached.
bool Context::ClientGone() const { return internal::PeerGone(ex_.fd); }

// Created on the first call and shared by later ones. A peer already gone cancels it at once
// without registering; otherwise the watcher cancels it on disconnect, and watch_id_ is kept for
// the destructor.
const base::Context& Context::Done() {
  if (!done_) {
    done_ = base::Context().WithCancel();
    if (internal::PeerGone(ex_.fd)) {
      done_->Cancel();
    } else {
      watch_id_ = internal::DisconnectWatcher::Global().Watch(ex_.fd, *done_);
    }
  }
  return *done_;
}

// Erasing first makes this replace every earlier value of the name, whereas AddHeader alone only
// adds one.
void Context::SetHeader(std::string_view name, std::string_view value) {
  ex_.reply.EraseField(name);
  AddHeader(name, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  // The name is sanitized as well as the value, so neither can start a new header line.
  ex_.reply.fields.emplace(SanitizeHeaderValue(name), SanitizeHeaderValue(value));
}

// Content-Length and Content-Range are erased because an earlier reply call, such as File, may
// have set them for a different body. An empty content_type removes Content-Type altogether.
void Context::Data(int status, std::string_view content_type, std::string body) {
  internal::Reply& reply = ex_.reply;
  reply.status = status;
  reply.SetBytes(std::move(body));
  reply.EraseField("Content-Length");
  reply.EraseField("Content-Range");
  if (content_type.empty()) {
    reply.EraseField("Content-Type");
  } else {
    SetHeader("Content-Type", content_type);
  }
}

void Context::JSON(int status, const json::Value& body) {
  Data(status, "application/json; charset=utf-8", json::Serialize(body));
}

void Context::JSONError(int status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  JSON(status, v);
}

void Context::Status(int status) { Data(status, "", std::string()); }

// Location is set after Data, whose erasures would not touch it anyway. In the header it is only
// sanitized, while in the body it is escaped.
void Context::Redirect(int status, std::string_view location) {
  if (Method() == "GET" || Method() == "HEAD") {
    Data(status, "text/html; charset=utf-8",
         "<a href=\"" + HTMLEscape(location) + "\">" + RedirectText(status) + "</a>.\n\n");
  } else {
    Status(status);
  }
  SetHeader("Location", location);
}

// The first piece is produced before the reply is touched, so a failure leaves whatever reply the
// handler set earlier.
base::Status Context::Stream(int status, std::string_view content_type, BodyPieces next) {
  std::string piece;
  base::StatusOr<bool> more = next(&piece);
  if (!more.ok()) return more.status();

  // Every piece of a HEAD body is gathered so that Data gives the same Content-Length as the GET;
  // rest is cleared because each call must start from an empty string.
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

  // Data with an empty type resets status and body and drops stale length, range and type fields;
  // the reply is then switched to kStream with the first piece stored and `next` shared for the
  // worker.
  Data(status, "", std::string());
  internal::Reply& reply = ex_.reply;
  reply.body = internal::Reply::Body::kStream;
  reply.first_piece = std::move(piece);
  reply.next = std::make_shared<internal::PieceFn>(std::move(next));
  reply.EraseField("Content-Type");
  reply.fields.emplace("Content-Type", SanitizeHeaderValue(content_type));
  return base::Status::Ok();
}

// Content-Disposition is set before FileResponse runs, so it also stands on the answers
// FileResponse makes itself (304, 412, 416, open errors).
void Context::File(const std::string& path, FileOptions options) {
  if (!options.content_disposition.empty()) {
    SetHeader("Content-Disposition", options.content_disposition);
  }
  internal::FileResponse(*this, ex_).ServePath(path, std::move(options));
}

// UniqueFd takes ownership of fd at once; an empty name is passed, since an open descriptor has
// none.
void Context::File(int fd, FileOptions options) {
  if (!options.content_disposition.empty()) {
    SetHeader("Content-Disposition", options.content_disposition);
  }
  internal::FileResponse(*this, ex_)
      .ServeOpen(base::UniqueFd(fd), std::string(), std::move(options));
}

}  // namespace web
