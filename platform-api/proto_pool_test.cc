// The platform definitions as the generated pool holds them: files, packages,
// imports, services with their call kinds, the custom options, and encodings
// where field numbering or presence is easy to get wrong.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "common/box.pb.h"
#include "common/end_device.pb.h"
#include "common/filetrans.pb.h"
#include "common/peripheral_device.pb.h"
#include "common/security_context.pb.h"
#include "common/users.pb.h"
#include "platform-api/registration.h"
#include "sys/ingress.pb.h"
#include "sys/package_manager.pb.h"
#include "sys/tvos.pb.h"

namespace platform_api {
namespace {

using base::testing::IsOk;

namespace pb = google::protobuf;
namespace common = cloud::corvane::apis::common;
namespace sys = cloud::corvane::apis::sys;

// The generated pool holds the descriptor of each proto file linked into this binary, so these
// tests see the definitions as compiled in.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// The files whose services the gateway client holds clients of.
const std::vector<std::string> kGatewayFiles = {
    "common/security_context.proto",
    "common/users.proto",
    "common/box.proto",
    "common/end_device.proto",
    "common/filetrans.proto",
    "common/message.proto",
    "common/peripheral_device.proto",
    "sys/ingress.proto",
    "sys/btrfs.proto",
    "sys/dirmon.proto",
    "sys/package_manager.proto",
    "sys/tvos.proto",
    "sys/version.proto",
};

// Renders bytes as two lowercase hex digits each, separated by spaces. For example, "\x08\x01"
// becomes "08 01", and an empty string gives "".
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    // The high four bits give the first digit and the low four bits the second; the cast to
    // unsigned char keeps bytes above 0x7f from going negative.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(RegistrationTest, EveryDefinitionFileIsRegistered) {
  // The registration check must pass over the whole list before the details are looked at.
  base::Status status = CheckDefinitionsRegistered();
  EXPECT_THAT(status, IsOk()) << status.message();

  auto names = DefinitionFileNames();
  // The list comes back sorted, and every gateway file must be in it.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const std::string& file : kGatewayFiles) {
    EXPECT_NE(std::find(names.begin(), names.end(), file), names.end()) << file;
  }
  for (std::string_view name : names) {
    // Each listed name must resolve in the pool under exactly that name and use proto3 syntax.
    const pb::FileDescriptor* fd = Pool()->FindFileByName(std::string(name));
    ASSERT_NE(fd, nullptr) << name;
    EXPECT_EQ(fd->name(), name);
    EXPECT_EQ(fd->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
  }
}

TEST(RegistrationTest, MissingFilesAreNamed) {
  // The first name is registered and the other two are not.
  const std::string_view names[] = {"common/users.proto", "common/absent.proto", "sys/users.proto"};
  base::Status status = CheckFilesRegistered(names);
  EXPECT_EQ(status.kind(), base::ErrorKind::kInternal);
  // Only the missing names appear, in the order given, joined by ", ", and the kind is kInternal.
  EXPECT_EQ(status.message(),
            "platform api definitions not registered: common/absent.proto, sys/users.proto");
}

// The expected shape of one definition file; counts are top-level only, so nested messages and
// enums are not included.
struct FileCase {
  std::string name;
  std::string package;
  std::vector<std::string> imports;  // in declaration order
  int messages;                      // top-level counts
  int enums;
  int services;
};

TEST(DefinitionFilesTest, PackagesImportsAndContents) {
  const std::string kEmpty = "google/protobuf/empty.proto";
  const std::string kTimestamp = "google/protobuf/timestamp.proto";
  const std::string kSecurity = "common/security_context.proto";
  const std::string kCommon = "cloud.corvane.apis.common";
  const std::string kSys = "cloud.corvane.apis.sys";
  // One row per gateway file, in the same order as kGatewayFiles.
  const std::vector<FileCase> cases = {
      {"common/security_context.proto", kCommon, {"google/protobuf/descriptor.proto"}, 6, 3, 1},
      {"common/users.proto", kCommon, {kEmpty, kSecurity}, 11, 1, 1},
      {"common/box.proto", kCommon, {kEmpty}, 11, 0, 1},
      {"common/end_device.proto", kCommon, {kEmpty, kTimestamp, kSecurity}, 4, 0, 1},
      {"common/filetrans.proto", kCommon, {kEmpty, kTimestamp}, 20, 4, 1},
      {"common/message.proto", kCommon, {kEmpty}, 8, 1, 1},
      {"common/peripheral_device.proto", kCommon, {kSecurity, kEmpty}, 8, 2, 1},
      {"sys/ingress.proto", kSys, {kEmpty}, 4, 0, 1},
      {"sys/btrfs.proto", kSys, {kEmpty}, 6, 0, 1},
      {"sys/dirmon.proto", kSys, {}, 2, 0, 1},
      {"sys/package_manager.proto", kSys, {kEmpty, kSecurity}, 22, 3, 1},
      {"sys/tvos.proto", kSys, {kEmpty}, 11, 0, 1},
      {"sys/version.proto", kSys, {kEmpty}, 1, 0, 1},
  };
  // Guards against a file added to kGatewayFiles without a row here.
  ASSERT_EQ(cases.size(), kGatewayFiles.size());
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const pb::FileDescriptor* fd = Pool()->FindFileByName(c.name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), c.package);
    std::vector<std::string> imports;
    // dependency(i) follows declaration order, so a reordered import fails this check even if the
    // set is the same.
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(fd->message_type_count(), c.messages);
    EXPECT_EQ(fd->enum_type_count(), c.enums);
    EXPECT_EQ(fd->service_count(), c.services);
    // Only security_context.proto declares extensions, and it declares two: scontext and
    // target_uid_field, as checked further down.
    EXPECT_EQ(fd->extension_count(), c.name == kSecurity ? 2 : 0);
  }
}

