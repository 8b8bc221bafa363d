// Start-up check that every platform API definition file is registered with the
// Protocol Buffers runtime.
//
// The generated code registers each file's descriptors from a static initialiser;
// a file whose object code was dropped by the linker, or whose definitions clash
// with another file's, would be missing from the generated pool without any other
// sign. The service calls CheckDefinitionsRegistered() once at start-up and ends
// when it fails.
#pragma once

#include <span>
#include <string_view>

#include "base/status.h"

namespace platform_api {

// The registered names of all definition files below platform-api/ (as
// "common/users.proto"), sorted; the list is produced by the build from the files
// it compiles.
std::span<const std::string_view> DefinitionFileNames();

// Ok when every name of DefinitionFileNames() is found in the generated pool and
// its descriptors build; otherwise an internal error naming every missing file:
// "platform api definitions not registered: a.proto, b.proto".
base::Status CheckDefinitionsRegistered();

// The same check over the given file names.
base::Status CheckFilesRegistered(std::span<const std::string_view> names);

}  // namespace platform_api
