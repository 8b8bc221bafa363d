#include "harness/json_calls.h"

namespace testing_harness {

std::string JsonAnswer::Text() const {
  return std::to_string(status) + " " + (body.is_null() ? std::string("-") : body.dump());
}

JsonAnswer CallJson(httplib::Client& client, const std::string& method, const std::string& path,
                    const nlohmann::json& body) {
  const std::string sent = body.is_null() ? "" : body.dump();
  httplib::Result res = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path, sent, "application/json")
                        : method == "PUT"    ? client.Put(path, sent, "application/json")
                                             : client.Post(path, sent, "application/json");
  JsonAnswer answer;
  if (!res) return answer;
  answer.status = res->status;
  answer.body = nlohmann::json::parse(res->body, nullptr, false);
  if (answer.body.is_discarded()) answer.body = nullptr;
  return answer;
}

std::string RecordURL(uint64_t repo_id, uint64_t iso_id) {
  return "/repos/" + std::to_string(repo_id) + "/repoisos/" + std::to_string(iso_id);
}

}  // namespace testing_harness