// No client-streaming kind is listed, because ServicesMethodsAndCallKinds checks that no method
// streams from the client.
enum Kind { kUnary, kServerStream };

// Input and output are full message names, so a message moved to another package fails the check.
struct MethodCase {
  std::string name;
  std::string input;
  std::string output;
  Kind kind;
};

struct ServiceCase {
  std::string full_name;
  std::string file;
  std::vector<MethodCase> methods;  // in declaration order
};

// The thirteen gateway services with their methods in declaration order. This table is shared by
// the call-kind test and the scontext test.
std::vector<ServiceCase> GatewayServices() {
  const std::string E = "google.protobuf.Empty";
  const std::string C = "cloud.corvane.apis.common.";
  const std::string S = "cloud.corvane.apis.sys.";
  return {
      {C + "PermissionManager",
       "common/security_context.proto",
       {{"Request", C + "PermissionDesc", C + "PermissionToken", kUnary},
        {"Has", C + "HasPermissionRequest", C + "PermissionStatus", kUnary}}},
      {C + "UserManager",
       "common/users.proto",
       {{"ListUIDs", C + "ListUIDsRequest", C + "ListUIDsReply", kUnary},
        {"QueryUserInfo", C + "UserID", C + "UserInfo", kUnary},
        {"UpdateUserInfo", C + "UpdateUserInfoRequest", E, kUnary},
        {"ChangeRole", C + "ChangeRoleReqeust", E, kUnary},
        {"ResetPassword", C + "ResetPasswordRequest", E, kUnary},
        {"DeleteUser", C + "DeleteUserRequest", E, kUnary},
        {"CreateUser", C + "CreateUserRequest", E, kUnary},
        {"ForceResetPassword", C + "ForceResetPasswordRequest", E, kUnary},
        {"CheckPassword", C + "CheckPasswordRequest", E, kUnary}}},
      {C + "BoxService",
       "common/box.proto",
       {{"QueryInfo", E, C + "BoxInfo", kUnary},
        {"ChangeDisplayName", C + "ChangeDisplayNameRequest", E, kUnary},
        {"ChangePowerLed", C + "ChangePowerLedRequest", E, kUnary},
        {"ChangeTimeZone", C + "ChangeTimeZoneRequest", E, kUnary},
        {"GetTimeZone", E, C + "GetTimeZoneResponse", kUnary},
        {"SetBootOption", C + "BootOption", E, kUnary},
        {"Shutdown", C + "ShutdownRequest", E, kUnary},
        {"QueryDisksInfo", E, C + "DisksInfo", kUnary},
        {"ChangeDataDisksPassword", C + "ChangeDataDisksPasswordRequest",
         C + "ChangeDataDisksPasswordResponse", kUnary}}},
      {C + "EndDeviceService",
       "common/end_device.proto",
       {{"ListEndDevices", C + "ListEndDeviceRequest", C + "ListEndDeviceReply", kUnary},
        {"RemoveEndDevice", C + "RemoveEndDeviceRequest", E, kUnary}}},
      {C + "FileTransferService",
       "common/filetrans.proto",
       {{"CreateQueue", C + "TaskQueueID", C + "FileTaskQueueResp", kUnary},
        {"ListQueue", E, C + "TaskQueueListResp", kUnary},
        {"QueryQueue", C + "TaskQueueQueryReq", C + "Task", kServerStream},
        {"QueryQueueStatistics", C + "TaskQueueStatisticsReq", C + "TaskQueueStatisticsResp",
         kUnary},
        {"QueryQueueStatistic", C + "TaskQueueID", C + "TaskQueueStatistics", kServerStream},
        {"ClearQueue", C + "TaskQueueQueryReq", E, kUnary},
        {"ConfigQueue", C + "TaskQueueConfigReq", E, kUnary},
        {"PauseQueue", C + "TaskQueueID", E, kUnary},
        {"StartQuque", C + "TaskQueueID", E, kUnary},
        {"QueryQueueMessage", C + "TaskQueueQueryReq", C + "QueueMessageResp", kServerStream},
        {"CreateTask", C + "TaskCreateRequest", C + "Task", kUnary},
        {"CreateTasks", C + "TaskCreateRequests", C + "Task", kServerStream},
        {"QueryTask", C + "TaskID", C + "Task", kServerStream},
        {"ResumeTask", C + "TaskID", E, kUnary},
        {"PauseTask", C + "TaskID", E, kUnary},
        {"DeleteTask", C + "TaskID", E, kUnary},
        {"SubscribeQueueMsg", C + "TaskQueueID", C + "MiniMessageResp", kServerStream},
        {"CreateTaskUploadFolder", C + "TaskFolderReq", E, kUnary},
        {"CreateTaskDownloadFolder", C + "TaskFolderReq", E, kUnary}}},
      {C + "MessageService",
       "common/message.proto",
       {{"ListMessages", E, C + "ListMessagesResponse", kUnary},
        {"ListReadMessages", E, C + "ListMessagesResponse", kUnary},
        {"ListUnReadMessages", E, C + "ListMessagesResponse", kUnary},
        {"QueryMessage", C + "MessageActionRequest", C + "Msg", kUnary},
        {"MarkAsRead", C + "MessageActionRequest", C + "MarkAsReadResponse", kUnary},
        {"DelMessage", C + "MessageActionRequest", C + "DelMessageResponse", kUnary},
        {"NewMessage", C + "NewMessageRequest", C + "NewMessageResponse", kUnary},
        {"LatestMessage", E, C + "Msg", kServerStream},
        {"HandleNoTrustDeviceUser", C + "HandleNoTrustDeviceUserRequest", E, kUnary}}},
      {C + "PeripheralDeviceService",
       "common/peripheral_device.proto",
       {{"DeviceChanged", E, E, kServerStream},
        {"ListFilesystems", E, C + "ListFilesystemsReply", kUnary},
        {"MountDisk", C + "MountDiskRequest", E, kUnary},
        {"MountRemoteDisk", C + "MountRemoteDiskRequest", C + "MountRemoteDiskResp", kUnary},
        {"UmountFilesystem", C + "UmountFilesystemRequest", E, kUnary},
        {"MountArchive", C + "MountArchiveRequest", E, kServerStream},
        {"PowerOffDisk", C + "PowerOffDiskRequest", E, kUnary}}},
      {S + "AccessControlerService",
       "sys/ingress.proto",
       {{"SetAppAccessPolicy", S + "AppAccessPolicyRequest", E, kUnary},
        {"QueryAppAccessPolicy", S + "AppAccessPolicyRequest", S + "AppAccessPolicy", kUnary},
        {"GetAppLastAccessTime", S + "IngressAppLastAccessTimeRequest",
         S + "IngressAppLastAccessTimeResponse", kUnary}}},
      {S + "BtrfsUtil",
       "sys/btrfs.proto",
       {{"SubvolCreate", S + "BtrfsSubvolCreateRequest", E, kUnary},
        {"SubvolInfo", S + "BtrfsSubvolInfoRequest", S + "BtrfsSubvolInfoResponse", kUnary},
        {"SubvolFindNew", S + "BtrfsSubvolFindNewRequest", S + "BtrfsSubvolFindNewResponse",
         kUnary},
        {"Rename", S + "BtrfsRenameRequest", E, kUnary}}},
      {S + "DirMonitor",
       "sys/dirmon.proto",
       {{"FindNew", S + "DirMonitorFindNewRequest", S + "DirMonitorFindNewResponse", kUnary}}},
      {S + "PackageManager",
       "sys/package_manager.proto",
       {{"Install", S + "InstallRequest", E, kUnary},
        {"Uninstall", S + "UninstallRequest", E, kUnary},
        {"Pause", S + "AppInstance", E, kUnary},
        {"Resume", S + "AppInstance", E, kUnary},
        {"ClearCache", S + "Appid", E, kUnary},
        {"GetAppCfg", S + "GetAppCfgRequest", S + "GetAppCfgResponse", kUnary},
        {"SetAppCfg", S + "SetAppCfgRequest", E, kUnary},
        {"QueryApplication", S + "QueryApplicationRequest", S + "QueryApplicationResponse", kUnary},
        {"QueryAppStorageUsage", S + "QueryAppStorageUsageRequest", S + "AppStorageUsage", kUnary},
        {"SetUserPermissions", S + "UserPermission", E, kUnary},
        {"GetUserPermissions", S + "GetUserPermissionsRequest", S + "UserPermission", kUnary},
        {"PauseAppDownload", S + "Appid", E, kUnary},
        {"GetActionURL", S + "GetActionURLRequest", S + "GetActionURLResponse", kUnary},
        {"ListFileHandler", S + "ListFileHandlerRequest", S + "ListFileHandlerResponse", kUnary}}},
      {S + "TvOS",
       "sys/tvos.proto",
       {{"Run", S + "RunRequest", E, kUnary},
        {"Status", E, S + "StatusResponse", kUnary},
        {"Stop", E, E, kUnary},
        {"IsHDMIConnected", E, S + "IsHDMIConnectedResponse", kUnary},
        {"IsLoggedIn", E, S + "IsLoggedInResponse", kUnary},
        {"AddBookmark", S + "AddBookmarkRequest", E, kUnary},
        {"ListBookmark", E, S + "ListBookmarkResponse", kUnary},
        {"DelBookmark", S + "DelBookmarkRequest", E, kUnary},
        {"ListBookmarkIcon", S + "ListBookmarkIconRequest", S + "ListBookmarkIconResponse", kUnary},
        {"KickLoggedIn", E, E, kUnary}}},
      {S + "VersionInfoService", "sys/version.proto", {{"Get", E, S + "VersionInfo", kUnary}}},
  };
}

