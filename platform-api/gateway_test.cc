// The gateway client against real gRPC servers on unix sockets, with
// certificates made by openssl for each test run.
#include "platform-api/gateway.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "platform-api/call.h"
#include "platform-api/testing/refusing_listener.h"
#include "platform-api/testing/test_gateway.h"
#include "platform-api/testing/test_pki.h"
#include "platform-api/testing/test_platform.h"
#include "settings/settings.h"

namespace platform_api {
namespace {

using base::testing::IsOk;

namespace common = cloud::corvane::apis::common;
namespace sys = cloud::corvane::apis::sys;
namespace fs = std::filesystem;
using testing::RefusingListener;
using testing::TestGateway;
using testing::TestPKI;
using testing::TlsServerCredentials;

// Long enough for any dial that should succeed; only a broken build waits it out.
constexpr auto kSafetyBound = std::chrono::seconds(60);
// Dials that cannot succeed end through this deadline.
constexpr auto kFailingDialBound = std::chrono::milliseconds(500);

// A platform root in a temporary directory with the certificates of one run.
class GatewayTest : public testing::GatewayPlatformTest {
 protected:
  // Writes the concatenation of `parts` to `path`; nullopt leaves it missing.
  static void Place(const std::string& path,
                    const std::optional<std::vector<std::string TestPKI::*>>& parts) {
    // nullopt returns before any write, so the file stays absent; an empty vector instead writes
    // an empty file.
    if (!parts) return;
    std::string text;
    // Each pointer-to-member selects one PEM of this run's pki_, appended in the listed order. For
    // example, the bundle case writes the other CA, then the stray key, then the real CA.
    for (auto part : *parts) text += testing::ReadTextFile((*pki_).*part);
    ASSERT_TRUE(testing::WriteTextFile(path, text));
  }
  void PlaceGoodFiles() {
    Place(settings::Get().CAPath(), {{&TestPKI::ca_crt}});
    Place(settings::Get().AppKeyPath(), {{&TestPKI::client_key}});
    Place(settings::Get().AppCertPath(), {{&TestPKI::client_crt}});
  }
  // This is the socket the dial reaches when kGatewayAddressEnv is unset or empty, which is why
  // the TLS gateway and the refusing listener are both placed here.
  std::string SocketPath() const { return root_ + "/kvbapp/run/sys/kvb-apis.socket"; }
  std::unique_ptr<TestGateway> StartTlsGateway(std::string TestPKI::*crt, std::string TestPKI::*key,
                                               const std::vector<grpc::Service*>& services) {
    // With catch_all set, a method that has no registered service is still answered OK and its
    // path is recorded. That is how the tests with an empty service list see QueryUserInfo
    // succeed.
    return std::make_unique<TestGateway>(
        "unix:" + SocketPath(), TlsServerCredentials((*pki_).*crt, (*pki_).*key, pki_->ca_crt),
        services, /*catch_all=*/true);
  }
};

// One QueryUserInfo through the client, bounded by kSafetyBound.
grpc::Status QueryOnce(APIGateway& gateway) {
  // CallScope links the base::Context to this ClientContext, so the kSafetyBound timeout also
  // bounds the call.
  grpc::ClientContext call;
  CallScope scope(base::Context().WithTimeout(kSafetyBound), &call);
  common::UserID id;
  // The catch-all ignores the request body; the uid only gives the message some content.
  id.set_uid("alice");
  common::UserInfo info;
  return gateway.Users->QueryUserInfo(&call, id, &info);
}

// kTls starts a TLS gateway on SocketPath. kPlainOverride starts a plaintext server on a separate
// socket. kLate puts a refusing listener on SocketPath and only later replaces it with the TLS
// gateway.
enum class Server { kTls, kPlainOverride, kLate };
// kUnset leaves kGatewayAddressEnv alone, kEmpty sets it to the empty string, and kPlainServer
// points it at the plaintext socket.
enum class Override { kUnset, kEmpty, kPlainServer };

// One row of the dial table. It covers the three credential files, the server to run, the address
// override, whether the context ends early, and the error kind and text the dial must give.
struct DialCase {
  const char* name = "";
  // What box.crt, app.key and app.crt hold (the PEM files concatenated);
  // nullopt leaves the file missing.
  std::optional<std::vector<std::string TestPKI::*>> ca = std::nullopt;
  std::optional<std::vector<std::string TestPKI::*>> key = std::nullopt;
  std::optional<std::vector<std::string TestPKI::*>> crt = std::nullopt;
  // Which server answers, and on which socket, as Server describes.
  Server server = Server::kTls;
  // The server's own certificate and key are chosen per case, so a row can serve one signed by
  // another CA or one issued for another name.
  std::string TestPKI::*server_crt = &TestPKI::server_crt;
  std::string TestPKI::*server_key = &TestPKI::server_key;
  Override override_address = Override::kUnset;
  // When set, the context is cancelled before NewAPIGateway is called.
  bool context_ended = false;
  // kOk means the dial must succeed and one QueryUserInfo must then reach the server.
  base::ErrorKind want = base::ErrorKind::kOk;
  // Expected error text; "{root}" stands for the platform root.
  std::string want_message = "";
};

using PKIFiles = std::optional<std::vector<std::string TestPKI::*>>;
// These three singletons are the well-formed contents of box.crt, app.key and app.crt.
const PKIFiles kCA = {{&TestPKI::ca_crt}};
const PKIFiles kKey = {{&TestPKI::client_key}};
const PKIFiles kCrt = {{&TestPKI::client_crt}};

std::vector<DialCase> DialCases() {
  std::vector<DialCase> cases;
  // Baseline: correct files, the TLS server on the default socket, and no override.
  cases.push_back({.name = "good TLS connection", .ca = kCA, .key = kKey, .crt = kCrt});
  // A bundle still works when other certificates and a private key block come before the real CA.
  cases.push_back({.name = "bundle with several certificates and a key block",
                   .ca = {{&TestPKI::other_ca_crt, &TestPKI::stray_key, &TestPKI::ca_crt}},
                   .key = kKey,
                   .crt = kCrt});
  // An empty override behaves like no override and dials SocketPath with TLS.
  cases.push_back({.name = "empty override dials the socket with TLS",
                   .ca = kCA,
                   .key = kKey,
                   .crt = kCrt,
                   .override_address = Override::kEmpty});
  // Handshake failures like this one surface only as the dial's deadline, with the context's own
  // text. For that reason DialTable gives these rows kFailingDialBound instead of kSafetyBound.
  cases.push_back({.name = "server certificate from another CA",
                   .ca = kCA,
                   .key = kKey,
                   .crt = kCrt,
                   .server_crt = &TestPKI::foreign_server_crt,
                   .server_key = &TestPKI::foreign_server_key,
                   .want = base::ErrorKind::kDeadline,
                   .want_message = "context deadline exceeded"});
  cases.push_back({.name = "server name does not match",
                   .ca = kCA,
                   .key = kKey,
                   .crt = kCrt,
                   .server_crt = &TestPKI::other_name_crt,
                   .server_key = &TestPKI::other_name_key,
                   .want = base::ErrorKind::kDeadline,
                   .want_message = "context deadline exceeded"});
  // The client side of the mutual TLS check also ends in the deadline rather than in a distinct
  // error.
  cases.push_back({.name = "client certificate the server does not trust",
                   .ca = kCA,
                   .key = {{&TestPKI::foreign_client_key}},
                   .crt = {{&TestPKI::foreign_client_crt}},
                   .want = base::ErrorKind::kDeadline,
                   .want_message = "context deadline exceeded"});
  // A bundle holding only a key block is reported the same way as the empty bundle below, with
  // kInvalid and the bundle's full path.
  cases.push_back(
      {.name = "CA bundle without certificate",
       .ca = {{&TestPKI::stray_key}},
       .key = kKey,
       .crt = kCrt,
       .want = base::ErrorKind::kInvalid,
       .want_message = "no certificate found in CA bundle {root}/kvbapp/run/certs/box.crt"});
  cases.push_back(
      {.name = "empty CA bundle",
       .ca = std::vector<std::string TestPKI::*>{},
       .key = kKey,
       .crt = kCrt,
       .want = base::ErrorKind::kInvalid,
       .want_message = "no certificate found in CA bundle {root}/kvbapp/run/certs/box.crt"});
  // A well-formed key that does not belong to app.crt is caught while loading, before any dial.
  cases.push_back({.name = "key of another certificate",
                   .ca = kCA,
                   .key = {{&TestPKI::stray_key}},
                   .crt = kCrt,
                   .want = base::ErrorKind::kInvalid,
                   .want_message =
                       "load key pair: private key {root}/kvbapp/run/certs/app.key does "
                       "not match certificate {root}/kvbapp/run/certs/app.crt"});
  cases.push_back({.name = "certificate file without certificate",
                   .ca = kCA,
                   .key = kKey,
                   .crt = {{&TestPKI::client_key}},
                   .want = base::ErrorKind::kInvalid,
                   .want_message = "load key pair: no certificate found in "
                                   "{root}/kvbapp/run/certs/app.crt"});
  // A missing file gives kNotFound, with the path and the system's error text.
  cases.push_back(
      {.name = "missing key file",
       .ca = kCA,
       .key = std::nullopt,
       .crt = kCrt,
       .want = base::ErrorKind::kNotFound,
       .want_message = "open {root}/kvbapp/run/certs/app.key: no such file or directory"});
  cases.push_back(
      {.name = "missing CA bundle",
       .ca = std::nullopt,
       .key = kKey,
       .crt = kCrt,
       .want = base::ErrorKind::kNotFound,
       .want_message = "open {root}/kvbapp/run/certs/box.crt: no such file or directory"});
  // The plaintext override needs no TLS server: the dial goes straight to the plain socket.
  cases.push_back({.name = "plain-text override",
                   .ca = kCA,
                   .key = kKey,
                   .crt = kCrt,
                   .server = Server::kPlainOverride,
                   .override_address = Override::kPlainServer});
  // Even with the plaintext override the certificate files are read, so a missing app.crt still
  // fails the dial.
  cases.push_back(
      {.name = "plain-text override still needs the certificate file",
       .ca = kCA,
       .key = kKey,
       .crt = std::nullopt,
       .server = Server::kPlainOverride,
       .override_address = Override::kPlainServer,
       .want = base::ErrorKind::kNotFound,
       .want_message = "open {root}/kvbapp/run/certs/app.crt: no such file or directory"});
  // The context is already cancelled, so the dial ends with kCancelled instead of waiting for a
  // server.
  cases.push_back({.name = "context already ended",
                   .ca = kCA,
                   .key = kKey,
                   .crt = kCrt,
                   .context_ended = true,
                   .want = base::ErrorKind::kCancelled,
                   .want_message = "context canceled"});
  // This exercises the dial's retry. The first connection attempt is dropped, and a later attempt
  // reaches the gateway that then takes over the socket path.
  cases.push_back({.name = "server that starts late",
                   .ca = kCA,
                   .key = kKey,
                   .crt = kCrt,
                   .server = Server::kLate});
  return cases;
}

// Replaces every "{root}" with root. For example, "open {root}/kvbapp/run/certs/app.key" with root
// "/tmp/r" becomes "open /tmp/r/kvbapp/run/certs/app.key".
std::string Expand(std::string text, const std::string& root) {
  const std::string marker = "{root}";
  for (size_t at; (at = text.find(marker)) != std::string::npos;)
    text.replace(at, marker.size(), root);
  return text;
}

// Runs every DialCase in one test. The platform root is rebuilt between rows, so no row sees
// another's files.
TEST_F(GatewayTest, DialTable) {
  for (const DialCase& c : DialCases()) {
    SCOPED_TRACE(c.name);
    Place(settings::Get().CAPath(), c.ca);
    Place(settings::Get().AppKeyPath(), c.key);
    Place(settings::Get().AppCertPath(), c.crt);

    // The plain socket lives outside SocketPath, so the override row shows that the dial really
    // used the override address.
    const std::string plain_socket = root_ + "/plain.sock";
    switch (c.override_address) {
      case Override::kUnset:
        break;
      case Override::kEmpty:
        // The last argument 1 overwrites any value the variable already has.
        setenv(kGatewayAddressEnv, "", 1);
        break;
      case Override::kPlainServer:
        setenv(kGatewayAddressEnv, ("unix:" + plain_socket).c_str(), 1);
        break;
    }

    std::unique_ptr<TestGateway> gateway;
    std::unique_ptr<RefusingListener> refusing;
    // For kLate no gateway exists yet, so `gateway` stays null until the dial thread is running.
    if (c.server == Server::kTls) {
      gateway = StartTlsGateway(c.server_crt, c.server_key, {});
      ASSERT_TRUE(gateway->started());
    } else if (c.server == Server::kPlainOverride) {
      gateway =
          std::make_unique<TestGateway>("unix:" + plain_socket, grpc::InsecureServerCredentials(),
                                        std::vector<grpc::Service*>{}, true);
      ASSERT_TRUE(gateway->started());
    } else {
      // The listener holds SocketPath so that the dial's first attempt finds something to connect
      // to and is then dropped.
      refusing = std::make_unique<RefusingListener>(SocketPath());
      ASSERT_TRUE(refusing->ok());
    }

    // Rows expecting kDeadline get the short bound so that they fail in half a second. All other
    // rows get the 60-second bound, which a working dial never reaches.
    base::Context ctx = base::Context().WithTimeout(
        c.want == base::ErrorKind::kDeadline ? std::chrono::nanoseconds(kFailingDialBound)
                                             : std::chrono::nanoseconds(kSafetyBound));
    if (c.context_ended) ctx.Cancel();

    std::optional<base::StatusOr<std::unique_ptr<APIGateway>>> result;
    // The dial runs on its own thread because this thread must accept and drop the first attempt
    // and then start the real gateway while the dial is still retrying.
    if (c.server == Server::kLate) {
      std::thread dial([&] { result.emplace(NewAPIGateway(ctx)); });
      // The first attempt finds a socket that drops it; the real gateway then
      // takes the path, and the dial's retry reaches it.
      ASSERT_TRUE(refusing->AcceptAndDrop());
      refusing->Close();
      // Close must come first so the path is free for the TLS gateway to bind.
      gateway = StartTlsGateway(&TestPKI::server_crt, &TestPKI::server_key, {});
      ASSERT_TRUE(gateway->started());
      dial.join();
    } else {
      result.emplace(NewAPIGateway(ctx));
    }

    // The result must be set on both branches, including after the join.
    ASSERT_TRUE(result.has_value());
    if (c.want == base::ErrorKind::kOk) {
      ASSERT_TRUE(result->ok()) << result->status().message();
      APIGateway& client = *result->value();
      const grpc::Status st = QueryOnce(client);
      EXPECT_TRUE(st.ok()) << st.error_message();
      // Exactly one recorded path shows that the dial itself made no RPC and that the query
      // reached the expected method.
      EXPECT_EQ(gateway->paths(),
                std::vector<std::string>{"/cloud.corvane.apis.common.UserManager/QueryUserInfo"});
      EXPECT_THAT(client.Close(), IsOk());
    } else {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->status().kind(), c.want) << result->status().message();
      EXPECT_EQ(result->status().message(), Expand(c.want_message, root_));
      // The error text must not carry any PEM content from the files it read.
      EXPECT_EQ(result->status().message().find("BEGIN"), std::string::npos);
      // A failed dial must not leave any call on the server that was running; kLate rows never get
      // here because they expect success.
      if (gateway != nullptr) {
        EXPECT_TRUE(gateway->paths().empty());
      }
    }
    // The client is released before the server it talks to is stopped.
    result.reset();
    gateway.reset();
    // A fresh platform root for the next case.
    TearDown();
    SetUp();
  }
}

// One unary call of each of the thirteen clients, with the method path it
// must use.
using ClientCall = std::pair<std::string, std::function<grpc::Status(grpc::ClientContext*)>>;
// Each lambda captures the raw gateway pointer and sends a default request. The catch-all answers
// every one of them, so the status reflects only whether the call reached the server.
std::vector<ClientCall> OneCallPerClient(APIGateway* gw) {
  return {
      {"/cloud.corvane.apis.common.BoxService/QueryInfo",
       [gw](grpc::ClientContext* c) {
         common::BoxInfo r;
         return gw->Box->QueryInfo(c, google::protobuf::Empty(), &r);
       }},
      {"/cloud.corvane.apis.common.UserManager/QueryUserInfo",
       [gw](grpc::ClientContext* c) {
         common::UserInfo r;
         return gw->Users->QueryUserInfo(c, common::UserID(), &r);
       }},
      {"/cloud.corvane.apis.common.EndDeviceService/ListEndDevices",
       [gw](grpc::ClientContext* c) {
         common::ListEndDeviceReply r;
         return gw->Devices->ListEndDevices(c, common::ListEndDeviceRequest(), &r);
       }},
      {"/cloud.corvane.apis.common.PermissionManager/Has",
       [gw](grpc::ClientContext* c) {
         common::PermissionStatus r;
         return gw->Permisions->Has(c, common::HasPermissionRequest(), &r);
       }},
      {"/cloud.corvane.apis.common.PeripheralDeviceService/ListFilesystems",
       [gw](grpc::ClientContext* c) {
         common::ListFilesystemsReply r;
         return gw->PeripheralDevice->ListFilesystems(c, google::protobuf::Empty(), &r);
       }},
      {"/cloud.corvane.apis.common.FileTransferService/ListQueue",
       [gw](grpc::ClientContext* c) {
         common::TaskQueueListResp r;
         return gw->FileTransfer->ListQueue(c, google::protobuf::Empty(), &r);
       }},
      {"/cloud.corvane.apis.sys.PackageManager/Uninstall",
       [gw](grpc::ClientContext* c) {
         google::protobuf::Empty r;
         return gw->PkgManager->Uninstall(c, sys::UninstallRequest(), &r);
       }},
      {"/cloud.corvane.apis.sys.AccessControlerService/QueryAppAccessPolicy",
       [gw](grpc::ClientContext* c) {
         sys::AppAccessPolicy r;
         return gw->AccessControler->QueryAppAccessPolicy(c, sys::AppAccessPolicyRequest(), &r);
       }},
      {"/cloud.corvane.apis.sys.BtrfsUtil/SubvolInfo",
       [gw](grpc::ClientContext* c) {
         sys::BtrfsSubvolInfoResponse r;
         return gw->Btrfs->SubvolInfo(c, sys::BtrfsSubvolInfoRequest(), &r);
       }},
      {"/cloud.corvane.apis.sys.DirMonitor/FindNew",
       [gw](grpc::ClientContext* c) {
         sys::DirMonitorFindNewResponse r;
         return gw->DirMonitor->FindNew(c, sys::DirMonitorFindNewRequest(), &r);
       }},
      {"/cloud.corvane.apis.common.MessageService/ListMessages",
       [gw](grpc::ClientContext* c) {
         common::ListMessagesResponse r;
         return gw->Message->ListMessages(c, google::protobuf::Empty(), &r);
       }},
      {"/cloud.corvane.apis.sys.TvOS/Status",
       [gw](grpc::ClientContext* c) {
         sys::StatusResponse r;
         return gw->TvOS->Status(c, google::protobuf::Empty(), &r);
       }},
      {"/cloud.corvane.apis.sys.VersionInfoService/Get",
       [gw](grpc::ClientContext* c) {
         sys::VersionInfo r;
         return gw->Version->Get(c, google::protobuf::Empty(), &r);
       }},
  };
}

// One method of every client reaches the gateway over TLS under its path.
TEST_F(GatewayTest, EveryClientReachesItsService) {
  // Writes the matching CA, client key and certificate before the dial reads them.
  PlaceGoodFiles();
  // The empty service list leaves every method to the catch-all, which records its path.
  auto gateway = StartTlsGateway(&TestPKI::server_crt, &TestPKI::server_key, {});
  ASSERT_TRUE(gateway->started());
  auto made = NewAPIGateway(base::Context().WithTimeout(kSafetyBound));
  ASSERT_THAT(made, IsOk()) << made.status().message();
  APIGateway& gw = **made;
  const std::vector<ClientCall> calls = OneCallPerClient(&gw);
  std::vector<std::string> want;
  // `want` is built in call order, so the comparison below also checks the order in which the
  // calls arrived.
  for (const auto& [path, call] : calls) {
    SCOPED_TRACE(path);
    grpc::ClientContext c;
    CallScope scope(base::Context().WithTimeout(kSafetyBound), &c);
    const grpc::Status st = call(&c);
    EXPECT_TRUE(st.ok()) << st.error_message();
    want.push_back(path);
  }
  // One entry per client: a change to the client list must also change OneCallPerClient.
  EXPECT_EQ(want.size(), 13u);
  EXPECT_EQ(gateway->paths(), want);
  EXPECT_THAT(gw.Close(), IsOk());
}

// Holds every QueryUserInfo until released, telling when one has arrived.
class HoldingUsers final : public common::UserManager::Service {
 public:
  // Marks arrival, then blocks the server thread until Release. The wait gives up mu_ while it
  // sleeps, so Release and WaitArrived can take the lock.
  grpc::Status QueryUserInfo(grpc::ServerContext*, const common::UserID*,
                             common::UserInfo*) override {
    std::unique_lock<std::mutex> lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return grpc::Status::OK;
  }
  // Returns at once if a call has already arrived; otherwise it waits for the notify in
  // QueryUserInfo.
  void WaitArrived() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return arrived_; });
  }
  // Sets released_ under the lock, so a handler cannot miss the wakeup between its check and its
  // wait.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
};

