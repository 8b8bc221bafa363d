// GET /userinfo of the built service against a test gateway on the platform's
// socket, speaking TLS with certificates made for the run. Whatever the
// gateway does, the service's standard error holds only its own lines: the
// RPC libraries' lines (a failed handshake, a text field that is not UTF-8)
// go nowhere.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/users.grpc.pb.h"
#include "harness/service.h"
#include "platform-api/testing/test_gateway.h"
#include "platform-api/testing/test_pki.h"

namespace {

namespace common = cloud::corvane::apis::common;
using platform_api::testing::TestGateway;
using platform_api::testing::TestPKI;
using testing_harness::ServiceProcess;
using testing_harness::TempDir;

// Long enough for anything that should end by itself.
constexpr auto kSafetyBound = std::chrono::seconds(60);
// How long a client waits for an answer that cannot come before it goes;
// the dial retries a failed handshake about once a second meanwhile.
constexpr auto kPatience = std::chrono::milliseconds(3500);

// Answers every name with a record whose nickname is `nickname`.
class FixedUsers final : public common::UserManager::Service {
 public:
  explicit FixedUsers(std::string nickname) : nickname_(std::move(nickname)) {}
  grpc::Status QueryUserInfo(grpc::ServerContext*, const common::UserID* id,
                             common::UserInfo* reply) override {
    reply->set_uid(id->uid());
    reply->set_nickname(nickname_);
    return grpc::Status::OK;
  }

 private:
  const std::string nickname_;
};

// The lines of `text` that the service's logger did not write: each of its
// lines begins with the local time "YYYY/MM/DD HH:MM:SS ".
std::vector<std::string> ForeignLines(const std::string& text) {
  static const std::regex own(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  std::vector<std::string> foreign;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, own)) foreign.push_back(line);
  }
  return foreign;
}

struct Case {
  const char* name = "";
  std::string TestPKI::*server_crt = nullptr;
  std::string TestPKI::*server_key = nullptr;
  std::string nickname = "";
  int want_status = 0;  // 0: the client goes before an answer comes
  std::string want_body = "";
  std::string want_cause = "";  // what the access line carries after " | "
};

class UserInfoBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform_api::testing::MakeTestPKI(pki_dir_.path(), &pki_), "");
    const std::string certs = svc_.root() + "/kvbapp/run/certs";
    testing_harness::MakeDirs(certs);
    testing_harness::MakeDirs(svc_.root() + "/kvbapp/run/sys");
    testing_harness::WriteFile(certs + "/box.crt", testing_harness::ReadFile(pki_.ca_crt));
    testing_harness::WriteFile(certs + "/app.crt", testing_harness::ReadFile(pki_.client_crt));
    testing_harness::WriteFile(certs + "/app.key", testing_harness::ReadFile(pki_.client_key));
    testing_harness::MakeDirs(svc_.HomeRoot() + "/alice");
    // Started before this process makes any gRPC object, so the fork copies
    // no gRPC thread state.
    svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
    ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
  }

  std::unique_ptr<TestGateway> StartGateway(const Case& c, grpc::Service* users) {
    return std::make_unique<TestGateway>("unix:" + svc_.root() + "/kvbapp/run/sys/kvb-apis.socket",
                                         platform_api::testing::TlsServerCredentials(
                                             pki_.*c.server_crt, pki_.*c.server_key, pki_.ca_crt),
                                         std::vector<grpc::Service*>{users});
  }

  TempDir pki_dir_;
  TestPKI pki_;
  TempDir tmp_;
  ServiceProcess svc_{tmp_.path()};
};

TEST_F(UserInfoBlackboxTest, NoLibraryLineOnStandardError) {
  const Case cases[] = {
      {.name = "a gateway the CA bundle vouches for",
       .server_crt = &TestPKI::server_crt,
       .server_key = &TestPKI::server_key,
       .nickname = "Alice",
       .want_status = 200,
       .want_body = R"({"CurrentUserInfo":{"DeviceID":"","DeviceVersion":"","UserId":"",)"
                    R"("UserRole":""},"AllUserInfos":[{"uid":"alice","nickname":"Alice"}]})"},
      {.name = "a gateway whose certificate chains to another CA",
       .server_crt = &TestPKI::foreign_server_crt,
       .server_key = &TestPKI::foreign_server_key,
       .nickname = "Alice",
       .want_status = 0,
       .want_cause = "context canceled"},
      {.name = "a record whose text field is not UTF-8",
       .server_crt = &TestPKI::server_crt,
       .server_key = &TestPKI::server_key,
       .nickname = "Al\xff\xfe",
       .want_status = 500,
       .want_cause = "rpc error: code = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedUsers users(c.nickname);
    std::unique_ptr<TestGateway> gateway = StartGateway(c, &users);
    ASSERT_TRUE(gateway->started());
    const size_t stdout_before = svc_.Stdout().size();

    std::unique_ptr<httplib::Client> client = svc_.Client();
    if (c.want_status == 0) {
      client->set_read_timeout(kPatience);
    } else {
      client->set_read_timeout(kSafetyBound);
    }
    httplib::Result res = client->Get("/userinfo");
    if (c.want_status == 0) {
      EXPECT_FALSE(res) << res->status << " " << res->body;
    } else {
      ASSERT_TRUE(res) << httplib::to_string(res.error());
      EXPECT_EQ(res->status, c.want_status);
      EXPECT_EQ(res->body, c.want_body);
    }
    client.reset();  // a client that went away leaves now

    if (!c.want_cause.empty()) {
      ASSERT_TRUE(
          svc_.WaitForOutput(" | " + c.want_cause,
                             std::chrono::duration_cast<std::chrono::milliseconds>(kSafetyBound)))
          << svc_.Stdout().substr(stdout_before);
      const std::string out = svc_.Stdout().substr(stdout_before);
      EXPECT_NE(out.find("| 500 |"), std::string::npos) << out;
    }
    EXPECT_EQ(ForeignLines(svc_.Stderr()), std::vector<std::string>{}) << svc_.Stderr();
    gateway.reset();
  }
}

}  // namespace