TEST(DefinitionFilesTest, ServicesMethodsAndCallKinds) {
  for (const ServiceCase& s : GatewayServices()) {
    SCOPED_TRACE(s.full_name);
    // Looked up by full name, so the package has to match as well as the service name.
    const pb::ServiceDescriptor* sd = Pool()->FindServiceByName(s.full_name);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->file()->name(), s.file);
    // The count is asserted before the loop, so sd->method(i) and s.methods[i] stay in range
    // together.
    ASSERT_EQ(sd->method_count(), static_cast<int>(s.methods.size()));
    for (int i = 0; i < sd->method_count(); ++i) {
      const pb::MethodDescriptor* md = sd->method(i);
      const MethodCase& m = s.methods[i];
      SCOPED_TRACE(m.name);
      EXPECT_EQ(md->name(), m.name);
      EXPECT_EQ(md->input_type()->full_name(), m.input);
      EXPECT_EQ(md->output_type()->full_name(), m.output);
      // Every gateway method takes a single request; only the server side may stream.
      EXPECT_FALSE(md->client_streaming());
      EXPECT_EQ(md->server_streaming(), m.kind == kServerStream);
    }
  }
}

struct RequirementCase {
  std::string method;  // full name
  common::UserClass user_class;
  std::vector<common::Permission> permissions;
};

