// JSON requests to the running service as the concurrent tests send them:
// one call, its status and decoded body, never throwing.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace testing_harness {

// A reply: status 0 when none came; body null when it was not JSON.
struct JsonAnswer {
  int status = 0;
  nlohmann::json body;
  // "<status> <body>" for reports.
  std::string Text() const;
};

// `method` ("GET", "POST", "PUT", "DELETE") on `path`, with `body` sent as JSON
// unless it is null.
JsonAnswer CallJson(httplib::Client& client, const std::string& method, const std::string& path,
                    const nlohmann::json& body = nullptr);

// "/repos/<repo>/repoisos/<iso>", the path of a record's routes.
std::string RecordURL(uint64_t repo_id, uint64_t iso_id);

}  // namespace testing_harness
