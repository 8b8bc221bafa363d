// The API gateway client: one connection to the platform's API gateway with a
// client for each of the thirteen services the gateway offers.
//
//   ASSIGN_OR_RETURN(auto gateway, platform_api::NewAPIGateway(ctx));
//   grpc::ClientContext call;
//   cloud::corvane::apis::common::UserInfo info;
//   grpc::Status st = gateway->Users->QueryUserInfo(&call, id, &info);
//   (void)gateway->Close();
//
// Each gateway client is built for one use: it reads the certificate files
// again and opens a connection of its own. Its clients may be called from
// several threads at once; they share the one connection.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "base/context.h"
#include "base/status.h"
#include "common/box.grpc.pb.h"
#include "common/end_device.grpc.pb.h"
#include "common/filetrans.grpc.pb.h"
#include "common/message.grpc.pb.h"
#include "common/peripheral_device.grpc.pb.h"
#include "common/security_context.grpc.pb.h"
#include "common/users.grpc.pb.h"
#include "platform-api/call_gate.h"
#include "platform-api/dial.h"
#include "sys/btrfs.grpc.pb.h"
#include "sys/dirmon.grpc.pb.h"
#include "sys/ingress.grpc.pb.h"
#include "sys/package_manager.grpc.pb.h"
#include "sys/tvos.grpc.pb.h"
#include "sys/version.grpc.pb.h"

namespace platform_api {

class APIGateway;

// Builds the credentials from settings::Get().CAPath(), AppKeyPath() and
// AppCertPath() (read and checked even when kGatewayAddressEnv is set), dials
// with dialConn and builds the thirteen clients on the ready connection.
// `ctx` bounds the dial only; later calls take their own contexts. Errors
// come back unchanged from the failing step; nothing is logged.
base::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(const base::Context& ctx);

class APIGateway {
 private:
  std::shared_ptr<grpc::Channel> conn_;
  // Kept for the life of the client; not used after the dial.
  DialOption cred_;
  // Sees every call on conn_; Close shuts it.
  std::shared_ptr<CallGate> gate_;

 public:
  std::unique_ptr<cloud::corvane::apis::common::BoxService::Stub> Box;
  std::unique_ptr<cloud::corvane::apis::common::UserManager::Stub> Users;
  std::unique_ptr<cloud::corvane::apis::common::EndDeviceService::Stub> Devices;
  std::unique_ptr<cloud::corvane::apis::common::PermissionManager::Stub> Permisions;
  std::unique_ptr<cloud::corvane::apis::common::PeripheralDeviceService::Stub> PeripheralDevice;
  std::unique_ptr<cloud::corvane::apis::common::FileTransferService::Stub> FileTransfer;
  std::unique_ptr<cloud::corvane::apis::sys::PackageManager::Stub> PkgManager;
  std::unique_ptr<cloud::corvane::apis::sys::AccessControlerService::Stub> AccessControler;
  std::unique_ptr<cloud::corvane::apis::sys::BtrfsUtil::Stub> Btrfs;
  std::unique_ptr<cloud::corvane::apis::sys::DirMonitor::Stub> DirMonitor;
  std::unique_ptr<cloud::corvane::apis::common::MessageService::Stub> Message;
  std::unique_ptr<cloud::corvane::apis::sys::TvOS::Stub> TvOS;
  std::unique_ptr<cloud::corvane::apis::sys::VersionInfoService::Stub> Version;

  APIGateway(const APIGateway&) = delete;
  APIGateway& operator=(const APIGateway&) = delete;
  ~APIGateway();

  // Closes the connection: every later call on the thirteen clients fails
  // with CANCELLED without reaching the gateway, and calls and streams still
  // running on the connection are cancelled. The clients stay valid; the
  // connection itself is released with the record. Call it once, after the
  // last call; a stream must not outlive the record. Always ok.
  base::Status Close();

 private:
  friend base::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(const base::Context& ctx);
  APIGateway(std::shared_ptr<grpc::Channel> conn, DialOption cred, std::shared_ptr<CallGate> gate);
};

}  // namespace platform_api