TEST(CustomOptionsTest, ScontextOnExactlyTheListedMethods) {
  const std::string C = "cloud.corvane.apis.common.";
  const std::string S = "cloud.corvane.apis.sys.";
  // The sixteen methods that carry an scontext requirement, with their user class and permissions.
  const std::vector<RequirementCase> cases = {
      {C + "EndDeviceService.RemoveEndDevice", common::TARGET_USER, {}},
      {C + "PeripheralDeviceService.MountDisk", common::ANY_USER, {common::USER_DOCUMENT}},
      {C + "UserManager.ListUIDs", common::NORMAL_USER, {}},
      {C + "UserManager.QueryUserInfo", common::NORMAL_USER, {}},
      {C + "UserManager.UpdateUserInfo", common::TARGET_USER, {}},
      {C + "UserManager.ResetPassword", common::TARGET_USER, {}},
      {C + "UserManager.CheckPassword", common::TARGET_USER, {}},
      {C + "UserManager.ChangeRole", common::ADMIN_USER, {}},
      {C + "UserManager.DeleteUser", common::ADMIN_USER, {}},
      {C + "UserManager.CreateUser", common::ADMIN_USER, {}},
      {C + "UserManager.ForceResetPassword", common::ADMIN_USER, {}},
      {S + "PackageManager.Install", common::ANY_USER, {common::INSTALL_PACKAGE}},
      {S + "PackageManager.Uninstall", common::ANY_USER, {common::INSTALL_PACKAGE}},
      {S + "PackageManager.PauseAppDownload", common::ANY_USER, {common::INSTALL_PACKAGE}},
      {S + "PackageManager.SetUserPermissions", common::ADMIN_USER, {}},
      {S + "PackageManager.GetUserPermissions", common::ADMIN_USER, {}},
  };
  std::set<std::string> listed;
  for (const RequirementCase& c : cases) {
    SCOPED_TRACE(c.method);
    listed.insert(c.method);
    const pb::MethodDescriptor* md = Pool()->FindMethodByName(c.method);
    ASSERT_NE(md, nullptr);
    // Presence is asserted first, because GetExtension on a method without the option returns an
    // all-default message that could still match rows whose fields are zero.
    ASSERT_TRUE(md->options().HasExtension(common::scontext));
    const common::SecurityContextRequire& req = md->options().GetExtension(common::scontext);
    EXPECT_EQ(req.require_user_class(), c.user_class);
    std::vector<common::Permission> perms;
    // The repeated enum comes back as ints; each is cast back so that it compares with the
    // expected list, order included.
    for (int p : req.require_permissions()) perms.push_back(static_cast<common::Permission>(p));
    EXPECT_EQ(perms, c.permissions);
    // None of the listed requirements sets these two flags.
    EXPECT_FALSE(req.require_from_backend());
    EXPECT_FALSE(req.disable_behalf_of_uid());
  }
  // Every other method of the gateway services carries no requirement at all,
  // which differs from a requirement whose fields are all zero.
  int unmarked = 0;
  for (const ServiceCase& s : GatewayServices()) {
    const pb::ServiceDescriptor* sd = Pool()->FindServiceByName(s.full_name);
    ASSERT_NE(sd, nullptr);
    for (int i = 0; i < sd->method_count(); ++i) {
      const pb::MethodDescriptor* md = sd->method(i);
      // Every method of the thirteen services that is not in the table must carry no scontext at
      // all.
      if (listed.count(md->full_name())) continue;
      ++unmarked;
      EXPECT_FALSE(md->options().HasExtension(common::scontext)) << md->full_name();
    }
  }
  // A positive count shows the loop above actually checked methods and did not pass on an empty
  // set.
  EXPECT_GT(unmarked, 0);
  // ListEndDevices is checked by name because its sibling RemoveEndDevice does carry the option.
  const pb::MethodDescriptor* list_end_devices =
      Pool()->FindMethodByName(C + "EndDeviceService.ListEndDevices");
  ASSERT_NE(list_end_devices, nullptr);
  EXPECT_FALSE(list_end_devices->options().HasExtension(common::scontext));
}

