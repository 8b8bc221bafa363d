/*
 * Sends one JSON request through an httplib client and reduces the reply to a status and a parsed
 * body; small helpers for record paths, merge tasks and repository roots are built on that call.
 */
#include "harness/json_calls.h"

namespace testing_harness {

std::string JsonAnswer::Text() const {
  return std::to_string(status) + " " + (body.is_null() ? std::string("-") : body.dump());
}

JsonAnswer CallJson(httplib::Client& client, const std::string& method, const std::string& path,
                    const nlohmann::json& body) {
  const std::string sent = body.is_null() ? "" : body.dump();
  // Any method other than GET, DELETE or PUT goes out as POST.
  httplib::Result res = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path, sent, "application/json")
                        : method == "PUT"    ? client.Put(path, sent, "application/json")
                                             : client.Post(path, sent, "application/json");
  JsonAnswer answer;
  // No reply leaves status 0 and a null body.
  if (!res) return answer;
  answer.status = res->status;
  answer.body = nlohmann::json::parse(res->body, nullptr, false);
  // Parsing without exceptions yields a discarded value on bad JSON; it becomes null so callers
  // see one empty state.
  if (answer.body.is_discarded()) answer.body = nullptr;
  return answer;
}

std::string RecordURL(uint64_t repo_id, uint64_t iso_id) {
  return "/repos/" + std::to_string(repo_id) + "/repoisos/" + std::to_string(iso_id);
}

JsonAnswer MergeTask(httplib::Client& client, const std::string& task_id) {
  return CallJson(client, "GET", "/repos/merge-transfer/tasks/" + task_id);
}

bool MergeTaskRunning(httplib::Client& client, const std::string& task_id) {
  const JsonAnswer task = MergeTask(client, task_id);
  return task.body.is_object() && task.body.value("status", "") == "running";
}

std::string HomeRelativeRoot(httplib::Client& client, const std::string& home_root,
                             uint64_t repo_id) {
  const JsonAnswer summary =
      CallJson(client, "GET", "/repos/" + std::to_string(repo_id) + "/storage-summary");
  const std::string root = summary.body.is_object() ? summary.body.value("root_path", "") : "";
  // The root must lie strictly below home_root: "/h/a/r" under "/h" gives "a/r", while "/h" itself
  // or "/hx/r" gives "".
  if (root.rfind(home_root + "/", 0) != 0) return "";
  return root.substr(home_root.size() + 1);
}

}  // namespace testing_harness
