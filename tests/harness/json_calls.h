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

// The merge task `task_id` as GET /repos/merge-transfer/tasks/:taskId
// answers it (body null when it does not answer).
JsonAnswer MergeTask(httplib::Client& client, const std::string& task_id);
// Whether that task is answered as running.
bool MergeTaskRunning(httplib::Client& client, const std::string& task_id);

// The root of repository `repo_id` as its storage summary gives it,
// relative to `home_root`; empty when it does not lie below `home_root` (or
// the repository is gone).
std::string HomeRelativeRoot(httplib::Client& client, const std::string& home_root,
                             uint64_t repo_id);

}  // namespace testing_harness