TEST(CustomOptionsTest, ExtensionsAreRegisteredWithTheirNumbers) {
  const pb::FieldDescriptor* scontext =
      Pool()->FindExtensionByName("cloud.corvane.apis.common.scontext");
  ASSERT_NE(scontext, nullptr);
  // scontext is extension number 70000 on MethodOptions, and its value is a SecurityContextRequire
  // message.
  EXPECT_EQ(scontext->number(), 70000);
  EXPECT_EQ(scontext->containing_type()->full_name(), "google.protobuf.MethodOptions");
  EXPECT_EQ(scontext->message_type()->full_name(),
            "cloud.corvane.apis.common.SecurityContextRequire");

  const pb::FieldDescriptor* target =
      Pool()->FindExtensionByName("cloud.corvane.apis.common.target_uid_field");
  ASSERT_NE(target, nullptr);
  // target_uid_field is number 70001 on MessageOptions and holds an int32.
  EXPECT_EQ(target->number(), 70001);
  EXPECT_EQ(target->containing_type()->full_name(), "google.protobuf.MessageOptions");
  EXPECT_EQ(target->type(), pb::FieldDescriptor::TYPE_INT32);
}

TEST(CustomOptionsTest, TargetUidFieldOnlyOnUserID) {
  const pb::Descriptor* user_id = common::UserID::descriptor();
  ASSERT_TRUE(user_id->options().HasExtension(common::target_uid_field));
  // The option's value 1 is a field number; the next line shows that number 1 is `uid`.
  EXPECT_EQ(user_id->options().GetExtension(common::target_uid_field), 1);
  EXPECT_EQ(user_id->FindFieldByNumber(1)->name(), "uid");

  // std::function lets the lambda call itself, so nested messages at any depth are checked as
  // well.
  std::function<void(const pb::Descriptor*)> check = [&](const pb::Descriptor* d) {
    if (d != user_id) {
      EXPECT_FALSE(d->options().HasExtension(common::target_uid_field)) << d->full_name();
    }
    for (int i = 0; i < d->nested_type_count(); ++i) check(d->nested_type(i));
  };
  for (const std::string& file : kGatewayFiles) {
    const pb::FileDescriptor* fd = Pool()->FindFileByName(file);
    ASSERT_NE(fd, nullptr);
    // Walks every top-level message of each gateway file; only UserID may carry the option.
    for (int i = 0; i < fd->message_type_count(); ++i) check(fd->message_type(i));
  }
}

TEST(MethodPathTest, PathIsPackageServiceAndMethodAsDeclared) {
  const pb::MethodDescriptor* md = common::UserID::descriptor()
                                       ->file()
                                       ->FindServiceByName("UserManager")
                                       ->FindMethodByName("QueryUserInfo");
  ASSERT_NE(md, nullptr);
  // The path is "/" + package-qualified service name + "/" + method name, as declared. The test
  // gateway records paths in this same form.
  EXPECT_EQ("/" + md->service()->full_name() + "/" + md->name(),
            "/cloud.corvane.apis.common.UserManager/QueryUserInfo");
}

