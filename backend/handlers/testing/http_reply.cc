/*
 * Turns an httplib result into the HttpReply the handler tests read.
 */
#include "handlers/testing/http_reply.h"

#include <gtest/gtest.h>

namespace handlers::testing {

std::string HttpReply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpReply::Error() const {
  return body.is_object() && body.contains("error") && body["error"].is_string()
             ? body["error"].get<std::string>()
             : raw;
}

HttpReply ToHttpReply(const httplib::Result& res) {
  HttpReply reply;
  if (!res) {
    ADD_FAILURE() << "no reply: " << httplib::to_string(res.error());
    return reply;
  }
  reply.status = res->status;
  reply.raw = res->body;
  reply.headers = res->headers;
  // Parsed without exceptions into ordered_json so the keys keep the server's order; text that is
  // not JSON comes back discarded and is stored as null.
  reply.body = nlohmann::ordered_json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

}  // namespace handlers::testing
