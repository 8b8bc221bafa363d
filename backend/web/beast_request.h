// Internal to the HTTP layer: Boost.Beast's request parser, as the head
// parser's adapter: it is given the head whole (lines ended by CRLF), then
// the body of a Content-Length as it arrives, or the last chunk of a chunked
// body with its trailer section whole (the data chunks are decoded by the
// body decoder); the checks around it in RequestParser make sure of that.
// It parses the head's lines once more; see request_parser.cc.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strings.h"
#include "web/kept_bodies.h"
#include "web/request_parser.h"

namespace web::internal {

// What Beast reports of one request while it parses it.
struct Collected {
  ParsedRequest request;
  std::string raw_target;
  size_t hosts = 0;
  bool expects_continue = false;
  std::string forwarded_for;
  std::string real_ip;
};

// Beast's request parser, collecting into `Collected`.
class BeastRequest final : public boost::beast::http::basic_parser<true> {
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

 public:
  BeastRequest(Collected* out, uint64_t max_body) : out_(out) {
    // Beast's default header limit is 8 KiB; the head given here has already
    // been held to our own limits, so Beast's is lifted.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    // Beast's default body limit for requests is 1 MiB. With ours in its
    // place Beast refuses (error::body_limit) a Content-Length past it at the
    // head, before any of the body.
    body_limit(max_body);
    // Beast's default is not eager: put() would stop after the head instead
    // of going on with the body bytes it was given.
    eager(true);
  }

 private:
  void on_request_impl(verb, string_view method, string_view target, int version,
                       error_code&) override {
    out_->request.method = std::string(method);
    out_->raw_target = std::string(target);
    out_->request.version_minor = version % 10;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field f, string_view name, string_view value, error_code&) override {
    if (head_done_) return;  // trailer fields are parsed and dropped
    if (f == field::host) ++out_->hosts;
    const std::string_view v(value.data(), value.size());
    if (f == field::expect && base::EqualFoldASCII(v, "100-continue")) {
      out_->expects_continue = true;
    }
    const std::string_view n(name.data(), name.size());
    if (base::EqualFoldASCII(n, "X-Forwarded-For") && out_->forwarded_for.empty()) {
      out_->forwarded_for = std::string(v);
    }
    if (base::EqualFoldASCII(n, "X-Real-IP") && out_->real_ip.empty()) {
      out_->real_ip = std::string(v);
    }
    out_->request.fields.emplace_back(std::string(name), std::string(v));
  }
  void on_header_impl(error_code&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Within the body limit: Beast has checked it against the limit.
    if (length) {
      const auto bytes = static_cast<size_t>(*length);
      std::string& body = out_->request.body;
      if (bytes <= kLargeBody || !LendKeptBody(&body, bytes)) body.reserve(bytes);
    }
  }
  size_t on_body_impl(string_view body, error_code&) override {
    out_->request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    out_->request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Collected* out_;
  bool head_done_ = false;
};

}  // namespace web::internal
