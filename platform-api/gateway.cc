/*
 * Builds the gateway client in a fixed order: NewAPIGateway reads the three credential paths from
 * settings and turns them into a dial option, then dials one gRPC channel through a freshly made
 * CallGate. The private constructor takes the channel, option and gate and builds all thirteen
 * service stubs on that one channel. Close shuts only the gate. The stubs and the channel stay
 * alive until the object is destroyed, so later calls meet the closed gate rather than a released
 * client.
 */
#include "platform-api/gateway.h"

#include <utility>

#include "settings/settings.h"

namespace platform_api {

namespace common = cloud::corvane::apis::common;
namespace sys = cloud::corvane::apis::sys;

base::StatusOr<std::unique_ptr<APIGateway>> NewAPIGateway(const base::Context& ctx) {
  const settings::Settings& s = settings::Get();
  // The credentials are built before anything is dialed, so a missing or malformed file fails here
  // and no connection is opened.
  ASSIGN_OR_RETURN(DialOption cred,
                   BuildClientCredOption(s.CAPath(), s.AppKeyPath(), s.AppCertPath()));
  // The gate exists before the dial because dialConn ties it into the channel that every stub
  // below will share.
  auto gate = std::make_shared<CallGate>();
  ASSIGN_OR_RETURN(std::shared_ptr<grpc::Channel> conn, dialConn(ctx, cred, gate));
  return std::unique_ptr<APIGateway>(
      new APIGateway(std::move(conn), std::move(cred), std::move(gate)));
}

// The stubs are built from the member conn_, not from the moved-from parameter. This works only
// because conn_ is declared before every stub field, so it is initialized first.
APIGateway::APIGateway(std::shared_ptr<grpc::Channel> conn, DialOption cred,
                       std::shared_ptr<CallGate> gate)
    : conn_(std::move(conn)),
      cred_(std::move(cred)),
      gate_(std::move(gate)),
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
  // The clients keep their references to the connection, so a call made
  // after this meets the gate instead of a released client.
  gate_->Close();
  return base::Status::Ok();
}

}  // namespace platform_api
