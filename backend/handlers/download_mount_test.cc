/*
 * Tests the download and mount endpoints end to end through a local HTTP server over a temporary
 * platform tree, plus a table check of mountFolderOf. LegacyEndpointTest migrates the legacy table
 * and routes /download, /api/download and /mount. LegacyMountTest also puts a "sudo" shell script
 * first on PATH and points the mount table setting at a file the test writes. The script records
 * its arguments and where its standard input comes from, then exits with a status the test
 * chooses. Each test checks status codes, JSON bodies, raw headers, captured log or stdout text,
 * and whether the mount program ran.
 */
#include "handlers/download_mount.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "handlers/content_disposition.h"
#include "handlers/handler_test_util.h"
#include "legacy/isos.h"
#include "settings/settings.h"
#include "web/test_server.h"
#include "web/testing/raw_request.h"

namespace handlers {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::MakeDirs;
using fs::testing::ReadFile;
using fs::testing::TempTree;
using fs::testing::WriteFile;

// The answer both handlers give when the mapped path leaves the home root, either lexically or
// once links are resolved.
constexpr char kOutside[] = "path must be under internal root";
constexpr char kNotRegular[] = "path is not a regular file";

// The mount table and the mount arguments hold paths with links resolved, so expected paths are
// built from this rather than from home().
std::string Canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// No response gives JSON null. A body that is not JSON gives a discarded value rather than an
// exception, so the comparison fails with the body printed.
nlohmann::ordered_json ParseBody(const httplib::Result& res) {
  if (!res) return nullptr;
  return nlohmann::ordered_json::parse(res->body, nullptr, /*allow_exceptions=*/false);
}

TEST(MountFolderOfTest, Table) {
  struct Case {
    std::string image;
    std::string folder;
  };
  // Only an exact lower-case ".iso" on the last element is cut: "disc.ISO" and "disc.img" stay
  // whole, "a.b.iso" loses only ".iso", and "dir.iso/disc" is untouched.
  const std::vector<Case> cases = {
      {"/h/dir/disc.iso", "/h/dir/disc"},     {"/h/dir/disc.ISO", "/h/dir/disc.ISO"},
      {"/h/dir/disc.img", "/h/dir/disc.img"}, {"/h/dir/a.b.iso", "/h/dir/a.b"},
      {"/h/dir.iso/disc", "/h/dir.iso/disc"},
  };
  for (const Case& c : cases) EXPECT_EQ(mountFolderOf(c.image), c.folder) << c.image;
}

// The handlers' main database with the legacy table and a server with the
// download and mount routes.
class LegacyEndpointTest : public testing::HandlerTest {
 protected:
  // The table is migrated before the server starts, so the mount handler's legacy query finds it.
  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_THAT(platform_.main_db().AutoMigrate<legacy::ISOs>(), IsOk());
    server_ = std::make_unique<web::TestServer>([this](web::Router& r) {
      r.Get("/download", DownloadHandler);
      r.Get("/api/download", DownloadHandler);
      r.Post("/mount", Served(MountHandler));
    });
  }
  // The server stops before the base class tears down the tree it serves.
  void TearDown() override {
    server_.reset();
    HandlerTest::TearDown();
  }

  // Each call makes its own client; `headers` carries extras such as Range.
  httplib::Result Fetch(const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Get(target, headers);
  }
  httplib::Result PostMount(const std::string& body) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Post("/mount", body, "application/json");
  }
  // Building the body with a JSON encoder keeps tabs, backslashes and quotes in the path intact.
  static std::string PathBody(const std::string& path) {
    return nlohmann::json{{"path", path}}.dump();
  }

  // The targets of links that lead out of the home root.
  TempTree outside_;  // a directory outside the platform tree
  std::unique_ptr<web::TestServer> server_;
};

class LegacyDownloadTest : public LegacyEndpointTest {};

// A leading slash, no slash, and "./" and "c/../" segments all map to home/a/b.iso before the root
// check.
TEST_F(LegacyDownloadTest, ServesAHomeFileAsAnAttachment) {
  WriteFile(home() + "/a/b.iso", "0123456789");
  for (const std::string target :
       {"/download?path=/a/b.iso", "/api/download?path=a/b.iso", "/download?path=a/./c/../b.iso"}) {
    httplib::Result res = Fetch(target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status, 200) << target;
    EXPECT_EQ(res->body, "0123456789");
    EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"b.iso\"");
    EXPECT_FALSE(res->get_header_value("Last-Modified").empty());
  }

  // Byte ranges are the HTTP layer's.
  httplib::Result res = Fetch("/download?path=a/b.iso", {{"Range", "bytes=2-4"}});
  // "bytes=2-4" is inclusive: bytes 2, 3 and 4 of "0123456789", that is "234", with status 206.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "234");
}

