/*
 * Exercises Context::File end to end through a TestServer and an httplib client, serving a 20-byte
 * temporary file whose modification time is pinned to kMtime. The fixture's routes cover a path
 * with caller-set disposition and type, a path from the query, an already open descriptor, and a
 * path with a caller-chosen size. Most tests compare status, body and headers against values
 * worked out from those 20 bytes. Tests that need the exact bytes on the wire, such as HEAD or a
 * connection cut short, go through RawExchange instead of the client.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "web/context.h"
#include "web/internal/http_date.h"
#include "web/test_server.h"
#include "web/testing/raw_request.h"

namespace web {
namespace {

namespace fs = std::filesystem;

// Every expected body, length and Content-Range below is worked out from these 20 bytes.
constexpr const char* kContent = "0123456789abcdefghij";  // 20 bytes
constexpr int64_t kMtime = 1714558830;                    // Wed, 01 May 2024 10:20:30 GMT

class FileResponseTest : public ::testing::Test {
 protected:
  FileResponseTest() {
    char tmpl[] = "/tmp/web_file_test_XXXXXX";
    // Each test gets its own fresh directory, so files it adds or removes never reach another
    // test.
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/disc.iso";
    std::ofstream(path_) << kContent;
    // The pinned time lets tests compare Last-Modified and conditional dates exactly.
    SetMtime(path_, kMtime);
    server_ = std::make_unique<TestServer>(
        [this](Router& r) {
          r.Get("/file", [this](Context& ctx) {
            ctx.File(path_, {.content_disposition = "attachment; filename=\"disc.iso\"",
                             .content_type = "application/octet-stream"});
          });
          // Passes no options, so the content type is detected and Content-Disposition is absent.
          r.Get("/named", [this](Context& ctx) { ctx.File(ctx.Query("p")); });
          r.Get("/fd", [this](Context& ctx) {
            // The descriptor is opened per request and given to File with no name, so only the
            // head bytes decide the type.
            ctx.File(::open(path_.c_str(), O_RDONLY | O_CLOEXEC), {});
          });
          // A file served with a size of the caller's choosing.
          r.Get("/sized", [](Context& ctx) {
            // With n=30 on the 20-byte file the announced length exceeds the bytes that exist;
            // with n=40 on /proc/self/status it supplies a size the stat result does not give.
            ctx.File(ctx.Query("p"), {.size = std::strtoull(ctx.Query("n").c_str(), nullptr, 10)});
          });
        },
        ServerOptions{.access_log = [](std::string_view) {}});
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
  }
  ~FileResponseTest() override {
    // The client goes first, then the server, and only then is the directory removed, so nothing
    // is still serving it.
    client_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  static void SetMtime(const std::string& path, int64_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  httplib::Result Get(const std::string& target, httplib::Headers headers = {}) {
    return client_->Get(target, headers);
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(FileResponseTest, WholeFile) {
  auto res = Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kContent);
  EXPECT_EQ(res->get_header_value("Content-Length"), "20");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res->get_header_value("Last-Modified"), "Wed, 01 May 2024 10:20:30 GMT");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"disc.iso\"");
}

TEST_F(FileResponseTest, SingleRanges) {
  const struct {
    const char* range;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-0", "0", "bytes 0-0/20"},        {"bytes=-1", "j", "bytes 19-19/20"},
      {"bytes=15-", "fghij", "bytes 15-19/20"},  {"bytes=18-1000", "ij", "bytes 18-19/20"},
      {"bytes=-100", kContent, "bytes 0-19/20"}, {"bytes=3-5,40-50", "345", "bytes 3-5/20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = Get("/file", {{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 206);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(std::string(c.body).size()));
  }
}

TEST_F(FileResponseTest, MalformedRangeServesTheWholeFile) {
  // A reversed span, a non-number, another unit and the overlapping pair are all expected to be
  // ignored, not refused: 200 with the whole file.
  for (const char* range : {"bytes=5-1", "bytes=abc", "items=0-1", "bytes=0-,0-"}) {
    SCOPED_TRACE(range);
    auto res = Get("/file", {{"Range", range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kContent);
    EXPECT_FALSE(res->has_header("Content-Range"));
  }
}

TEST_F(FileResponseTest, UnsatisfiableRangeKeepsContentDisposition) {
  // Starting at 20, one past the last index, overlaps nothing, so the answer is 416.
  auto res = Get("/file", {{"Range", "bytes=20-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 416);
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */20");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"disc.iso\"");
}

