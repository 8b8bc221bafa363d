#include "platform-api/registration.h"

#include <google/protobuf/descriptor.h>

#include <string>

namespace platform_api {
namespace {

constexpr std::string_view kDefinitionFileNames[] = {
#include "platform_api/definition_files.inc"
};

}  // namespace

std::span<const std::string_view> DefinitionFileNames() { return kDefinitionFileNames; }

base::Status CheckDefinitionsRegistered() { return CheckFilesRegistered(kDefinitionFileNames); }

base::Status CheckFilesRegistered(std::span<const std::string_view> names) {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  std::string missing;
  for (std::string_view name : names) {
    // FindFileByName builds the file's descriptors from the registered encoded
    // form; it gives null when the file was never registered or does not build.
    if (pool->FindFileByName(std::string(name)) != nullptr) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return base::Status::Ok();
  return base::InternalError("platform api definitions not registered: " + missing);
}

}  // namespace platform_api