// Each header is compared both with the wire and with buildAttachmentContentDisposition, so the
// download uses that builder. "a;b=c.iso" stays in the quoted form because it is ASCII with no
// misread byte. The Chinese name takes the extended form alone, with its blank as %20.
TEST_F(LegacyDownloadTest, FileNamesAreEncodedAsTheCatalogueDownloadEncodesThem) {
  struct Case {
    std::string name;
    std::string disposition;  // as sent on the wire
  };
  const std::vector<Case> cases = {
      {"q\"uote.iso", "attachment; filename=\"q\\\"uote.iso\""},
      {"a;b=c.iso", "attachment; filename=\"a;b=c.iso\""},
      {"光盘 1.iso", "attachment; filename*=UTF-8''%E5%85%89%E7%9B%98%201.iso"},
  };
  for (const Case& c : cases) {
    WriteFile(home() + "/n/" + c.name, "x");
    // httplib's client percent-decodes header values: read them off the wire.
    const std::string reply = web::testing::RawExchange(
        server_->port(),
        "GET /download?path=" + httplib::detail::encode_query_param("n/" + c.name) +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The blanks around 200 match the status code in the status line, not digits inside a header.
    EXPECT_NE(reply.find(" 200 "), std::string::npos) << c.name << reply;
    EXPECT_EQ(web::testing::RawHeader(reply, "Content-Disposition"), c.disposition) << c.name;
    EXPECT_EQ(c.disposition, buildAttachmentContentDisposition(c.name));
  }
}

// Sets up links leading out for a file and for a directory, a fifo, a socket, a character device
// and a relative link to the fifo.
TEST_F(LegacyDownloadTest, Refusals) {
  const std::string h = home();
  MakeDirs(h + "/folder");
  WriteFile(outside_ / "secret.iso", "secret");
  ASSERT_EQ(symlink((outside_ / "secret.iso").c_str(), (h + "/link-out.iso").c_str()), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), (h + "/dir-out").c_str()), 0);
  ASSERT_EQ(mkfifo((h + "/pipe.iso").c_str(), 0644), 0);
  ASSERT_EQ(mknod((h + "/socket.iso").c_str(), S_IFSOCK | 0644, 0), 0);
  ASSERT_EQ(mknod((h + "/null.iso").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);  // as /dev/null
  // For this link the body reports the asked-for path h/pipe-link.iso, not the resolved
  // h/pipe.iso.
  ASSERT_EQ(symlink("pipe.iso", (h + "/pipe-link.iso").c_str()), 0);
  struct Case {
    std::string query;
    int status;
    nlohmann::ordered_json body;
  };
  // "?path=/" maps to the home root itself, so it is a directory whose "path" is h. The long "../"
  // chain still counts as outside.
  const std::vector<Case> cases = {
      {"", 400, {{"error", "missing path"}}},
      {"?path=", 400, {{"error", "missing path"}}},
      {"?path=../x.iso", 400, {{"error", kOutside}}},
      {"?path=/../../../../../../../../etc/passwd", 400, {{"error", kOutside}}},
      {"?path=link-out.iso", 400, {{"error", kOutside}}},
      {"?path=dir-out/secret.iso", 400, {{"error", kOutside}}},
      {"?path=folder", 400, {{"error", "path is a directory"}, {"path", h + "/folder"}}},
      {"?path=/", 400, {{"error", "path is a directory"}, {"path", h}}},
      {"?path=pipe.iso", 400, {{"error", kNotRegular}, {"path", h + "/pipe.iso"}}},
      {"?path=socket.iso", 400, {{"error", kNotRegular}, {"path", h + "/socket.iso"}}},
      {"?path=null.iso", 400, {{"error", kNotRegular}, {"path", h + "/null.iso"}}},
      {"?path=pipe-link.iso", 400, {{"error", kNotRegular}, {"path", h + "/pipe-link.iso"}}},
      {"?path=gone.iso", 404, {{"error", "file not found"}, {"path", h + "/gone.iso"}}},
  };
  for (const Case& c : cases) {
    httplib::Result res = Fetch("/download" + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    EXPECT_EQ(ParseBody(res), c.body) << c.query << " " << res->body;
    // No answer may carry the content of the file outside the root.
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
  }
  // The log says what was refused, too.
  const std::string log = base::testing::CaptureFd(2, [&] {
    Fetch("/download?path=folder");
    Fetch("/download?path=pipe.iso");
  });
  EXPECT_NE(log.find("DownloadHandler: path is a directory, not a file: " + h + "/folder\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("DownloadHandler: path is not a regular file: " + h + "/pipe.iso\n"),
            std::string::npos)
      << log;
  // The pipe must be logged with its own message, not the directory one.
  EXPECT_EQ(log.find("a directory, not a file: " + h + "/pipe.iso"), std::string::npos) << log;
}

// The mount endpoint with a stand-in "sudo" first on the search path: it
// writes its arguments, one per line, and where its standard input comes
// from, then exits with the status the test chose.
class LegacyMountTest : public LegacyEndpointTest {
 protected:
  // The script writes each argument on its own line to tools_/argv and resolves its descriptor 0
  // into tools_/stdin. It exits with the number in tools_/status, or 0 when that file is absent.
  void SetUp() override {
    LegacyEndpointTest::SetUp();
    bin_ = tools_ / "bin";
    MakeDirs(bin_);
    WriteFile(bin_ + "/sudo",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > '" +
                  tools_ / "argv" +
                  "'\n"
                  "readlink /proc/$$/fd/0 > '" +
                  tools_ / "stdin" +
                  "'\n"
                  "exit \"$(cat '" +
                  tools_ / "status" + "' 2>/dev/null || echo 0)\"\n",
              0755);
    // An unset PATH is saved as "", so TearDown always has something to restore.
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);

    table_ = tools_ / "mounts";
    // The starting table lists only /proc, so no image folder counts as mounted.
    WriteFile(table_, "proc /proc proc rw 0 0\n");
    settings::Settings s = settings::Get();
    s.mount_table_path = table_;
    settings::OverrideForTesting(s);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    LegacyEndpointTest::TearDown();
  }

  // The stand-in's argument lines since the last call; "" when it did not run.
  std::string TakeArgv() {
    const std::string argv = Exists(tools_ / "argv") ? ReadFile(tools_ / "argv") : "";
    std::filesystem::remove(tools_ / "argv");
    return argv;
  }
  void ExitWith(int status) { WriteFile(tools_ / "status", std::to_string(status) + "\n"); }
  // The mount point must already be escaped as the kernel writes it, for example a blank as \040.
  void ListInTable(const std::string& escaped_mount_point) {
    WriteFile(table_, "proc /proc proc rw 0 0\n/dev/loop7 " + escaped_mount_point +
                          " iso9660 ro,nosuid,nodev 0 0\n");
  }

  TempTree tools_;
  std::string bin_;
  std::string table_;
  std::string saved_path_;
};

TEST_F(LegacyMountTest, MountsTheImageOnTheFolderBesideItThenFindsItInTheTable) {
  const std::string h = home();
  WriteFile(h + "/dir/disc.iso", "image");
  std::optional<httplib::Result> first;
  // Standard output is captured around the first request to catch the "[MOUNT]" line.
  const std::string out = base::testing::CaptureFd(
      STDOUT_FILENO, [&] { first.emplace(PostMount(PathBody("dir/disc.iso"))); });
  ASSERT_TRUE(first && *first);
  httplib::Result res = std::move(*first);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"mountDir\":\"" + h + "/dir/disc\",\"status\":\"ok\"}");
  EXPECT_NE(out.find("[MOUNT] 成功: " + h + "/dir/disc.iso -> " + h + "/dir/disc\n"),
            std::string::npos)
      << out;

  struct stat st;
  ASSERT_EQ(lstat((h + "/dir/disc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string real_home = Canonical(h);
  // "$@" excludes the program name, so the lines start at "mount". Both paths use the canonical
  // home, because the resolved image and folder are what get mounted.
  EXPECT_EQ(TakeArgv(), "mount\n-o\nloop,nosuid,nodev\n" + real_home + "/dir/disc.iso\n" +
                            real_home + "/dir/disc\n");
  // The mount program's standard input is /dev/null.
  EXPECT_EQ(ReadFile(tools_ / "stdin"), "/dev/null\n");

  // Once the kernel lists the folder, the mount program is not run again.
  ListInTable(real_home + "/dir/disc");
  // The leading slash maps to the same image, so the table check now answers first.
  res = PostMount(PathBody("/dir/disc.iso"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"status\":\"already mounted\"}");
  EXPECT_EQ(TakeArgv(), "");
}

TEST_F(LegacyMountTest, TheTablesEscapesAreDecoded) {
  const std::string h = home();
  WriteFile(h + "/my dir/my\tdisc\\1.iso", "image");
  const std::string real_home = Canonical(h);
  // The kernel escapes a blank as \040, a tab as \011 and a backslash as \134. The folder
  // "my\tdisc\1" is therefore written as my\011disc\134 followed by "1".
  std::string escaped = real_home + "/my\\040dir/my\\011disc\\1341";
  // The platform tree's own path may hold blanks too.
  for (size_t at = escaped.find(' '); at != std::string::npos; at = escaped.find(' ', at)) {
    escaped.replace(at, 1, "\\040");
  }
  ListInTable(escaped);
  httplib::Result res = PostMount(PathBody("my dir/my\tdisc\\1.iso"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"status\":\"already mounted\"}");
  EXPECT_EQ(TakeArgv(), "");
}

// readMountTable gives nullopt for a missing file, the table check is skipped and mount still
// runs.
TEST_F(LegacyMountTest, AnUnreadableTableRunsTheMountProgram) {
  WriteFile(home() + "/disc.iso", "image");
  settings::Settings s = settings::Get();
  s.mount_table_path = tools_ / "no-such-table";
  settings::OverrideForTesting(s);
  httplib::Result res = PostMount(PathBody("disc.iso"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(TakeArgv(), "");
}

// The row's file never exists: the database answer comes before any file check.
TEST_F(LegacyMountTest, ALegacyRowMarkedMountedAnswersFirst) {
  legacy::ISOs row;
  row.ID = 3;
  row.Path = "never/there.iso";
  row.IsMounted = true;
  ASSERT_THAT(platform_.main_db().Insert(row), IsOk());
  httplib::Result res = PostMount(PathBody("never/there.iso"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"status\":\"already mounted in db\"}");

  // Another spelling of the path is another path.
  res = PostMount(PathBody("/never/there.iso"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(TakeArgv(), "");
}

TEST_F(LegacyMountTest, FailuresOfTheMountProgram) {
  WriteFile(home() + "/disc.iso", "image");
  // The script exits 32, which the launcher reports as "exit status 32".
  ExitWith(32);
  httplib::Result res = PostMount(PathBody("disc.iso"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"detail\":\"exit status 32\",\"error\":\"mount失败\"}");
  EXPECT_NE(TakeArgv(), "");
  // The folder made before the failed run is not removed.
  EXPECT_TRUE(Exists(home() + "/disc"));  // the folder made for it stays

  // With PATH on an empty directory, "sudo" cannot be found, and the launcher's error becomes the
  // detail.
  setenv("PATH", (tools_ / "empty").c_str(), 1);
  res = PostMount(PathBody("disc.iso"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(ParseBody(res), (nlohmann::ordered_json{
                                {"detail", "exec: \"sudo\": executable file not found in $PATH"},
                                {"error", "mount失败"}}));
}

// Covers refusals from the body parse, the image check and the folder check.
TEST_F(LegacyMountTest, RefusalsNeverRunTheMountProgram) {
  const std::string h = home();
  MakeDirs(h + "/folder.iso");
  WriteFile(h + "/UPPER.ISO", "image");
  WriteFile(h + "/linked.iso", "image");
  MakeDirs(h + "/elsewhere");
  ASSERT_EQ(symlink((h + "/elsewhere").c_str(), (h + "/linked").c_str()), 0);
  WriteFile(h + "/plain.iso", "image");
  WriteFile(h + "/plain", "a file where the folder would be");
  WriteFile(outside_ / "secret.iso", "secret");
  ASSERT_EQ(symlink((outside_ / "secret.iso").c_str(), (h + "/link-out.iso").c_str()), 0);
  // A folder whose parent leads out of the home root, for an image that
  // leads back in: the folder must not be made out there.
  WriteFile(h + "/real.iso", "image");
  ASSERT_EQ(symlink((h + "/real.iso").c_str(), (outside_ / "back.iso").c_str()), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), (h + "/out").c_str()), 0);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // "{\"path\": 5}" has the wrong member type and "[]" is not an object; both fail the decode.
  const std::vector<Case> cases = {
      {"", 400, "参数错误"},
      {"not json", 400, "参数错误"},
      {"{\"path\": 5}", 400, "参数错误"},
      {"[]", 400, "参数错误"},
      {PathBody("gone.iso"), 404, "iso文件不存在"},
      {PathBody("../x.iso"), 400, kOutside},
      {PathBody("link-out.iso"), 400, kOutside},
      {PathBody("out/back.iso"), 400, kOutside},
      {PathBody("folder.iso"), 400, "iso文件不是普通文件"},
      {PathBody(""), 400, "iso文件不是普通文件"},
      {PathBody("UPPER.ISO"), 400, "挂载目录无效"},  // its own path would be the folder
      {PathBody("linked.iso"), 400, "挂载目录无效"},
      {PathBody("plain.iso"), 400, "挂载目录无效"},
  };
  for (const Case& c : cases) {
    httplib::Result res = PostMount(c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(ParseBody(res), (nlohmann::ordered_json{{"error", c.error}})) << c.body;
  }
  // No refusal reached the mount program.
  EXPECT_EQ(TakeArgv(), "");
  EXPECT_FALSE(Exists(outside_ / "back"));
}

}  // namespace
}  // namespace handlers
