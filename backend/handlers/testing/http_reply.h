// One HTTP answer as the handler tests read it, from a real client call.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

namespace handlers::testing {

// The status, the headers and the body, as text and as JSON (`body` is null
// when the text is not JSON).
struct HttpReply {
  int status = 0;
  std::string raw;
  nlohmann::ordered_json body;
  httplib::Headers headers;

  // The value of the header `name` (the first, when it repeats); "" when absent.
  std::string Header(const std::string& name) const;
  // The body's "error" text, or the whole text when the body holds none.
  std::string Error() const;
};

// The answer of a client call; a failed call is a test failure and status 0.
HttpReply ToHttpReply(const httplib::Result& res);

}  // namespace handlers::testing
