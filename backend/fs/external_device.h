// An external device is a directory directly in the media root, never a
// symbolic link: a link there could lead the service anywhere on the host,
// which the device listing already leaves out and which every route that
// takes a device name treats as no device at all.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace fs {

// The directory of the device `device` (a name that
// normalizeExternalDeviceName gave) in `media_root`, looked at without
// following a link. Errors: kNotFound "external device not found" when
// nothing is there or the entry is a symbolic link (whatever it points to;
// isLinkedDevice tells that case apart); kInvalid "external device path is
// not a directory" for any other entry that is not a directory; another
// failure of the status query as pathError("stat", dir, errno).
base::StatusOr<std::string> externalDeviceDir(std::string_view media_root, std::string_view device);

// Whether the error is externalDeviceDir's for a symbolic link.
bool isLinkedDevice(const base::Status& status);

}  // namespace fs