TEST(EncodingTest, FieldDeclaredOutOfNumberOrderIsWrittenByNumber) {
  // DiskInfo declares `encrypted` second, under number 11.
  const pb::Descriptor* d = common::DiskInfo::descriptor();
  // field(i) indexes fields by declaration, while number() is the wire number; here they differ.
  EXPECT_EQ(d->field(1)->name(), "encrypted");
  EXPECT_EQ(d->field(1)->number(), 11);
  common::DiskInfo disk;
  disk.set_type(common::DiskInfo::System);
  disk.set_encrypted(true);
  disk.set_slot(3);
  // Fields are written in number order, so encrypted comes last. 0x58 is its tag: 11<<3 with
  // varint wire type 0, which is 88.
  EXPECT_EQ(Hex(disk.SerializeAsString()), "08 01 10 03 58 01");

  // InstallRequest declares `url` first under 2, and `appid` third under 1.
  const pb::Descriptor* install = sys::InstallRequest::descriptor();
  EXPECT_EQ(install->field(0)->name(), "url");
  EXPECT_EQ(install->field(0)->number(), 2);
  EXPECT_EQ(install->field(2)->name(), "appid");
  EXPECT_EQ(install->field(2)->number(), 1);
  sys::InstallRequest req;
  req.set_url("u");
  req.set_appid("a");
  // 0x0a is field 1 with wire type 2 (1<<3|2) and 0x12 is field 2 (2<<3|2), so appid is written
  // first although it is declared third.
  EXPECT_EQ(Hex(req.SerializeAsString()), "0a 01 61 12 01 75");
}

TEST(EncodingTest, ReservedNumbersAreUnknownFields) {
  const pb::Descriptor* d = common::BoxInfo::descriptor();
  // Three reserved ranges, and 5, 6 and 8 each fall in one of them with no field behind them.
  ASSERT_EQ(d->reserved_range_count(), 3);
  for (int n : {5, 6, 8}) {
    EXPECT_TRUE(d->IsReservedNumber(n)) << n;
    EXPECT_EQ(d->FindFieldByNumber(n), nullptr) << n;
  }
  // udid "x", then field 5 as a string and field 8 as a varint.
  const std::string wire("\x0a\x01x\x2a\x02hi\x40\x07", 9);
  common::BoxInfo box;
  ASSERT_TRUE(box.ParseFromString(wire));
  EXPECT_EQ(box.udid(), "x");
  // Both reserved-number fields are kept as unknown fields instead of being dropped.
  EXPECT_EQ(box.GetReflection()->GetUnknownFields(box).field_count(), 2);
  // Re-encoding gives the input bytes exactly, so the unknown fields round-trip after the known
  // one.
  EXPECT_EQ(box.SerializeAsString(), wire);
}

struct PresenceCase {
  std::string name;
  // Each case pairs a setter that stores the zero value, the bytes that zero must produce, and the
  // matching has_ accessor.
  std::function<void(pb::Message*)> set_zero;  // sets the optional field to its zero value
  std::string zero_wire;                       // what that field writes
  std::function<bool(const pb::Message&)> has;
};

