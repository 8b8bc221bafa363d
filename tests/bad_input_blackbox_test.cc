// Hostile input at every endpoint that takes some: bodies that are not JSON
// or have the wrong types, huge bodies, paths that climb out of the roots
// (plain, encoded, absolute, through links), NUL bytes, invalid UTF-8, ids
// out of range. Each must get the endpoint's own client error (4xx with an
// "error" text), the service must go on serving, and nothing outside the
// platform's roots may be read or changed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;
namespace fs = std::filesystem;

struct Snapshot {
  std::map<std::string, std::pair<std::string, int64_t>> files;  // path -> content, mtime ns
};

// Every file below `dir` (links not followed) with its content and mtime.
Snapshot Take(const std::string& dir) {
  Snapshot s;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    std::string content = S_ISREG(st.st_mode) ? testing_harness::ReadFile(e.path()) : "";
    s.files[e.path().string()] = {content, mtime};
  }
  return s;
}

// Percent-encodes a text for a path segment or query value.
std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A JSON string literal of the bytes as they are: control characters (NUL
// included) as \u escapes, other bytes, invalid UTF-8 too, unchanged.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Request {
  std::string method;
  std::string path;  // already encoded
  std::string body;
};

class BadInputBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the platform root: a sentinel, and a folder the home root links to.
    testing_harness::WriteFile(outside_.path() + "/sentinel.iso", "SENTINEL");
    testing_harness::WriteFile(outside_.path() + "/dir/file.iso", "OUTSIDE");
    fs::create_directory_symlink(outside_.path() + "/dir", svc_.HomeRoot() + "/escape");
    fs::create_symlink(outside_.path() + "/sentinel.iso", svc_.HomeRoot() + "/link.iso");
    testing_harness::WriteFile(svc_.HomeRoot() + "/good.iso", "GOOD");
    before_ = Take(outside_.path());

    svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
    ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
    auto client = svc_.Client();
    auto added = client->Post("/repos/1/repoisos", R"({"path":"good.iso"})", "application/json");
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 201) << added->body;
    iso_id_ = std::to_string(nlohmann::json::parse(added->body)["repo_iso"]["id"].get<uint64_t>());
  }

  // Sends the request and checks the answer is a client error of the
  // endpoint's own (JSON with an "error" text), or one of `also_ok`.
  void Expect4xx(const Request& r, const std::set<int>& also_ok = {}) {
    auto client = svc_.Client();
    httplib::Request req;
    req.method = r.method;
    req.path = r.path;
    req.body = r.body;
    if (!r.body.empty()) req.set_header("Content-Type", "application/json");
    auto res = client->send(req);
    const std::string what = r.method + " " + r.path + " body=" + r.body.substr(0, 120);
    ASSERT_TRUE(res) << what << ": no answer";
    ++answered_;
    if (also_ok.count(res->status)) return;
    EXPECT_GE(res->status, 400) << what << " -> " << res->status << " " << res->body;
    EXPECT_LT(res->status, 500) << what << " -> " << res->status << " " << res->body;
    if (res->status == 413) return;  // refused by the HTTP layer before any handler
    nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string() &&
                !body["error"].get<std::string>().empty())
        << what << " -> " << res->status << " " << res->body;
  }

  // Sends the request; any answer below 500 will do, and the 5xx answers
  // listed in kKnown5xx (pinned by the test of the endpoints' own server
  // errors below) are tolerated.
  void AnswerBelow500OrKnown(const Request& r) {
    auto client = svc_.Client();
    httplib::Request req;
    req.method = r.method;
    req.path = r.path;
    req.body = r.body;
    auto res = client->send(req);
    ASSERT_TRUE(res) << r.method << " " << r.path << ": no answer";
    ++answered_;
    if (res->status < 500) return;
    for (const char* known : kKnown5xx) {
      if (res->body.find(known) != std::string::npos) return;
    }
    ADD_FAILURE() << r.method << " " << r.path << " body=" << r.body << " -> " << res->status << " "
                  << res->body;
  }

  // Server errors that client input provokes, by the endpoints' own rules
  // (their later steps answer 500): a root through a link out of the home
  // root, a browse folder that does not exist.
  static constexpr const char* kKnown5xx[] = {
      "prepare repo root failed: repo root out of boundary",
      "unable to read directory",
      "无法读取目录",
  };

  TempDir tmp_;
  TempDir outside_;
  ServiceProcess svc_{tmp_.path()};
  Snapshot before_;
  std::string iso_id_;
  int answered_ = 0;
};