// A call made under a context ends with CANCELLED when the context ends
// while it runs.
TEST_F(GatewayTest, EndingTheContextCancelsARunningCall) {
  PlaceGoodFiles();
  HoldingUsers users;
  auto gateway = StartTlsGateway(&TestPKI::server_crt, &TestPKI::server_key, {&users});
  ASSERT_TRUE(gateway->started());
  // The dial gets its own context, so ending `ctx` later touches only the one call.
  auto made = NewAPIGateway(base::Context().WithTimeout(kSafetyBound));
  ASSERT_THAT(made, IsOk()) << made.status().message();

  base::Context ctx = base::Context().WithTimeout(kSafetyBound);
  grpc::Status st;
  std::thread caller([&] {
    grpc::ClientContext call;
    CallScope scope(ctx, &call);
    common::UserInfo info;
    st = (*made)->Users->QueryUserInfo(&call, common::UserID(), &info);
  });
  // The cancel must hit a call that is already running on the server, not one that has not been
  // sent yet.
  users.WaitArrived();
  ctx.Cancel();
  // The join returns because the cancel ends the client side, even though the server handler is
  // still blocked.
  caller.join();
  // Only now is the handler let go, so the server can shut down at the end of the test.
  users.Release();

  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  const base::Status err = FromGrpcStatus(st);
  EXPECT_TRUE(err.Is(base::ErrorKind::kCancelled));
  // rfind with position 0 checks for a prefix: the converted message must start with the
  // gRPC-style text.
  EXPECT_EQ(err.message().rfind("rpc error: code = Canceled desc = ", 0), 0u) << err.message();
  EXPECT_THAT((*made)->Close(), IsOk());
}