TEST(EncodingTest, OptionalFieldSetToZeroStaysPresent) {
  // Eight optional fields across both packages, each with its expected zero encoding.
  const std::vector<PresenceCase> cases = {
      {"TaskCreateRequest.status",
       [](pb::Message* m) {
         static_cast<common::TaskCreateRequest*>(m)->set_status(common::Pending);
       },
       "28 00",
       [](const pb::Message& m) {
         return static_cast<const common::TaskCreateRequest&>(m).has_status();
       }},
      {"Task.size", [](pb::Message* m) { static_cast<common::Task*>(m)->set_size(0); }, "38 00",
       [](const pb::Message& m) { return static_cast<const common::Task&>(m).has_size(); }},
      {"TaskQueueID.uid", [](pb::Message* m) { static_cast<common::TaskQueueID*>(m)->set_uid(""); },
       "12 00",
       [](const pb::Message& m) { return static_cast<const common::TaskQueueID&>(m).has_uid(); }},
      {"TaskQueueQueryReq.order",
       [](pb::Message* m) { static_cast<common::TaskQueueQueryReq*>(m)->set_order(common::ASC); },
       "18 00",
       [](const pb::Message& m) {
         return static_cast<const common::TaskQueueQueryReq&>(m).has_order();
       }},
      {"Filesystem.uuid", [](pb::Message* m) { static_cast<common::Filesystem*>(m)->set_uuid(""); },
       "2a 00",
       [](const pb::Message& m) { return static_cast<const common::Filesystem&>(m).has_uuid(); }},
      {"AppAccessPolicy.no_limit",
       [](pb::Message* m) { static_cast<sys::AppAccessPolicy*>(m)->set_no_limit(false); }, "08 00",
       [](const pb::Message& m) {
         return static_cast<const sys::AppAccessPolicy&>(m).has_no_limit();
       }},
      {"InstallRequest.appid",
       [](pb::Message* m) { static_cast<sys::InstallRequest*>(m)->set_appid(""); }, "0a 00",
       [](const pb::Message& m) { return static_cast<const sys::InstallRequest&>(m).has_appid(); }},
      {"AppInfo.builtin", [](pb::Message* m) { static_cast<sys::AppInfo*>(m)->set_builtin(false); },
       "48 00",
       [](const pb::Message& m) { return static_cast<const sys::AppInfo&>(m).has_builtin(); }},
  };
  // Prototypes are matched to cases by index, so the two lists must stay in the same order.
  const std::vector<const pb::Message*> prototypes = {
      &common::TaskCreateRequest::default_instance(),
      &common::Task::default_instance(),
      &common::TaskQueueID::default_instance(),
      &common::TaskQueueQueryReq::default_instance(),
      &common::Filesystem::default_instance(),
      &sys::AppAccessPolicy::default_instance(),
      &sys::InstallRequest::default_instance(),
      &sys::AppInfo::default_instance(),
  };
  ASSERT_EQ(cases.size(), prototypes.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const PresenceCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> unset(prototypes[i]->New());
    // With nothing set, the message writes no bytes.
    EXPECT_EQ(unset->SerializeAsString(), "");
    std::unique_ptr<pb::Message> decoded_unset(prototypes[i]->New());
    ASSERT_TRUE(decoded_unset->ParseFromString(unset->SerializeAsString()));
    // Decoding empty input leaves the field absent.
    EXPECT_FALSE(c.has(*decoded_unset));

    std::unique_ptr<pb::Message> zero(prototypes[i]->New());
    c.set_zero(zero.get());
    // An optional field set to zero is still written. For example, "38 00" is field 7 (7<<3 = 56 =
    // 0x38) with value 0.
    EXPECT_EQ(Hex(zero->SerializeAsString()), c.zero_wire);
    std::unique_ptr<pb::Message> decoded(prototypes[i]->New());
    ASSERT_TRUE(decoded->ParseFromString(zero->SerializeAsString()));
    // Presence survives the round trip, which is what separates these fields from the plain ones
    // below.
    EXPECT_TRUE(c.has(*decoded));
  }
}

// Proto3 fields without `optional` are left out when they hold their zero value.
TEST(EncodingTest, PlainFieldsAtZeroAreNotWritten) {
  common::UserInfo info;
  info.set_role(common::ROLE_NORMAL);
  info.set_nickname("");
  info.set_has_app_install_permission(false);
  // ByteSizeLong 0 means that none of the three zero-valued fields is counted.
  EXPECT_EQ(info.ByteSizeLong(), 0u);

  common::HasPermissionRequest has;
  has.set_perm(common::USER_DOCUMENT);
  EXPECT_EQ(has.SerializeAsString(), "");
  common::HasPermissionRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(""));
  // Decoding empty input gives back USER_DOCUMENT, so it is the zero value of Permission. A
  // request for that permission therefore cannot be told apart from an empty one on the wire.
  EXPECT_EQ(decoded.perm(), common::USER_DOCUMENT);

  common::DiskInfo disk;
  disk.set_type(common::DiskInfo::Unknown);
  disk.set_health(common::DiskInfo::Normal);
  // Both DiskInfo enums here are at zero, so nothing is written.
  EXPECT_EQ(disk.SerializeAsString(), "");

  // A sub-message never set is absent, not a time of zero.
  common::EndDevice device;
  EXPECT_FALSE(device.has_binding_time());
  EXPECT_FALSE(device.has_login_time());
  // The accessor of an unset sub-message returns a default instance, so it reads 0 even though
  // has_ is false.
  EXPECT_EQ(device.binding_time().seconds(), 0);
}