// Texts that name places outside the roots, or are not paths at all.
std::vector<std::string> HostilePaths(const std::string& outside) {
  return {"..",
          "../..",
          "../../../../../etc/passwd",
          "a/../../b.iso",
          "%2e%2e/%2e%2e/etc/passwd",
          "..%2f..%2fetc%2fpasswd.iso",
          "\\..\\..\\etc\\passwd",
          "/etc/passwd",
          outside + "/sentinel.iso",
          "file:///etc/passwd",
          "file://localhost/etc/passwd",
          "file:///%2e%2e/%2e%2e/etc/passwd",
          "file://" + outside + "/sentinel.iso",
          "escape/file.iso",
          "escape",
          "link.iso",
          std::string("a\0b.iso", 7),
          "\xff\xfe.iso",
          "\xc0\xae\xc0\xae/etc/passwd",
          "",
          "   "};
}

TEST_F(BadInputBlackboxTest, HostileBodiesAndPathsGetClientErrors) {
  const std::string& id = iso_id_;
  const std::vector<std::string> body_endpoints = {
      "POST /repos/1/repoisos",
      "POST /addiso",
      "POST /open",
      "POST /repos",
      "PUT /repos/1",
      "PUT /repos/1/path",
      "PUT /repos/1/rulebook/binding",
      "POST /repos/1/repoisos/" + id + "/move",
      "POST /repos/1/repoisos/" + id + "/manual-edit",
      "POST /repos/merge-transfer",
      "POST /mount",
  };
  // Bodies no endpoint can take.
  const std::vector<std::string> bad_bodies = {
      "not json",
      "{",
      "[]",
      "null",
      "123",
      "\"text\"",
      "{\"path\":\"a.iso\"} trailing",
      "{\"path\":123,\"name\":123,\"root_path\":123,\"target_repo_id\":\"2\","
      "\"source_repo_id\":\"1\",\"basic\":\"yes\",\"rulebook_name\":7,\"target_type\":1}",
      "{\"path\":[\"a\"],\"name\":[],\"root_path\":{},\"target_repo_id\":-1,\"source_repo_id\":-1,"
      "\"basic\":1,\"rulebook_name\":[],\"target_type\":[]}",
      "{\"target_repo_id\":18446744073709551616,\"source_repo_id\":1e3,\"name\":{\"a\":1},"
      "\"path\":{},\"root_path\":{},\"rulebook_name\":{},\"target_type\":{}}",
      std::string(100000, '[') + std::string(100000, ']'),
      "{\"path\":\"\xff\xfe\",\"name\":\"\xff\"",
  };
  for (const auto& ep : body_endpoints) {
    const std::string method = ep.substr(0, ep.find(' '));
    const std::string path = ep.substr(ep.find(' ') + 1);
    for (const auto& body : bad_bodies) Expect4xx({method, path, body});
  }

  // Huge bodies: refused by the HTTP layer or the endpoint.
  const std::string huge = "{\"path\":\"" + std::string(80u << 20, 'a') + ".iso\"}";
  Expect4xx({"POST", "/repos/1/repoisos", huge});
  Expect4xx({"POST", "/repos", huge});

  // Paths out of the roots, in every field and query that names a file to
  // read, add or mount: all refused.
  for (const auto& p : HostilePaths(outside_.path())) {
    const std::string js = JsonString(p);
    Expect4xx({"POST", "/repos/1/repoisos", "{\"path\":" + js + "}"});
    Expect4xx({"POST", "/addiso", "{\"path\":" + js + "}"});
    Expect4xx({"POST", "/addiso?file=" + Escape(p), ""});
    Expect4xx({"GET", "/open?path=" + Escape(p), ""});
    Expect4xx({"POST", "/mount", "{\"path\":" + js + "}"});
    Expect4xx({"GET", "/download?path=" + Escape(p), ""});
  }
  // Folders for repository roots and browsing are taken below the storage
  // root, absolute ones and "file:" texts included ("/etc" is <home>/etc), so
  // those may succeed (inside the roots, as the snapshot below checks); the
  // ones that climb out are refused.
  for (const auto& p : {"..", "../..", "a/../../b", "\\..\\..\\etc", "../../../../../etc"}) {
    const std::string js = JsonString(p);
    Expect4xx(
        {"POST", "/repos", "{\"name\":\"x\",\"root_path\":" + js + ",\"repo_type\":\"none\"}"});
    Expect4xx({"POST", "/repos",
               "{\"name\":\"x\",\"root_path\":\"/\",\"is_internal\":false,"
               "\"external_device_name\":" +
                   js + "}"});
    Expect4xx({"PUT", "/repos/1/path", "{\"root_path\":" + js + "}"});
    Expect4xx({"GET", "/repos/1/path/options?dir=" + Escape(p), ""});
    Expect4xx(
        {"GET", "/repos/1/path/options?internal=false&external_device_name=" + Escape(p), ""});
    // The folder listing takes backslashes as part of a name ("\\..\\..\\etc"
    // is one folder below the home root, absent here).
    if (std::string(p).find('\\') == std::string::npos) {
      Expect4xx({"GET", "/files?dir=" + Escape(p), ""});
    } else {
      AnswerBelow500OrKnown({"GET", "/files?dir=" + Escape(p), ""});
    }
  }
  // A NUL byte in a folder name is refused as it stands.
  const std::string nul_js = JsonString(std::string("a\0b", 3));
  Expect4xx(
      {"POST", "/repos", "{\"name\":\"x\",\"root_path\":" + nul_js + ",\"repo_type\":\"none\"}"});
  Expect4xx({"PUT", "/repos/1/path", "{\"root_path\":" + nul_js + "}"});
  Expect4xx({"GET", "/repos/1/path/options?dir=a%00b", ""});
  Expect4xx({"GET", "/files?dir=a%00b", ""});
  for (const auto& p : HostilePaths(outside_.path())) {
    const std::string js = JsonString(p);
    for (const Request& r : std::vector<Request>{
             {"POST", "/repos", "{\"name\":\"x\",\"root_path\":" + js + ",\"repo_type\":\"none\"}"},
             {"PUT", "/repos/1/path", "{\"root_path\":" + js + "}"},
             {"GET", "/repos/1/path/options?dir=" + Escape(p), ""},
             {"GET", "/files?dir=" + Escape(p), ""}}) {
      AnswerBelow500OrKnown(r);
    }
  }

  // Ids out of range or not ids at all, in every id segment.
  const std::vector<std::string> bad_ids = {"18446744073709551616",
                                            "-1",
                                            "1e3",
                                            "0x1",
                                            "1.0",
                                            "99999",
                                            "abc",
                                            "%00",
                                            "%2e%2e",
                                            "%20",
                                            "1%00"};
  for (const auto& bad : bad_ids) {
    Expect4xx({"GET", "/repos/" + bad + "/repoisos", ""});
    Expect4xx({"POST", "/repos/" + bad + "/repoisos", R"({"path":"good.iso"})"});
    Expect4xx({"GET", "/repos/" + bad + "/repo-info", ""});
    Expect4xx({"GET", "/repos/" + bad + "/storage-summary", ""});
    Expect4xx({"GET", "/repos/" + bad + "/rulebook/binding", ""});
    Expect4xx({"PUT", "/repos/" + bad, R"({"name":"x"})"});
    Expect4xx({"POST", "/repos/" + bad + "/normalize", ""});
    Expect4xx({"POST", "/repos/" + bad + "/normalize/incremental", ""});
    Expect4xx({"GET", "/repos/1/repoisos/" + bad + "/download", ""});
    Expect4xx({"DELETE", "/repos/1/repoisos/" + bad, ""});
    Expect4xx({"POST", "/repos/1/repoisos/" + bad + "/move", R"({"target_repo_id":1})"});
    Expect4xx({"POST", "/repos/1/repoisos/" + bad + "/refresh", ""});
    Expect4xx({"POST", "/repos/1/repoisos/" + bad + "/manual-edit", R"({"target_type":"os"})"});
    Expect4xx({"GET", "/repos/merge-transfer/tasks/" + bad, ""});
    Expect4xx({"GET", "/isos/" + bad + "/file-status", ""});
    // Deleting a registry row by an id that is no row is a 204 by design.
    Expect4xx({"DELETE", "/repos/" + bad, ""}, {204});
    Expect4xx({"DELETE", "/delisos/" + bad, ""}, {200});
  }

  // Targets that are not in origin form are refused by the HTTP layer, and
  // methods no route uses meet the fallback, each with its JSON error
  // (CONNECT's refusal is a raw socket's to see: this client reads no body
  // after a CONNECT).
  for (const char* target : {"%2Frepos", "repos", "%2e%2e/repos", "*", "?x=1", "h:3000"}) {
    Expect4xx({"GET", target, ""});
  }
  for (const char* method : {"FOO", "get", "TRACE", "PATCH", "PRI"}) {
    Expect4xx({method, "/repos", ""});
  }
  EXPECT_GT(answered_, 500);

  // Still serving, nothing outside touched, no new file outside, the good
  // record still there and nothing else recorded.
  auto repos = svc_.Client()->Get("/repos");
  ASSERT_TRUE(repos);
  EXPECT_EQ(repos->status, 200);
  EXPECT_TRUE(svc_.Running());
  Snapshot after = Take(outside_.path());
  EXPECT_EQ(after.files.size(), before_.files.size());
  for (const auto& [path, info] : before_.files) {
    auto it = after.files.find(path);
    ASSERT_NE(it, after.files.end()) << path << " disappeared";
    EXPECT_EQ(it->second.first, info.first) << path << " changed";
    EXPECT_EQ(it->second.second, info.second) << path << " touched";
  }
  auto records = testing_harness::ReadRecords(svc_.VarDir() + "/repo.db");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "good.iso");
}

