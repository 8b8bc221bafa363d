// GET /userinfo through a real HTTP server, against a test gateway on a unix
// socket speaking TLS with certificates made for each run.
#include "handlers/userinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/users.grpc.pb.h"
#include "platform-api/testing/refusing_listener.h"
#include "platform-api/testing/test_gateway.h"
#include "platform-api/testing/test_pki.h"
#include "platform-api/testing/test_platform.h"
#include "settings/settings.h"
#include "web/test_server.h"
#include "web/testing/access_lines.h"

namespace handlers {
namespace {

namespace common = cloud::corvane::apis::common;
namespace fs = std::filesystem;
using platform_api::testing::TestGateway;
using platform_api::testing::TestPKI;

// Long enough for any wait that should end by itself.
constexpr auto kSafetyBound = std::chrono::seconds(60);

// The user manager of the test gateway: answers from a fixed table and notes
// every name it is asked for.
class TableUsers final : public common::UserManager::Service {
 public:
  // Takes the table by value and never changes it afterwards, so only the list of asked names
  // needs the lock.
  explicit TableUsers(std::map<std::string, common::UserInfo> users) : users_(std::move(users)) {}

  grpc::Status QueryUserInfo(grpc::ServerContext*, const common::UserID* id,
                             common::UserInfo* reply) override {
    // Calls arrive on the gateway's server threads while the test reads asked(), hence the mutex;
    // the name is noted before the lookup, so unknown names count as asked.
    std::lock_guard<std::mutex> lock(mu_);
    asked_.push_back(id->uid());
    const auto it = users_.find(id->uid());
    // An unknown name gives NOT_FOUND, which the handler turns into a 500 with this message
    // attached to the access line.
    if (it == users_.end())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no user " + id->uid());
    *reply = it->second;
    return grpc::Status::OK;
  }
  // Returns a copy under the lock, so the test can compare it after the server has stopped.
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  const std::map<std::string, common::UserInfo> users_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// The nickname defaults to empty, so a record built from a uid alone serializes as {"uid": ...}.
common::UserInfo User(const std::string& uid, const std::string& nickname = "") {
  common::UserInfo u;
  u.set_uid(uid);
  u.set_nickname(nickname);
  return u;
}

// Sets every field to a non-zero value, so the expected body shows every key of a user record, in
// order.
common::UserInfo Admin() {
  common::UserInfo u = User("Alice", "Alice A");
  u.set_avatar("/avatars/a.png");
  u.set_role(common::ROLE_ADMIN);
  u.add_phone_number("123");
  u.add_phone_number("456");
  u.set_has_app_install_permission(true);
  return u;
}

// How the home root is prepared: with entries, as an empty folder, absent, or as a regular file.
enum class Home { kEntries, kEmpty, kMissing, kFile };

struct Case {
  const char* name = "";
  Home home = Home::kEntries;
  // Entries of the home root: a trailing "/" makes a folder, else a file.
  std::vector<std::string> entries = {};
  std::map<std::string, common::UserInfo> users = {};
  httplib::Headers headers = {};
  // false skips starting the test gateway; certificates false skips copying the PKI files, so
  // opening the gateway fails before any query.
  bool gateway = true;
  bool certificates = true;
  int want_status = 200;
  std::string want_body = "";
  std::vector<std::string> want_asked = {};
  // Text the access line must end with (after " | "); "{root}" is the platform root.
  std::string want_cause = "";
};

const httplib::Headers kIdentity = {{"x-nq-device-id", "dev-1"},
                                    {"x-nq-device-version", "2.3.4"},
                                    {"x-nq-user-id", "Alice"},
                                    {"x-nq-user-role", "admin"}};
const char kIdentityJSON[] =
    R"("CurrentUserInfo":{"DeviceID":"dev-1","DeviceVersion":"2.3.4","UserId":"Alice","UserRole":"admin"})";

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Byte order puts ".hidden" (0x2E) before "Alice" (0x41), and "Zed" before "bob" because
  // capitals sort first; "notes.txt" comes last. The plain file is listed like a folder, and its
  // empty record serializes as {}.
  cases.push_back({
      .name = "byte order, zero values left out, role only for the administrator",
      .entries = {"bob/", "Alice/", ".hidden/", "notes.txt", "Zed/"},
      .users = {{"bob", User("bob", "Bob")},
                {"Alice", Admin()},
                {".hidden", User(".hidden")},
                {"notes.txt", common::UserInfo()},
                {"Zed", User("Zed", "Z")}},
      .headers = kIdentity,
      .want_body = std::string("{") + kIdentityJSON +
                   R"(,"AllUserInfos":[{"uid":".hidden"},{"uid":"Alice","nickname":"Alice A",)"
                   R"("avatar":"/avatars/a.png","role":1,"phone_number":["123","456"],)"
                   R"("has_app_install_permission":true},{"uid":"Zed","nickname":"Z"},)"
                   R"({"uid":"bob","nickname":"Bob"},{}]})",
      .want_asked = {".hidden", "Alice", "Zed", "bob", "notes.txt"},
  });
  // The empty, missing and file home roots all yield no names, so AllUserInfos stays null in each.
  cases.push_back({
      .name = "empty home root",
      .home = Home::kEmpty,
      .headers = kIdentity,
      .want_body = std::string("{") + kIdentityJSON + R"(,"AllUserInfos":null})",
  });
  cases.push_back({
      .name = "missing home root",
      .home = Home::kMissing,
      .headers = kIdentity,
      .want_body = std::string("{") + kIdentityJSON + R"(,"AllUserInfos":null})",
  });
  cases.push_back({
      .name = "home root that is a file",
      .home = Home::kFile,
      .headers = kIdentity,
      .want_body = std::string("{") + kIdentityJSON + R"(,"AllUserInfos":null})",
  });
  cases.push_back({
      .name = "no identity headers",
      .entries = {"bob/"},
      .users = {{"bob", User("bob")}},
      .want_body = R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"",)"
                   R"("UserRole":""},"AllUserInfos":[{"uid":"bob"}]})",
      .want_asked = {"bob"},
  });
  // The first value of a repeated header counts, whatever the case of its name; DeviceVersion is
  // not sent and comes back empty.
  cases.push_back({
      .name = "repeated headers count with their first value, names in any case",
      .home = Home::kEmpty,
      .headers = {{"X-NQ-USER-ID", "first"},
                  {"x-nq-user-id", "second"},
                  {"X-Nq-User-Role", "normal"},
                  {"x-nq-device-id", "d1"},
                  {"x-nq-device-id", "d2"}},
      .want_body = R"({"CurrentUserInfo":{"DeviceID":"d1","DeviceVersion":"","UserId":"first",)"
                   R"("UserRole":"normal"},"AllUserInfos":null})",
  });
  // Names go out as alice, ghost, zoe; ghost fails, so zoe is never asked and the 500 has no body.
  cases.push_back({
      .name = "unknown name: 500 and the names after it not asked",
      .entries = {"alice/", "ghost", "zoe/"},
      .users = {{"alice", User("alice")}, {"zoe", User("zoe")}},
      .headers = kIdentity,
      .want_status = 500,
      .want_asked = {"alice", "ghost"},
      .want_cause = "rpc error: code = NotFound desc = no user ghost",
  });
  // The certificate files are read before any query, so nothing is asked, and the cause names the
  // client certificate path under the platform root.
  cases.push_back({
      .name = "missing certificate files",
      .entries = {"alice/"},
      .users = {{"alice", User("alice")}},
      .headers = kIdentity,
      .certificates = false,
      .want_status = 500,
      .want_cause = "open {root}/kvbapp/run/certs/app.crt: no such file or directory",
  });
  return cases;
}

class UserInfoTest : public platform_api::testing::GatewayPlatformTest {
 protected:
  // Copies the per-run CA, client key and client certificate to the paths the settings give, where
  // the handler's gateway reads them.
  void PlaceCertificates() {
    const settings::Settings& s = settings::Get();
    fs::copy_file(pki_->ca_crt, s.CAPath());
    fs::copy_file(pki_->client_key, s.AppKeyPath());
    fs::copy_file(pki_->client_crt, s.AppCertPath());
  }
  // Listens on the unix socket under the test root, which the handler dials, with TLS from the
  // per-run PKI, and serves only the given user manager.
  std::unique_ptr<TestGateway> StartGateway(grpc::Service* users) {
    return std::make_unique<TestGateway>("unix:" + root_ + "/kvbapp/run/sys/kvb-apis.socket",
                                         platform_api::testing::TlsServerCredentials(
                                             pki_->server_crt, pki_->server_key, pki_->ca_crt),
                                         std::vector<grpc::Service*>{users});
  }
};

// Replaces every "{root}" marker with root, so expected causes can name paths under each run's
// directory.
std::string Expand(std::string text, const std::string& root) {
  const std::string marker = "{root}";
  for (size_t at; (at = text.find(marker)) != std::string::npos;)
    text.replace(at, marker.size(), root);
  return text;
}

TEST_F(UserInfoTest, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string home = settings::Get().HomeRoot();
    switch (c.home) {
      case Home::kEntries:
      case Home::kEmpty:
        fs::create_directories(home);
        break;
      case Home::kMissing:
        break;
      case Home::kFile:
        // Only the parent is created, so the home root itself can be written as a file.
        fs::create_directories(fs::path(home).parent_path());
        ASSERT_TRUE(platform_api::testing::WriteTextFile(home, "not a folder"));
        break;
    }
    for (const std::string& entry : c.entries) {
      // A trailing "/" makes a folder; any other entry becomes a small file, which the handler
      // still lists as a name.
      if (entry.back() == '/') {
        fs::create_directories(home + "/" + entry);
      } else {
        ASSERT_TRUE(platform_api::testing::WriteTextFile(home + "/" + entry, "x"));
      }
    }
    if (c.certificates) PlaceCertificates();
    // Built even when no gateway runs, so asked() can be checked in every case.
    TableUsers users(c.users);
    std::unique_ptr<TestGateway> gateway;
    if (c.gateway) {
      gateway = StartGateway(&users);
      ASSERT_TRUE(gateway->started());
    }

    web::testing::AccessLines lines(kSafetyBound);
    web::ServerOptions options;
    options.access_log = [&lines](std::string_view line) { lines.Add(line); };
    // Only this route is registered, and the access log is captured so the attached cause can be
    // checked.
    web::TestServer server([](web::Router& r) { r.Get("/userinfo", GetUserInfo); }, options);
    httplib::Client client("127.0.0.1", server.port());
    // The read timeout only guards against a hang; each case is expected to finish well within it.
    client.set_read_timeout(kSafetyBound);
    auto res = client.Get("/userinfo", c.headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_EQ(res->body, c.want_body);
    // Failures carry no body, so the content type is checked only on 200.
    if (c.want_status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
    // Stopping the server first lets the handler finish, so asked() holds every query it made.
    server.StopAndWait();
    EXPECT_EQ(users.asked(), c.want_asked);
    const std::string line = lines.First();
    // The cause ends the access line after " | "; when none is expected, the line must carry no
    // rpc error.
    if (!c.want_cause.empty()) {
      const std::string tail = " | " + Expand(c.want_cause, root_);
      EXPECT_TRUE(line.size() >= tail.size() &&
                  line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
          << line;
    } else {
      EXPECT_EQ(line.find("| rpc error"), std::string::npos) << line;
    }

    // The gateway is released before TearDown, and SetUp then prepares the next case from scratch.
    gateway.reset();
    TearDown();
    SetUp();
  }
}

// A client that goes away while the dial waits for an unreachable gateway
// ends the request: the wait has no bound of its own.
TEST_F(UserInfoTest, ClientGoneEndsTheWait) {
  fs::create_directories(settings::Get().HomeRoot() + "/alice");
  PlaceCertificates();
  web::testing::AccessLines lines(kSafetyBound);
  web::ServerOptions options;
  options.access_log = [&lines](std::string_view line) { lines.Add(line); };
  web::TestServer server([](web::Router& r) { r.Get("/userinfo", GetUserInfo); }, options);

  // A raw socket lets the test send the request and then go away without reading any answer.
  base::UniqueFd fd = server.ConnectRaw();
  ASSERT_TRUE(fd.valid());
  const std::string request = "GET /userinfo HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // No gateway listens, so the dial is still waiting; closing the connection is what cancels the
  // request's context.
  fd.reset();

  const std::string line = lines.First();
  // The handler still ends with 500, with the cancellation as the attached cause.
  EXPECT_NE(line.find("| 500 |"), std::string::npos) << line;
  const std::string tail = " | context canceled";
  EXPECT_TRUE(line.size() >= tail.size() &&
              line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      << line;
}

// A gateway that comes up after the request has found none is waited for,
// and the request is answered from it.
TEST_F(UserInfoTest, GatewayComingUpLateIsWaitedFor) {
  fs::create_directories(settings::Get().HomeRoot() + "/alice");
  PlaceCertificates();
  web::TestServer server([](web::Router& r) { r.Get("/userinfo", GetUserInfo); });
  // Occupies the gateway's socket path with a listener that drops connections, so the handler's
  // first dial fails.
  platform_api::testing::RefusingListener refusing(root_ + "/kvbapp/run/sys/kvb-apis.socket");
  ASSERT_TRUE(refusing.ok());

  std::optional<httplib::Result> res;
  // Runs the request on its own thread, since it blocks until the gateway is up; res is read only
  // after join.
  std::thread request([&] {
    httplib::Client client("127.0.0.1", server.port());
    client.set_read_timeout(kSafetyBound);
    res.emplace(client.Get("/userinfo"));
  });
  // The request's dial has tried once and failed; the gateway then takes
  // the socket's place and the dial's retry reaches it.
  ASSERT_TRUE(refusing.AcceptAndDrop());
  // Freeing the path lets the real gateway bind the same socket, where the dial's retry reaches
  // it.
  refusing.Close();
  TableUsers users({{"alice", User("alice")}});
  std::unique_ptr<TestGateway> gateway = StartGateway(&users);
  ASSERT_TRUE(gateway->started());
  request.join();

  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(*res) << httplib::to_string(res->error());
  EXPECT_EQ((*res)->status, 200);
  EXPECT_EQ((*res)->body, R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"",)"
                          R"("UserRole":""},"AllUserInfos":[{"uid":"alice"}]})");
  // The late gateway saw exactly one query, so the answer came from it.
  EXPECT_EQ(users.asked(), std::vector<std::string>{"alice"});
  server.StopAndWait();
}

}  // namespace
}  // namespace handlers