TEST(EncodingTest, UndefinedEnumNumbersSurviveDecodeAndEncode) {
  struct Case {
    std::string name;
    std::string wire;
    std::function<int(const std::string&, std::string*)> decode_encode;
  };
  // Each wire value is a number the enum does not define. Proto3 enums are open, so each value is
  // kept as it is.
  const std::vector<Case> cases = {
      {"FileLocation.location_type 1", std::string("\x08\x01", 2),
       [](const std::string& in, std::string* out) {
         common::FileLocation m;
         m.ParseFromString(in);
         *out = m.SerializeAsString();
         return static_cast<int>(m.location_type());
       }},
      {"QueueMessageResp.action 50", std::string("\x18\x32", 2),
       [](const std::string& in, std::string* out) {
         common::QueueMessageResp m;
         m.ParseFromString(in);
         *out = m.SerializeAsString();
         return static_cast<int>(m.action());
       }},
      {"HasPermissionRequest.perm 500", std::string("\x08\xf4\x03", 3),
       [](const std::string& in, std::string* out) {
         common::HasPermissionRequest m;
         m.ParseFromString(in);
         *out = m.SerializeAsString();
         return static_cast<int>(m.perm());
       }},
  };
  // The expected numbers follow the order of the cases above.
  const std::vector<int> expected = {1, 50, 500};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string out;
    EXPECT_EQ(cases[i].decode_encode(cases[i].wire, &out), expected[i]);
    // Re-encoding gives the same bytes, so an undefined value passes through a decode and encode
    // unchanged.
    EXPECT_EQ(out, cases[i].wire);
  }
  // These confirm that the three values really are undefined, so the round trip above is not using
  // named values.
  EXPECT_FALSE(common::FileLocation::FileLocationType_IsValid(1));
  EXPECT_FALSE(common::MsgAction_IsValid(50));
  EXPECT_FALSE(common::Permission_IsValid(500));
  // 1000 is a defined Permission value, named ACCESS_ENDDEVICE.
  EXPECT_EQ(common::Permission_descriptor()->FindValueByNumber(1000)->name(), "ACCESS_ENDDEVICE");
}

TEST(EncodingTest, RepeatedEnumIsPackedAndAcceptsUnpacked) {
  common::TaskQueueQueryReq req;
  req.add_status(common::Transmitting);
  req.add_status(common::Paused);
  // Repeated enums are packed: tag 0x12 (2<<3|2), length 2, then the values 1 and 2.
  EXPECT_EQ(Hex(req.SerializeAsString()), "12 02 01 02");
  common::TaskQueueQueryReq unpacked;
  // The unpacked form repeats tag 0x10 (2<<3|0) before each value, and the parser still accepts
  // it.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x10\x01\x10\x02", 4)));
  ASSERT_EQ(unpacked.status_size(), 2);
  EXPECT_EQ(unpacked.status(0), common::Transmitting);
  EXPECT_EQ(unpacked.status(1), common::Paused);
}

TEST(EncodingTest, OneofKeepsTheLastMemberSet) {
  common::UmountFilesystemRequest req;
  // A fresh oneof has no member set and writes nothing.
  EXPECT_EQ(req.target_case(), common::UmountFilesystemRequest::TARGET_NOT_SET);
  EXPECT_EQ(req.SerializeAsString(), "");
  req.set_uuid("u");
  req.set_mountpoint("/m");
  // Setting mountpoint replaces uuid, which reads back as empty.
  EXPECT_EQ(req.target_case(), common::UmountFilesystemRequest::kMountpoint);
  EXPECT_EQ(req.uuid(), "");
  // Only mountpoint is written: tag 0x12, length 2, then "/m".
  EXPECT_EQ(Hex(req.SerializeAsString()), "12 02 2f 6d");
}

TEST(EncodingTest, BookmarkTypesNumberTitleDifferently) {
  sys::Bookmark bookmark;
  bookmark.set_url("u");
  bookmark.set_icon("i");
  bookmark.set_title("t");
  sys::BookmarkWitoutIcon plain;
  // Bookmark's bytes are parsed as the other type on purpose, to show how their field numbers line
  // up.
  ASSERT_TRUE(plain.ParseFromString(bookmark.SerializeAsString()));
  EXPECT_EQ(plain.url(), "u");
  // The title reads "i" because the number Bookmark uses for icon is BookmarkWitoutIcon's title
  // number.
  EXPECT_EQ(plain.title(), "i");
  // Bookmark's title number has no field in BookmarkWitoutIcon, so it stays as one unknown field.
  EXPECT_EQ(plain.GetReflection()->GetUnknownFields(plain).field_count(), 1);
}

TEST(EncodingTest, MapFieldIsARepeatedEntryMessage) {
  const pb::FieldDescriptor* userdata =
      sys::AppStorageUsage::descriptor()->FindFieldByName("userdata");
  ASSERT_NE(userdata, nullptr);
  // is_map reports the repeated entry message that the map field is encoded as.
  EXPECT_TRUE(userdata->is_map());
  EXPECT_EQ(userdata->number(), 5);
  EXPECT_EQ(userdata->message_type()->full_name(),
            "cloud.corvane.apis.sys.AppStorageUsage.UserdataEntry");
  sys::AppStorageUsage usage;
  (*usage.mutable_userdata())["a"] = 7;
  // Field 5 with wire type 2 (0x2a) and length 5, holding an entry with key field 1 "a" (0a 01 61)
  // and value field 2 equal to 7 (10 07).
  EXPECT_EQ(Hex(usage.SerializeAsString()), "2a 05 0a 01 61 10 07");
}

}  // namespace
}  // namespace platform_api
