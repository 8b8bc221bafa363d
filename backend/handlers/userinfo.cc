/*
 * Serves the user-information request. It reads the caller's identity headers and opens a gateway
 * connection bound to the request's lifetime. It then asks the user manager for the record of each
 * home-root entry, one at a time, and answers with both parts as one JSON object. Any failure goes
 * through fail, which ends the handler with a bare 500.
 */
#include "handlers/userinfo.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "json/json.h"
#include "platform-api/call.h"
#include "platform-api/gateway.h"
#include "settings/settings.h"

namespace handlers {
namespace {

namespace common = cloud::corvane::apis::common;

LoginInfo readLoginInfo(const web::Context& ctx) {
  LoginInfo info;
  info.DeviceID = ctx.Header("x-nq-device-id");
  info.DeviceVersion = ctx.Header("x-nq-device-version");
  info.UserId = ctx.Header("x-nq-user-id");
  info.UserRole = ctx.Header("x-nq-user-role");
  return info;
}

json::Value loginInfoJSON(const LoginInfo& info) {
  json::Value v = json::Value::object();
  v["DeviceID"] = info.DeviceID;
  v["DeviceVersion"] = info.DeviceVersion;
  v["UserId"] = info.UserId;
  v["UserRole"] = info.UserRole;
  return v;
}

// The record as the platform writes it in JSON: keys in field order, fields
// holding their zero value left out, the role as its number.
json::Value userInfoJSON(const common::UserInfo& user) {
  json::Value v = json::Value::object();
  if (!user.uid().empty()) v["uid"] = user.uid();
  if (!user.nickname().empty()) v["nickname"] = user.nickname();
  if (!user.avatar().empty()) v["avatar"] = user.avatar();
  if (user.role() != 0) v["role"] = static_cast<int>(user.role());
  if (user.phone_number_size() > 0) {
    json::Value phones = json::Value::array();
    for (const std::string& phone : user.phone_number()) phones.push_back(phone);
    v["phone_number"] = std::move(phones);
  }
  if (user.has_app_install_permission()) v["has_app_install_permission"] = true;
  return v;
}

// Attaches the cause for the access line and sets 500 without a body; each caller returns right
// after, so nothing else is written.
void fail(web::Context& ctx, const base::Status& cause) {
  ctx.AttachError(cause.message());
  ctx.Status(500);
}

}  // namespace

std::vector<std::string> listAllUers() {
  std::vector<std::string> names;
  std::error_code ec;
  // Errors land in ec instead of throwing, so a missing home root, or one that is a file, ends the
  // loop before any name is added.
  std::filesystem::directory_iterator it(settings::Get().HomeRoot(), ec);
  const std::filesystem::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  // A read error partway through drops the names already gathered, so callers get either every
  // entry or none.
  if (ec) return {};
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  return names;
}

void GetUserInfo(web::Context& ctx) {
  // Ends when the client goes away or the handler returns.
  const base::Context request = ctx.Done();

  auto made = platform_api::NewAPIGateway(request);
  if (!made.ok()) return fail(ctx, made.status());
  std::unique_ptr<platform_api::APIGateway> gateway = std::move(made).value();
  // Declared after gateway, so it is destroyed first: Close runs on every return path while the
  // object still exists, and its result is ignored.
  struct Closer {
    platform_api::APIGateway* gateway;
    ~Closer() { (void)gateway->Close(); }
  } closer{gateway.get()};

  const LoginInfo login = readLoginInfo(ctx);

  // Stays null until the first record arrives, so an empty home root answers "AllUserInfos": null
  // rather than an empty array.
  json::Value all(nullptr);
  for (const std::string& name : listAllUers()) {
    // Each query gets a fresh client context, since a gRPC client context serves one call; the
    // first failing query returns, so later names are never asked.
    grpc::ClientContext call;
    platform_api::CallScope scope(request, &call);
    common::UserID id;
    id.set_uid(name);
    common::UserInfo user;
    const grpc::Status st = gateway->Users->QueryUserInfo(&call, id, &user);
    if (!st.ok()) return fail(ctx, platform_api::FromGrpcStatus(st));
    if (all.is_null()) all = json::Value::array();
    all.push_back(userInfoJSON(user));
  }

  json::Value body = json::Value::object();
  body["CurrentUserInfo"] = loginInfoJSON(login);
  body["AllUserInfos"] = std::move(all);
  ctx.JSON(200, body);
}

}  // namespace handlers