// Client input that gets a server error by the endpoints' own rules (their
// later steps answer 500). Nothing outside the roots is touched; the answers
// are pinned here so that a change to them is a decision, not an accident:
//   * POST /repos with a root_path through a link out of the home root
//     ("escape", "link.iso") or naming a folder whose name begins with ".."
//     ("..%2f..%2fx"): 500 "prepare repo root failed: repo root out of
//     boundary";
//   * POST /repos with an external_device_name that names no device: 500
//     "prepare repo root failed: external device not found";
//   * GET /files?dir= and GET /repos/:id/path/options?dir= of a folder that
//     does not exist: 500 "无法读取目录" / "unable to read directory".
TEST_F(BadInputBlackboxTest, ClientInputThatGetsTheEndpointsOwnServerErrors) {
  const struct {
    Request request;
    std::string error;
  } cases[] = {
      {{"POST", "/repos", R"({"name":"x","root_path":"escape","repo_type":"none"})"},
       "prepare repo root failed: repo root out of boundary"},
      {{"POST", "/repos", R"({"name":"x","root_path":"link.iso","repo_type":"none"})"},
       "prepare repo root failed: repo root out of boundary"},
      {{"POST", "/repos", R"({"name":"x","root_path":"..%2f..%2fx","repo_type":"none"})"},
       "prepare repo root failed: repo root out of boundary"},
      {{"POST", "/repos",
        R"({"name":"x","root_path":"/","is_internal":false,"external_device_name":"nodev"})"},
       "prepare repo root failed: external device not found"},
      {{"GET", "/files?dir=no-such-folder", ""}, "无法读取目录"},
      {{"GET", "/repos/1/path/options?dir=no-such-folder", ""}, "unable to read directory"},
  };
  for (const auto& c : cases) {
    auto client = svc_.Client();
    httplib::Request req;
    req.method = c.request.method;
    req.path = c.request.path;
    req.body = c.request.body;
    auto res = client->send(req);
    ASSERT_TRUE(res) << c.request.method << " " << c.request.path << ": no answer";
    EXPECT_EQ(res->status, 500) << c.request.path << " " << c.request.body;
    EXPECT_NE(res->body.find(c.error), std::string::npos)
        << c.request.path << " " << c.request.body << " -> " << res->body;
  }
}

}  // namespace

// A body nested to the JSON decoder's depth limit needs about a MiB of stack
// to decode. The workers have a stack of their own size, so a service started
// under a small stack limit (ulimit -s 1024) still answers such bodies with a
// client error instead of crashing.
TEST(SmallStackLimitBlackboxTest, DeeplyNestedBodiesAreAnsweredUnderASmallStackLimit) {
  TempDir dir;
  ServiceProcess service(dir.path());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1024 * 1024;  // inherited by the service, not used by this process
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
  service.Start({.args = {"-db", service.DBPath()}, .env = {}});
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
  ASSERT_TRUE(service.Running()) << service.Stderr();

  const std::string past_limit = std::string(10001, '[') + std::string(10001, ']');
  const std::string at_limit = "{\"name\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  for (const std::string& body : {past_limit, at_limit}) {
    const auto res = service.Client()->Post("/repos", body, "application/json");
    ASSERT_TRUE(res) << "the service did not answer";
    EXPECT_EQ(res->status, 400);
  }
  const auto after = service.Client()->Get("/repos");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_TRUE(service.Running());
}
