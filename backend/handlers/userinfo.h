// The user-information endpoint: the caller's identity as the platform's
// ingress states it, and the platform's user record of every entry of the
// home root, asked through the API gateway.
#pragma once

#include <string>
#include <vector>

#include "web/context.h"

namespace handlers {

// The caller's identity, from the ingress headers.
struct LoginInfo {
  std::string DeviceID;       // "x-nq-device-id"
  std::string DeviceVersion;  // "x-nq-device-version"
  std::string UserId;         // "x-nq-user-id"
  std::string UserRole;       // "x-nq-user-role"
};

// GET /userinfo (no "/api" twin). Reads only the four identity headers (any
// case, first value, empty when missing). Opens a gateway connection for the
// request, waiting for it without a bound of its own until the gateway comes
// up or the client goes away, and closes it when the handler ends. Asks the user manager's
// QueryUserInfo for every entry of the home root in ascending byte order, one
// after another, under the request's context. Answers 200 with
//   {"CurrentUserInfo": {"DeviceID": ..., "DeviceVersion": ..., "UserId": ...,
//    "UserRole": ...}, "AllUserInfos": [user records] or null}
// where a user record has the keys "uid", "nickname", "avatar", "role" (the
// enum's number), "phone_number", "has_app_install_permission" in this order,
// each left out when it holds its zero value. Any failure (credentials, dial,
// a query) answers 500 without a body, with the cause attached to the access
// line; the names after a failed query are not asked. Nothing is logged.
void GetUserInfo(web::Context& ctx);

// The names of the home root's entries (settings::Get().HomeRoot()), of any
// kind, in ascending byte order; empty when the directory cannot be read.
std::vector<std::string> listAllUers();

}  // namespace handlers