TEST_F(FileResponseTest, SeveralRangesAsMultipart) {
  // "-2" becomes 18-19, so the two parts hold "01" and "ij".
  auto res = Get("/file", {{"Range", "bytes=0-1,-2"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  const std::string type = res->get_header_value("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The boundary is random, so the expected body is built from the one the reply announced.
  const std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  const std::string want = "--" + b +
                           "\r\nContent-Range: bytes 0-1/20\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n01\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 18-19/20\r\n"
                           "Content-Type: application/octet-stream\r\n\r\nij\r\n--" +
                           b + "--\r\n";
  EXPECT_EQ(res->body, want);
  // Content-Length must count the boundaries and part headers, not just the 4 file bytes.
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(want.size()));
}

TEST_F(FileResponseTest, ConditionalRequests) {
  const std::string at = FormatHTTPDate(kMtime);
  const std::string before = FormatHTTPDate(kMtime - 60);
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
    const char* body;
  } cases[] = {
      {"ims not modified", {{"If-Modified-Since", at}}, 304, ""},
      {"ims modified", {{"If-Modified-Since", before}}, 200, kContent},
      {"ius modified since", {{"If-Unmodified-Since", before}}, 412, ""},
      {"ius unchanged", {{"If-Unmodified-Since", at}}, 200, kContent},
      {"if-range match", {{"Range", "bytes=0-0"}, {"If-Range", at}}, 206, "0"},
      {"if-range mismatch", {{"Range", "bytes=0-0"}, {"If-Range", before}}, 200, kContent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get("/file", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    // Checked on every case, the 304 and 412 answers included.
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"disc.iso\"");
  }
}

TEST_F(FileResponseTest, OpenFileDescriptorAndDetectedType) {
  auto res = Get("/fd", {{"Range", "bytes=2-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "23");
  // The bare descriptor has no name, so "0123..." in the head alone gives text/plain.
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  const std::string json_path = dir_ + "/a.json";
  std::ofstream(json_path) << "{}";
  res = Get("/named?p=" + json_path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
}

TEST_F(FileResponseTest, MissingFileAndDirectory) {
  // The open fails with ENOENT; the directory on the next request opens but fails the regular-file
  // check; both give 404.
  auto res = Get("/named?p=" + dir_ + "/gone.iso");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  res = Get("/named?p=" + dir_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The caller's header stays on the layer's own answer.
  res = Get("/file");
  // The /file route still names the removed path, so its open fails with ENOENT while its
  // Content-Disposition is already set.
  fs::remove(path_);
  res = Get("/file");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"disc.iso\"");
}

TEST_F(FileResponseTest, HeadSendsHeadersOnly) {
  const std::string reply = testing::RawExchange(
      server_->port(), "HEAD /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Content-Length announces the 20 bytes that a GET would send, while the body stays empty.
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(testing::RawHeader(reply, "Content-Length"), "20");
  EXPECT_EQ(testing::RawBody(reply), "");
}

TEST_F(FileResponseTest, BigSparseFileIsStreamed) {
  constexpr off_t kSize = 20 * 1024 * 1024;
  const std::string big = dir_ + "/big.iso";
  {
    const base::UniqueFd file(::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const int fd = file.get();
    ASSERT_GE(fd, 0);
    // ftruncate makes a 20 MiB file of holes, so the pwrites below are the only data.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    // Markers at both ends and across a chunk border.
    ASSERT_EQ(::pwrite(fd, "BEGIN", 5, 0), 5);
    // MID occupies bytes 262143 to 262145, straddling the 256 KiB mark.
    ASSERT_EQ(::pwrite(fd, "MID", 3, 256 * 1024 - 1), 3);
    ASSERT_EQ(::pwrite(fd, "END", 3, kSize - 3), 3);
  }
  size_t received = 0;
  std::string begin, mid, end;
  auto res = client_->Get("/named?p=" + big, [&](const char* data, size_t len) {
    const std::string_view chunk(data, len);
    // `received` is where the current chunk starts in the file; take copies only those bytes of
    // [at, at + n) that fall inside this chunk, so a marker split across two callbacks is
    // assembled in order.
    auto take = [&](size_t at, size_t n, std::string* out) {
      for (size_t i = 0; i < n; ++i) {
        if (at + i >= received && at + i < received + len) {
          (*out) += chunk[at + i - received];
        }
      }
    };
    take(0, 5, &begin);
    take(256 * 1024 - 1, 3, &mid);
    take(kSize - 3, 3, &end);
    received += len;
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Every one of the 20 MiB bytes arrived, while the callback itself stored only the marker bytes.
  EXPECT_EQ(received, static_cast<size_t>(kSize));
  EXPECT_EQ(begin, "BEGIN");
  EXPECT_EQ(mid, "MID");
  EXPECT_EQ(end, "END");

  // A suffix range on the large file must still land on its last 3 bytes.
  res = Get("/named?p=" + big, {{"Range", "bytes=-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "END");
}

// The kernel cannot send every file itself (this one refuses sendfile with
// EINVAL); its bytes are then read and sent.
TEST_F(FileResponseTest, FileTheKernelCannotSendIsReadAndSent) {
  const std::string reply = testing::RawExchange(
      server_->port(),
      "GET /sized?p=/proc/self/status&n=40 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(testing::RawHeader(reply, "Content-Length"), "40");
  const std::string body = testing::RawBody(reply);
  EXPECT_EQ(body.size(), 40u);
  // "Name:\t" is how /proc/self/status begins, showing real file bytes were sent.
  EXPECT_EQ(body.substr(0, 6), "Name:\t");
}

// A file that is shorter than its announced size cannot keep the announced
// length: the connection ends after the bytes there are.
TEST_F(FileResponseTest, FileShorterThanAnnouncedEndsTheConnection) {
  const std::string reply = testing::RawExchange(
      server_->port(), "GET /sized?p=" + path_ + "&n=30 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(testing::RawHeader(reply, "Content-Length"), "30");
  // The body is all 20 bytes, with no padding up to the announced 30.
  EXPECT_EQ(testing::RawBody(reply), kContent);
}

}  // namespace
}  // namespace web
