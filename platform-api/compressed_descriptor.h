// The descriptors of the platform definition files in their serialized and
// gzip-compressed forms, as a peer that reads descriptors over the wire (a
// reflection service, a registry) takes them.
//
//   ASSIGN_OR_RETURN(std::string_view gz,
//                    platform_api::CompressedFileDescriptor("common/users.proto"));
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace platform_api {

// The file's FileDescriptorProto serialized: name, package, imports,
// messages, enums, services and options, as the generated code registers it.
// Not found for a name that is no definition file (DefinitionFileNames()).
base::StatusOr<std::string> SerializedFileDescriptor(std::string_view file_name);

// SerializedFileDescriptor compressed with gzip. Made at the first request for
// the file and kept: every request, concurrent first ones included, sees the
// same bytes, which live until the process ends. Not found as above.
base::StatusOr<std::string_view> CompressedFileDescriptor(std::string_view file_name);

// A message's or an enum's place in its file's compressed descriptor.
struct IndexedDescriptor {
  std::string_view compressed_file;  // CompressedFileDescriptor of its file
  // Its position among the file's top-level messages (or enums), followed for
  // a nested type by its position within each enclosing message, outermost
  // first, each counted from 0.
  std::vector<int> path;
};

base::StatusOr<IndexedDescriptor> CompressedDescriptorOf(const google::protobuf::Descriptor& type);
base::StatusOr<IndexedDescriptor> CompressedDescriptorOf(
    const google::protobuf::EnumDescriptor& type);

}  // namespace platform_api
