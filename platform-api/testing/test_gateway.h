// For tests of the gateway client and its users: a real gRPC server on a unix
// socket standing in for the platform's API gateway. Header-only, like
// test_pki.h.
//
//   TestGateway gateway("unix:" + dir + "/api.sock",
//                       TlsServerCredentials(pki, pki.ca_crt), {&users});
//   ASSERT_TRUE(gateway.started());
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform-api/testing/test_pki.h"

namespace platform_api::testing {

// TLS with the server's certificate and key files; the peer must present a
// client certificate that chains to `client_ca` (a PEM file).
inline std::shared_ptr<grpc::ServerCredentials> TlsServerCredentials(const std::string& cert_file,
                                                                     const std::string& key_file,
                                                                     const std::string& client_ca) {
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = ReadTextFile(client_ca);
  options.pem_key_cert_pairs.push_back({ReadTextFile(key_file), ReadTextFile(cert_file)});
  return grpc::SslServerCredentials(options);
}

// Serves `services` on `address` until destroyed. With catch_all, every call
// of a method that no service implements is answered OK with an empty reply
// message, after its method path has been noted (paths()).
class TestGateway {
 public:
  TestGateway(const std::string& address, std::shared_ptr<grpc::ServerCredentials> creds,
              const std::vector<grpc::Service*>& services, bool catch_all = false) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, std::move(creds));
    for (grpc::Service* service : services) builder.RegisterService(service);
    if (catch_all) {
      builder.RegisterAsyncGenericService(&generic_);
      cq_ = builder.AddCompletionQueue();
    }
    server_ = builder.BuildAndStart();
    if (server_ != nullptr && cq_ != nullptr) thread_ = std::thread([this] { ServeGeneric(); });
  }
  ~TestGateway() {
    {
      // No new call is asked for once the server shuts down.
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    if (server_ != nullptr) server_->Shutdown();
    if (cq_ != nullptr) cq_->Shutdown();
    if (thread_.joinable()) thread_.join();
    if (cq_ != nullptr && !thread_started_) Drain();
  }
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  bool started() const { return server_ != nullptr; }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  void ServeGeneric() {
    thread_started_ = true;
    void* tag;
    bool ok;
    for (;;) {
      grpc::GenericServerContext ctx;
      grpc::GenericServerAsyncReaderWriter stream(&ctx);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
        generic_.RequestCall(&ctx, &stream, cq_.get(), cq_.get(), this);
      }
      if (!cq_->Next(&tag, &ok) || !ok) break;  // shutting down
      {
        std::lock_guard<std::mutex> lock(mu_);
        paths_.push_back(ctx.method());
      }
      grpc::Slice empty("");
      stream.WriteAndFinish(grpc::ByteBuffer(&empty, 1), grpc::WriteOptions(), grpc::Status::OK,
                            this);
      if (!cq_->Next(&tag, &ok)) break;
    }
    Drain();
  }
  void Drain() {
    void* tag;
    bool ok;
    while (cq_->Next(&tag, &ok)) {
    }
  }

  grpc::AsyncGenericService generic_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;
  bool thread_started_ = false;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::string> paths_;
};

}  // namespace platform_api::testing
