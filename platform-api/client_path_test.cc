// The generated clients name their methods by "/package.Service/Method" as
// declared, and a server stream that ends at once gives the end of the stream.
// A generic gRPC server on a unix socket records the path of every call.
#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/filetrans.grpc.pb.h"
#include "common/message.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/tvos.grpc.pb.h"

namespace platform_api {
namespace {

namespace common = cloud::corvane::apis::common;
namespace sys = cloud::corvane::apis::sys;

// Answers every call with OK and no message, after noting its method path.
class PathRecorder {
 public:
  // The generic service accepts any method path. One completion queue carries both the new-call
  // events and the stream operations.
  explicit PathRecorder(const std::string& address) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterAsyncGenericService(&service_);
    cq_ = builder.AddCompletionQueue();
    server_ = builder.BuildAndStart();
    // When BuildAndStart fails, for example because the socket cannot be bound, no thread runs and
    // started() returns false, which SetUp asserts.
    if (server_ != nullptr) thread_ = std::thread([this] { Serve(); });
  }
  // Teardown goes in order: no new requests, server shutdown, queue shutdown, then joining the
  // thread that drains the queue.
  ~PathRecorder() {
    {
      // A call must not be requested once shutdown has begun.
      std::lock_guard<std::mutex> lock(request_mu_);
      stopping_ = true;
    }
    if (server_ != nullptr) server_->Shutdown();
    // Shutting the queue down makes Next eventually return false, which ends Serve's drain loop.
    cq_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  bool started() const { return server_ != nullptr; }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  // Serve handles one call at a time: it requests a call, waits for it, records its path, finishes
  // it with OK, and waits for the finish. ctx and stream are made fresh on each pass for that
  // pass's call.
  void Serve() {
    void* tag;
    bool ok;
    for (;;) {
      grpc::GenericServerContext ctx;
      grpc::GenericServerAsyncReaderWriter stream(&ctx);
      {
        std::lock_guard<std::mutex> lock(request_mu_);
        if (stopping_) break;
        // Both queue arguments are the same queue. `this` is the tag of every event, since only
        // one operation is outstanding at a time.
        service_.RequestCall(&ctx, &stream, cq_.get(), cq_.get(), this);
      }
      if (!cq_->Next(&tag, &ok) || !ok) break;  // the server is shutting down
      {
        std::lock_guard<std::mutex> lock(mu_);
        // ctx.method() is the full path, such as "/cloud.corvane.apis.sys.TvOS/Status", which is
        // what the tests compare.
        paths_.push_back(ctx.method());
      }
      // Finishing without writing anything gives a unary client an empty reply with OK, and a
      // server-streaming client a stream that ends at once.
      stream.Finish(grpc::Status::OK, this);
      // The loop waits for Finish to complete before ctx and stream go out of scope.
      if (!cq_->Next(&tag, &ok)) break;
    }
    // After leaving the loop, events are drained until the queue, shut down by the destructor,
    // reports that it is empty and done.
    while (cq_->Next(&tag, &ok)) {
    }
  }

  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;
  // request_mu_ guards stopping_; mu_ guards paths_, which the test thread reads through paths().
  std::mutex request_mu_;
  bool stopping_ = false;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class ClientPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX in place, so `dir` ends up holding the name of the created
    // directory.
    char dir[] = "/tmp/platform-api-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // A fresh directory per test gives each test its own socket path.
    const std::string address = "unix:" + dir_ + "/api.sock";
    recorder_ = std::make_unique<PathRecorder>(address);
    ASSERT_TRUE(recorder_->started());
    channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // Teardown releases the channel first, then the server, and last removes the directory holding
    // the socket.
    channel_.reset();
    recorder_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  // A bound on a broken connection only, so a failure cannot hang the test.
  static void Bound(grpc::ClientContext* ctx) {
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));
  }

  std::string dir_;
  std::unique_ptr<PathRecorder> recorder_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ClientPathTest, UnaryCallsUseTheDeclaredPath) {
  // Each pair is an expected path and a call through the generated stub; the call's status is
  // ignored because only the recorded path is checked.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"/cloud.corvane.apis.common.UserManager/QueryUserInfo",
       [&] {
         auto stub = common::UserManager::NewStub(channel_);
         grpc::ClientContext ctx;
         Bound(&ctx);
         common::UserID req;
         req.set_uid("alice");
         common::UserInfo reply;
         stub->QueryUserInfo(&ctx, req, &reply);
       }},
      {"/cloud.corvane.apis.common.FileTransferService/StartQuque",
       [&] {
         auto stub = common::FileTransferService::NewStub(channel_);
         grpc::ClientContext ctx;
         Bound(&ctx);
         google::protobuf::Empty reply;
         stub->StartQuque(&ctx, common::TaskQueueID(), &reply);
       }},
      {"/cloud.corvane.apis.common.MessageService/ListUnReadMessages",
       [&] {
         auto stub = common::MessageService::NewStub(channel_);
         grpc::ClientContext ctx;
         Bound(&ctx);
         common::ListMessagesResponse reply;
         stub->ListUnReadMessages(&ctx, google::protobuf::Empty(), &reply);
       }},
      {"/cloud.corvane.apis.sys.TvOS/Status",
       [&] {
         auto stub = sys::TvOS::NewStub(channel_);
         grpc::ClientContext ctx;
         Bound(&ctx);
         sys::StatusResponse reply;
         stub->Status(&ctx, google::protobuf::Empty(), &reply);
       }},
      {"/cloud.corvane.apis.sys.PackageManager/GetActionURL",
       [&] {
         auto stub = sys::PackageManager::NewStub(channel_);
         grpc::ClientContext ctx;
         Bound(&ctx);
         sys::GetActionURLResponse reply;
         stub->GetActionURL(&ctx, sys::GetActionURLRequest(), &reply);
       }},
  };
  std::vector<std::string> expected;
  // Each call blocks until the server has finished it, so the recorded order matches `expected`.
  for (const auto& [path, call] : calls) {
    call();
    expected.push_back(path);
  }
  EXPECT_EQ(recorder_->paths(), expected);
}

TEST_F(ClientPathTest, ServerStreamEndingAtOnceGivesNoReply) {
  auto stub = common::MessageService::NewStub(channel_);
  grpc::ClientContext ctx;
  Bound(&ctx);
  auto reader = stub->LatestMessage(&ctx, google::protobuf::Empty());
  common::Msg msg;
  // The server finishes without writing, so the first Read returns false and Finish returns OK.
  EXPECT_FALSE(reader->Read(&msg));
  grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(recorder_->paths(),
            std::vector<std::string>{"/cloud.corvane.apis.common.MessageService/LatestMessage"});
}

}  // namespace
}  // namespace platform_api