// Holds every LatestMessage stream open, without a message, until the
// client goes.
class HoldingMessages final : public common::MessageService::Service {
 public:
  // Polls cancellation every 5 ms and never writes a message. The handler ends only when the
  // client cancels or goes away; there is no release method.
  grpc::Status LatestMessage(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                             grpc::ServerWriter<common::Msg>*) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      arrived_ = true;
      cv_.notify_all();
    }
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::OK;
  }
  void WaitArrived() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return arrived_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
};

// Close ends a unary call and a stream that are still running with an error,
// and every call made afterwards on any of the thirteen clients fails
// without reaching the gateway.
TEST_F(GatewayTest, CloseEndsRunningCallsAndRefusesLaterOnes) {
  // The gateway serves two held methods, so Close meets one running unary call and one running
  // stream.
  PlaceGoodFiles();
  HoldingUsers users;
  HoldingMessages messages;
  auto gateway = StartTlsGateway(&TestPKI::server_crt, &TestPKI::server_key, {&users, &messages});
  ASSERT_TRUE(gateway->started());
  auto made = NewAPIGateway(base::Context().WithTimeout(kSafetyBound));
  ASSERT_THAT(made, IsOk()) << made.status().message();
  APIGateway& gw = **made;

  grpc::Status unary;
  // The unary call blocks until cancelled, so it runs on its own thread. LatestMessage returns a
  // reader at once, so the stream can start on this thread.
  std::thread caller([&] {
    grpc::ClientContext call;
    CallScope scope(base::Context().WithTimeout(kSafetyBound), &call);
    common::UserInfo info;
    unary = gw.Users->QueryUserInfo(&call, common::UserID(), &info);
  });
  grpc::ClientContext stream_call;
  CallScope stream_scope(base::Context().WithTimeout(kSafetyBound), &stream_call);
  std::unique_ptr<grpc::ClientReader<common::Msg>> stream =
      gw.Message->LatestMessage(&stream_call, google::protobuf::Empty());
  // Both waits ensure Close acts on calls the server already holds.
  users.WaitArrived();
  messages.WaitArrived();

  EXPECT_THAT(gw.Close(), IsOk());
  // The join returns only because Close cancelled the unary call.
  caller.join();
  // Releasing afterwards lets the held handler return; its OK never reaches the client.
  users.Release();
  EXPECT_EQ(unary.error_code(), grpc::StatusCode::CANCELLED) << unary.error_message();
  common::Msg msg;
  // The stream yields no message and then ends with CANCELLED rather than OK.
  EXPECT_FALSE(stream->Read(&msg));
  const grpc::Status stream_end = stream->Finish();
  EXPECT_EQ(stream_end.error_code(), grpc::StatusCode::CANCELLED) << stream_end.error_message();

  // Every client is tried after Close; each call must fail with CANCELLED.
  for (const auto& [path, call] : OneCallPerClient(&gw)) {
    SCOPED_TRACE(path);
    grpc::ClientContext c;
    CallScope scope(base::Context().WithTimeout(kSafetyBound), &c);
    const grpc::Status st = call(&c);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
  }
  grpc::ClientContext late_stream_call;
  CallScope late_scope(base::Context().WithTimeout(kSafetyBound), &late_stream_call);
  // A stream opened after Close fails in the same way as the unary calls.
  auto late = gw.Message->LatestMessage(&late_stream_call, google::protobuf::Empty());
  EXPECT_FALSE(late->Read(&msg));
  EXPECT_EQ(late->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // No call after Close reached the gateway's catch-all (the two services it
  // implements would have answered OK or UNIMPLEMENTED, not CANCELLED).
  EXPECT_TRUE(gateway->paths().empty());
}

TEST(FromGrpcStatusTest, TextAndKind) {
  EXPECT_THAT(FromGrpcStatus(grpc::Status::OK), IsOk());
  // The message form is "rpc error: code = <Name> desc = <text>"; NOT_FOUND maps to the not-found
  // kind.
  const base::Status err = FromGrpcStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "no user bob"));
  EXPECT_TRUE(err.IsNotFound());
  EXPECT_EQ(err.message(), "rpc error: code = NotFound desc = no user bob");
  EXPECT_EQ(FromGrpcStatus(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).message(),
            "rpc error: code = Unavailable desc = down");
}

}  // namespace
}  // namespace platform_api
