#include "platform-api/compressed_descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>

#include "platform-api/registration.h"

namespace platform_api {
namespace {

// One definition file's compressed descriptor, made once.
struct CompressedSlot {
  std::once_flag once;
  base::StatusOr<std::string> bytes = base::InternalError("not made");
};

// Parallel to DefinitionFileNames(), whose array is constant-initialized.
std::vector<CompressedSlot> compressed_slots(DefinitionFileNames().size());

// The position of `file_name` in the sorted DefinitionFileNames().
base::StatusOr<size_t> definitionIndex(std::string_view file_name) {
  const std::span<const std::string_view> names = DefinitionFileNames();
  const auto it = std::lower_bound(names.begin(), names.end(), file_name);
  if (it == names.end() || *it != file_name) {
    return base::NotFoundError("not a platform api definition file: " + std::string(file_name));
  }
  return static_cast<size_t>(it - names.begin());
}

// gzip of `data` at zlib's default level. zlib writes a header without a
// name and with a zero time stamp, so the same input gives the same bytes.
base::StatusOr<std::string> gzip(const std::string& data) {
  z_stream z{};
  // windowBits 15 + 16: the largest window, with a gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::InternalError("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::InternalError("gzip: compression did not finish");
  out.resize(written);
  return out;
}

template <typename Type>
base::StatusOr<IndexedDescriptor> indexed(const Type& type, int own_index) {
  IndexedDescriptor out;
  ASSIGN_OR_RETURN(out.compressed_file, CompressedFileDescriptor(type.file()->name()));
  out.path.push_back(own_index);
  for (const google::protobuf::Descriptor* outer = type.containing_type(); outer != nullptr;
       outer = outer->containing_type()) {
    out.path.push_back(outer->index());
  }
  std::reverse(out.path.begin(), out.path.end());
  return out;
}

}  // namespace

base::StatusOr<std::string> SerializedFileDescriptor(std::string_view file_name) {
  RETURN_IF_ERROR(definitionIndex(file_name).status());
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(file_name));
  if (file == nullptr) {
    return base::InternalError("platform api definitions not registered: " +
                               std::string(file_name));
  }
  // The form the generated code embeds: the file copied without source
  // locations or JSON names.
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  std::string out;
  if (!proto.SerializeToString(&out)) {
    return base::InternalError("serialize descriptor of " + std::string(file_name) + " failed");
  }
  return out;
}

base::StatusOr<std::string_view> CompressedFileDescriptor(std::string_view file_name) {
  ASSIGN_OR_RETURN(const size_t index, definitionIndex(file_name));
  CompressedSlot& slot = compressed_slots[index];
  std::call_once(slot.once, [&slot, file_name] {
    base::StatusOr<std::string> serialized = SerializedFileDescriptor(file_name);
    slot.bytes =
        serialized.ok() ? gzip(*serialized) : base::StatusOr<std::string>(serialized.status());
  });
  if (!slot.bytes.ok()) return slot.bytes.status();
  return std::string_view(*slot.bytes);
}

base::StatusOr<IndexedDescriptor> CompressedDescriptorOf(const google::protobuf::Descriptor& type) {
  return indexed(type, type.index());
}

base::StatusOr<IndexedDescriptor> CompressedDescriptorOf(
    const google::protobuf::EnumDescriptor& type) {
  return indexed(type, type.index());
}

}  // namespace platform_api
