// The serialized and compressed descriptors of the definition files.
#include "platform-api/compressed_descriptor.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "common/box.pb.h"
#include "common/file_handler.pb.h"
#include "common/security_context.pb.h"
#include "common/users.pb.h"
#include "platform-api/registration.h"
#include "sys/hal.pb.h"

namespace platform_api {
namespace {

using base::testing::IsOk;

namespace common = cloud::corvane::apis::common;
namespace sys = cloud::corvane::apis::sys;

// The data of a gzip stream; fails the test when `gz` is not one whole gzip
// stream.
std::string Gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);  // gzip only
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

// Every definition file: the compressed copy is gzip (magic 1f 8b), and
// decompressed it is the serialized descriptor, which is the file's
// FileDescriptorProto as the runtime holds it.
TEST(CompressedDescriptorTest, DecompressedItIsTheSerializedDescriptor) {
  ASSERT_EQ(DefinitionFileNames().size(), 42u);
  for (std::string_view name : DefinitionFileNames()) {
    SCOPED_TRACE(std::string(name));
    auto serialized = SerializedFileDescriptor(name);
    ASSERT_THAT(serialized, IsOk()) << serialized.status().message();
    auto gz = CompressedFileDescriptor(name);
    ASSERT_THAT(gz, IsOk()) << gz.status().message();
    ASSERT_GE(gz->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*gz), *serialized);

    google::protobuf::FileDescriptorProto decoded;
    ASSERT_TRUE(decoded.ParseFromString(*serialized));
    google::protobuf::FileDescriptorProto want;
    google::protobuf::DescriptorPool::generated_pool()
        ->FindFileByName(std::string(name))
        ->CopyTo(&want);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(decoded, want));
    EXPECT_EQ(decoded.name(), name);
  }
}

// The bytes are made once: every request, also concurrent first ones, gets
// the very same bytes at the same place.
TEST(CompressedDescriptorTest, SameBytesOnEveryRequest) {
  const std::string_view name = "sys/network_manager.proto";
  constexpr int kThreads = 8;
  std::vector<std::string_view> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i, name] {
      auto gz = CompressedFileDescriptor(name);
      if (gz.ok()) seen[i] = *gz;
    });
  }
  for (std::thread& t : threads) t.join();
  auto again = CompressedFileDescriptor(name);
  ASSERT_THAT(again, IsOk());
  for (std::string_view s : seen) {
    EXPECT_EQ(s.data(), again->data());
    EXPECT_EQ(s, *again);
  }
}

TEST(CompressedDescriptorTest, OnlyDefinitionFiles) {
  for (std::string_view name : {"google/protobuf/empty.proto", "common/nothing.proto", ""}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(CompressedFileDescriptor(name).status().kind(), base::ErrorKind::kNotFound);
    EXPECT_EQ(SerializedFileDescriptor(name).status().kind(), base::ErrorKind::kNotFound);
  }
}

// A message's or enum's descriptor: its file's compressed descriptor and its
// index path, counted from 0 in declaration order.
TEST(CompressedDescriptorTest, IndexPathsOfMessagesAndEnums) {
  struct Case {
    const char* name;
    base::StatusOr<IndexedDescriptor> got;
    const char* file;
    std::vector<int> path;
  };
  const Case cases[] = {
      {"top-level message",
       CompressedDescriptorOf(*common::UserID::descriptor()),
       "common/users.proto",
       {0}},
      {"a later top-level message",
       CompressedDescriptorOf(*common::ShutdownRequest::descriptor()),
       "common/box.proto",
       {5}},
      {"nested message",
       CompressedDescriptorOf(*common::DirTreeResponse_FileInfo::descriptor()),
       "common/file_handler.proto",
       {2, 0}},
      {"top-level enum",
       CompressedDescriptorOf(*common::UserClass_descriptor()),
       "common/security_context.proto",
       {1}},
      {"nested enum",
       CompressedDescriptorOf(*common::DiskInfo_Health_descriptor()),
       "common/box.proto",
       {7, 1}},
      {"enum beside a nested message",
       CompressedDescriptorOf(*sys::ButtonEventQueue_ButtonEventKind_descriptor()),
       "sys/hal.proto",
       {2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(c.got, IsOk()) << c.got.status().message();
    auto file = CompressedFileDescriptor(c.file);
    ASSERT_THAT(file, IsOk());
    EXPECT_EQ(c.got->compressed_file.data(), file->data());
    EXPECT_EQ(c.got->path, c.path);
  }
}

}  // namespace
}  // namespace platform_api
