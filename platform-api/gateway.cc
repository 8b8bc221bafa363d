#include "platform-api/gateway.h"

#include <utility>

#include "settings/settings.h"

namespace platform_api {

namespace common = cloud::corvane::apis::common;
namespace sys = cloud::corvane::apis::sys;

base::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(const base::Context& ctx) {
  const settings::Settings& s = settings::Get();
  ASSIGN_OR_RETURN(DialOption cred,
                   BuildClientCredOption(s.CAPath(), s.AppKeyPath(), s.AppCertPath()));
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dialConn(ctx, cred));
  return std::unique_ptr<APIGateway>(new APIGateway(std::move(conn), std::move(cred)));
}

APIGateway::APIGateway(std::shared_ptr<grpc::Channel> conn, DialOption cred)
    : conn_(std::move(conn)),
      cred_(std::move(cred)),
      Box(common::BoxService::NewStub(conn_)),
      Users(common::UserManager::NewStub(conn_)),
      Devices(common::EndDeviceService::NewStub(conn_)),
      Permisions(common::PermissionManager::NewStub(conn_)),
      PeripheralDevice(common::PeripheralDeviceService::NewStub(conn_)),
      FileTransfer(common::FileTransferService::NewStub(conn_)),
      PkgManager(sys::PackageManager::NewStub(conn_)),
      AccessControler(sys::AccessControlerService::NewStub(conn_)),
      Btrfs(sys::BtrfsUtil::NewStub(conn_)),
      DirMonitor(sys::DirMonitor::NewStub(conn_)),
      Message(common::MessageService::NewStub(conn_)),
      TvOS(sys::TvOS::NewStub(conn_)),
      Version(sys::VersionInfoService::NewStub(conn_)) {}

APIGateway::~APIGateway() = default;

base::Status APIGateway::Close() {
  // Every client holds a reference to the channel; the channel is torn down
  // once the last of them is gone.
  Box.reset();
  Users.reset();
  Devices.reset();
  Permisions.reset();
  PeripheralDevice.reset();
  FileTransfer.reset();
  PkgManager.reset();
  AccessControler.reset();
  Btrfs.reset();
  DirMonitor.reset();
  Message.reset();
  TvOS.reset();
  Version.reset();
  conn_.reset();
  return base::Status::Ok();
}

}  // namespace platform_api
