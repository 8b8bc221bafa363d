/*
 * Tests the repository ISO endpoints for listing, download and deletion over a real local HTTP
 * server. The fixture builds a temporary platform with one internal repository, "lib", and a test
 * server that routes the three handlers. Helpers write records and their files into the
 * repository's own database. Other helpers read stored rows back, so each test can check what a
 * request left behind. Most tests also capture standard error (fd 2) to check the handler's start
 * and outcome log lines, which depend on the id each repository and record receives.
 */
#include "handlers/repoisos.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "base/unique_fd.h"
#include "fs/testing/temp_tree.h"
#include "handlers/handler_test_util.h"
#include "handlers/testing/http_reply.h"
#include "json/json.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"
#include "web/test_server.h"

namespace handlers {
namespace {

using base::testing::IsOk;

namespace fs = std::filesystem;
using ::fs::testing::Exists;
using ::fs::testing::MakeDirs;
using ::fs::testing::ReadFile;
using ::fs::testing::WriteFile;

using Reply = testing::HttpReply;

class RepoISOCatalogueTest : public ::testing::Test {
 protected:
  // The tests address lib as "/repos/1", so it must be the first repository the platform
  // registers.
  void SetUp() override { lib_ = platform_.AddInternalRepo("lib", "Library"); }
  // Waits until the server has stopped, so no request is still being handled when the fixture's
  // members are destroyed.
  void TearDown() override { server_.StopAndWait(); }

  // A fresh client per call. The reply is turned into an HttpReply, whose body and headers the
  // tests read.
  Reply Get(const std::string& target, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", server_.port());
    return testing::ToHttpReply(client.Get(target, headers));
  }
  // The reply header `name` as sent on the wire. httplib's client percent-
  // decodes header values, so the encoded file names are read from a plain
  // socket.
  std::string RawHeader(const std::string& target, const std::string& name) {
    const base::UniqueFd fd = server_.ConnectRaw();
    if (!fd.valid()) {
      ADD_FAILURE() << "connect failed";
      return "";
    }
    // "Connection: close" makes the server end the stream after one reply, which is what lets the
    // read loop below stop at end of file.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::write(fd.get(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string response;
    char buf[4096];
    ssize_t got;
    // Reads until end of file or an error, so the whole reply, head and body, is collected.
    while ((got = ::read(fd.get(), buf, sizeof(buf))) > 0) {
      response.append(buf, static_cast<size_t>(got));
    }
    // Keeps only the head. If no blank line is found, find gives npos and the whole response is
    // searched instead.
    const std::string head = response.substr(0, response.find("\r\n\r\n"));
    // The leading CRLF anchors the match at the start of a header line, so the status line and
    // values that merely contain the name are skipped; the match is case-sensitive.
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    // The value runs from after ": " up to the next CRLF. For example,
    // "...\r\nContent-Disposition: attachment\r\n" yields "attachment".
    return head.substr(start, head.find("\r\n", start) - start);
  }
  // Without a body no content type is sent. With one, the body goes out as application/json, which
  // the deletion handler decodes.
  Reply Delete(const std::string& target, const std::string& body = "") {
    httplib::Client client("127.0.0.1", server_.port());
    if (body.empty()) return testing::ToHttpReply(client.Delete(target));
    return testing::ToHttpReply(client.Delete(target, body, "application/json"));
  }

  // The basic repository over the home root (its delete switch is on).
  models::Repository AddBasicRepo() {
    models::Repository repo;
    repo.Name = "基础仓库";
    repo.Basic = true;
    repo.RootPath = platform_.home();
    repo.IsInternal = true;
    // The row goes into the platform's main registry, so the handlers find it by its assigned ID
    // like any other repository.
    EXPECT_THAT(platform_.main_db().Insert(repo), IsOk());
    return repo;
  }

  // A failed open is recorded as a test failure, and a default-constructed RepoDatabase is
  // returned in its place.
  repository::RepoDatabase Open(const models::Repository& repo) {
    auto scoped = repository::openRepoScopedDB(platform_.registry(), repo);
    EXPECT_THAT(scoped, IsOk()) << scoped.status().message();
    return scoped.ok() ? *scoped : repository::RepoDatabase{};
  }
  // A record at `rel` inside the repository; its file is written when
  // `content` is given.
  models::RepoISO AddRecord(const models::Repository& repo, const std::string& rel,
                            const std::string& file_name, const char* content = nullptr,
                            bool missing = false) {
    // The file lands at `rel` under the repository's scoped root, which is the same root the
    // handlers resolve.
    repository::RepoDatabase scoped = Open(repo);
    if (content != nullptr) WriteFile(scoped.root + "/" + rel, content);
    models::RepoISO record;
    record.FileName = file_name;
    record.Path = rel;
    record.IsMissing = missing;
    // Size is the content's length, for example 3 for "aaa", and 0 when no file is written.
    record.SizeBytes = content != nullptr ? static_cast<int64_t>(std::string(content).size()) : 0;
    record.Tags = "tag";
    EXPECT_THAT(scoped.db->Insert(record), IsOk());
    return record;
  }
  // Any lookup failure counts as "no row", which is how the deletion tests tell that a record was
  // removed.
  std::optional<models::RepoISO> Stored(const models::Repository& repo, uint64_t id) {
    auto row = Open(repo).db->FindByKey<models::RepoISO>(id);
    if (!row.ok()) return std::nullopt;
    return *row;
  }
  // The tests assume that lib's root is the "lib" folder under the home root.
  std::string LibRoot() const { return platform_.home() + "/lib"; }
  static std::string IsoURL(const models::Repository& repo, const models::RepoISO& record,
                            const std::string& suffix = "") {
    // For repository 1, record 3 and suffix "/download", this gives
    // "/repos/1/repoisos/3/download".
    return "/repos/" + std::to_string(repo.ID) + "/repoisos/" + std::to_string(record.ID) + suffix;
  }

  // Members initialize in declaration order: platform_ before services_, which uses its registry,
  // and services_ before server_, whose routes capture it.
  repository::testing::TempPlatform platform_;
  models::Repository lib_;
  Services services_ = testing::TestServices(platform_.registry_ptr());
  // Only the three handlers under test are routed. Any other path is not served.
  web::TestServer server_{[this](web::Router& r) {
    r.Get("/repos/:id/repoisos", Served(GetRepoISOs, services_));
    r.Get("/repos/:id/repoisos/:isoId/download", Served(DownloadRepoISO, services_));
    r.Delete("/repos/:id/repoisos/:isoId", Served(DeleteRepoISO, services_));
  }};
};

// ---- listing ----

TEST_F(RepoISOCatalogueTest, ListsEveryRecordNewestFirstInRecordForm) {
  // With no records, the listing is the literal "[]", not an absent or null body.
  Reply empty = Get("/repos/1/repoisos");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.raw, "[]");
  EXPECT_EQ(empty.Header("Content-Type"), "application/json; charset=utf-8");

  AddRecord(lib_, "a.iso", "a.iso", "aaa");
  AddRecord(lib_, "sub/中文 <b>.iso", "中文 <b>.iso", "bb");
  AddRecord(lib_, "c.iso", "c.iso");
  // The reference list is read straight from the database in the same newest-first order, so the
  // reply must match its serialization byte for byte.
  auto stored = Open(lib_).db->Find<models::RepoISO>("", {}, "id DESC");
  ASSERT_THAT(stored, IsOk());

  std::string log;
  Reply list;
  // Standard error is captured only around the request, so the log holds just the handler's lines.
  log = base::testing::CaptureFd(2, [&] { list = Get("/repos/1/repoisos"); });
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.raw, json::Serialize(json::ToJsonList(*stored)));
  ASSERT_EQ(list.body.size(), 3u);
  EXPECT_EQ(list.body[0]["id"], 3);
  EXPECT_EQ(list.body[1]["id"], 2);
  EXPECT_EQ(list.body[2]["id"], 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : list.body[0].items()) keys.push_back(key);
  // The record form has exactly these keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "uuid", "filename", "path", "mountpath",
                                            "is_missing", "is_os", "is_entertament", "md5",
                                            "size_bytes", "tags", "ismounted"}));
  // The newest record, c.iso, was stored with no content and size 0, and it lists size_bytes as
  // -1.
  EXPECT_EQ(list.body[0]["size_bytes"], -1);

  const std::vector<std::string> lines = base::testing::SplitLines(log);
  // One start line and one success line; the success line reports the root and database that were
  // actually opened.
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_TRUE(
      lines[0].ends_with("GetRepoISOs: start method=GET path=/repos/1/repoisos remote=127.0.0.1"))
      << lines[0];
  const repository::RepoDatabase scoped = Open(lib_);
  EXPECT_TRUE(lines[1].ends_with("GetRepoISOs: success id=1 root=\"" + scoped.root + "\" db=\"" +
                                 scoped.db_path + "\" total=3"))
      << lines[1];
}

// Long catalogues are read in several statements; none of them may lose or
// repeat a record at their seams (chunks of 2048 rows).
TEST_F(RepoISOCatalogueTest, ListsLongCataloguesWhole) {
  repository::RepoDatabase scoped = Open(lib_);
  size_t stored = 0;
  // 2048 fills exactly one chunk. 4097 adds 2049 rows, giving two full chunks plus one row, so
  // both seam cases are read.
  for (size_t total : {size_t{2048}, size_t{4097}}) {
    // Only the rows added since the last round are inserted, so ids keep running on from the
    // previous batch.
    std::vector<models::RepoISO> batch(total - stored);
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i].FileName = "disc" + std::to_string(stored + i) + ".iso";
      batch[i].Path = batch[i].FileName;
    }
    ASSERT_THAT(scoped.db->InsertBatch(batch), IsOk());
    stored = total;
    Reply list;
    const std::string log = base::testing::CaptureFd(2, [&] { list = Get("/repos/1/repoisos"); });
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body.size(), total);
    for (size_t i = 0; i < total; ++i) {
      // Newest first: for 4097 rows, position 0 holds id 4097 and the last position holds id 1.
      ASSERT_EQ(list.body[i]["id"], total - i) << i;
    }
    // The trailing newline keeps, for example, total=2048 from matching inside a longer number.
    EXPECT_NE(log.find(" total=" + std::to_string(total) + "\n"), std::string::npos) << log;
  }
}

// A catalogue longer than one statement's rows goes out in chunks while it
// is read, byte for byte the text of the whole list written at once; a Range
// header slices nothing and HEAD announces the whole length.
TEST_F(RepoISOCatalogueTest, LongCatalogueStreamsTheSameBytes) {
  repository::RepoDatabase scoped = Open(lib_);
  // The names mix HTML, quotes and backslashes, a control byte, an invalid UTF-8 byte and an
  // ampersand, so both the chunked path and the one-shot serializer must escape them the same way.
  const std::vector<std::string> names = {
      "plain", "中文 <b>", "quote\" back\\", "ctl \x01", std::string("bad \xff utf8"), "a&b",
  };
  std::vector<models::RepoISO> batch(5000);
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i].FileName = names[i % names.size()] + std::to_string(i) + ".iso";
    batch[i].Path = "dir/" + batch[i].FileName;
    // Every third row keeps an empty MD5, and the others carry a fixed non-empty value.
    batch[i].MD5 = i % 3 == 0 ? "" : "d41d8cd98f00b204e9800998ecf8427e";
    batch[i].IsMissing = i % 2 == 0;
    batch[i].SizeBytes = static_cast<int64_t>(i) * 4096;
    batch[i].Tags = names[(i + 1) % names.size()];
  }
  ASSERT_THAT(scoped.db->InsertBatch(batch), IsOk());
  auto stored = scoped.db->Find<models::RepoISO>("", {}, "id DESC");
  ASSERT_THAT(stored, IsOk());
  // The expected text is the whole list serialized in one go. The streamed reply must equal it
  // exactly.
  const std::string want = json::Serialize(json::ToJsonList(*stored));

  // An empty string means no Range header at all. The other two ask for a prefix and a suffix
  // slice.
  for (const char* range : {"", "bytes=0-99", "bytes=-10"}) {
    SCOPED_TRACE(range);
    httplib::Headers headers;
    if (*range != '\0') headers.emplace("Range", range);
    Reply list;
    const std::string log =
        base::testing::CaptureFd(2, [&] { list = Get("/repos/1/repoisos", headers); });
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(list.Header("Transfer-Encoding"), "chunked");
    // No Content-Range on any pass: the range is ignored, and the full 200 listing goes out.
    EXPECT_EQ(list.Header("Content-Range"), "");
    EXPECT_TRUE(list.raw == want) << "reply of " << list.raw.size() << " bytes, want "
                                  << want.size();
    const std::vector<std::string> lines = base::testing::SplitLines(log);
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_TRUE(lines[1].ends_with("GetRepoISOs: success id=1 root=\"" + scoped.root + "\" db=\"" +
                                   scoped.db_path + "\" total=5000"))
        << lines[1];
  }

  httplib::Client client("127.0.0.1", server_.port());
  // HEAD gets no body, but its Content-Length equals the full listing's length.
  auto head = client.Head("/repos/1/repoisos");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head->body, "");
}

TEST_F(RepoISOCatalogueTest, ListingAnswersAndLogsItsFailures) {
  // Names no repository root that exists.
  models::Repository gone = platform_.AddInternalRepo("gone", "Gone", "", /*create_dir=*/false);
  // Each case holds the request target, the expected status, the error text, and how the failure
  // log line must end.
  struct Case {
    std::string target;
    int status;
    std::string error;
    std::string log;
  };
  const Case cases[] = {
      {"/repos/9/repoisos", 404, "repo not found", "GetRepoISOs: repo not found id=9"},
      // The listing does not trim its id.
      {"/repos/%201/repoisos", 404, "repo not found", "GetRepoISOs: repo not found id= 1"},
      {"/repos/x/repoisos", 404, "repo not found", "GetRepoISOs: repo not found id=x"},
      {"/repos/" + std::to_string(gone.ID) + "/repoisos", 400,
       "prepare repo db failed: repo root not found",
       "GetRepoISOs: open scoped db failed id=" + std::to_string(gone.ID) +
           " error=repo root not found"},
  };
  for (const Case& c : cases) {
    Reply reply;
    const std::string log = base::testing::CaptureFd(2, [&] { reply = Get(c.target); });
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.Error(), c.error) << c.target;
    const std::vector<std::string> lines = base::testing::SplitLines(log);
    // The start line plus one failure line, whose ending names the step that stopped.
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_TRUE(lines[1].ends_with(c.log)) << lines[1];
  }
}

// ---- download ----

TEST_F(RepoISOCatalogueTest, DownloadsUnderTheEncodedRecordName) {
  struct Case {
    std::string rel;
    std::string file_name;
    std::string disposition;
  };
  // Plain names are quoted as they are. Quotes and backslashes get a backslash before them.
  // Non-ASCII names use filename* with percent-encoded UTF-8, after trimming, so " 光盘 one.iso "
  // loses its outer spaces and its inner space becomes %20. A blank name falls back to the last
  // part of the path.
  const Case cases[] = {
      {"plain.iso", "plain.iso", "attachment; filename=\"plain.iso\""},
      {"q.iso", "say \"hi\" \\ bye.iso", "attachment; filename=\"say \\\"hi\\\" \\\\ bye.iso\""},
      {"zh.iso", "中文.iso", "attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87.iso"},
      {"mixed.iso", " 光盘 one.iso ", "attachment; filename*=UTF-8''%E5%85%89%E7%9B%98%20one.iso"},
      {"dir/from path.iso", "  ", "attachment; filename=\"from path.iso\""},
  };
  for (const Case& c : cases) {
    const std::string content = "bytes of " + c.rel;
    // Each case writes a distinct body, "bytes of " plus its path, so a reply can only match its
    // own file.
    models::RepoISO record = AddRecord(lib_, c.rel, c.file_name, content.c_str());
    Reply reply = Get(IsoURL(lib_, record, "/download"));
    ASSERT_EQ(reply.status, 200) << c.rel << " " << reply.raw;
    EXPECT_EQ(reply.raw, content) << c.rel;
    // The header is read from a raw socket, since the httplib client would decode the percent
    // escapes.
    EXPECT_EQ(RawHeader(IsoURL(lib_, record, "/download"), "Content-Disposition"), c.disposition)
        << c.rel;
    EXPECT_FALSE(reply.Header("Last-Modified").empty());
    // Every download advertises byte ranges, which the next test exercises.
    EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes");
  }
}

TEST_F(RepoISOCatalogueTest, DownloadServesRangesAndConditionalRequests) {
  models::RepoISO record = AddRecord(lib_, "r.iso", "r.iso", "0123456789");
  const std::string url = IsoURL(lib_, record, "/download");

  // Bytes 2 to 5 inclusive of "0123456789" are "2345", reported as "bytes 2-5/10".
  Reply part = Get(url, {{"Range", "bytes=2-5"}});
  ASSERT_EQ(part.status, 206) << part.raw;
  EXPECT_EQ(part.raw, "2345");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-5/10");
  EXPECT_EQ(part.Header("Content-Disposition"), "attachment; filename=\"r.iso\"");

  Reply whole = Get(url);
  ASSERT_EQ(whole.status, 200);
  // Sending back the file's own Last-Modified time makes the server treat it as unchanged.
  Reply unchanged = Get(url, {{"If-Modified-Since", whole.Header("Last-Modified")}});
  EXPECT_EQ(unchanged.status, 304);
  // The header also stands on the layer's own answers.
  EXPECT_EQ(unchanged.Header("Content-Disposition"), "attachment; filename=\"r.iso\"");
  // A range starting at byte 50 of a 10-byte file cannot be satisfied.
  Reply beyond = Get(url, {{"Range", "bytes=50-60"}});
  EXPECT_EQ(beyond.status, 416);
}

TEST_F(RepoISOCatalogueTest, DownloadKeepsTheMissingFlagCurrent) {
  models::RepoISO record = AddRecord(lib_, "v.iso", "v.iso", "here");
  const std::string url = IsoURL(lib_, record, "/download");
  const std::string file = LibRoot() + "/v.iso";

  // Removing the file makes the download fail and sets the stored flag, which the listing then
  // shows.
  fs::remove(file);
  Reply gone = Get(url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Error(), "file not found");
  Reply list = Get("/repos/1/repoisos");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body[0]["is_missing"], true);

  // Once the file is back, a successful download clears the flag again.
  WriteFile(file, "back");
  Reply back = Get(url);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.raw, "back");
  EXPECT_FALSE(Stored(lib_, record.ID)->IsMissing);

  fs::remove(file);
  // A directory at the record's path is refused with its own message, and the record is flagged
  // missing.
  MakeDirs(file);
  Reply dir = Get(url);
  EXPECT_EQ(dir.status, 400);
  EXPECT_EQ(dir.Error(), "path is a directory");
  EXPECT_TRUE(Stored(lib_, record.ID)->IsMissing);
}

// Only a regular file inside the storage root that the repository owns is
// served; anything else is refused as a missing file or a directory, and
// flagged missing.
TEST_F(RepoISOCatalogueTest, DownloadServesOnlyRegularFilesInsideTheStorageRoot) {
  // var() lies outside the home root. elsewhere/ lies inside the home root but outside lib's root.
  const std::string outside = platform_.var() + "/secret.iso";
  WriteFile(outside, "secret");
  WriteFile(platform_.home() + "/elsewhere/shared.iso", "shared");
  WriteFile(LibRoot() + "/own.iso", "own");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, 400,
       "path is not a regular file"},
      {"link out of the home root", [&](const std::string& p) { fs::create_symlink(outside, p); },
       404, "file not found"},
      {"dangling link", [](const std::string& p) { fs::create_symlink(p + ".nowhere", p); }, 404,
       "file not found"},
      {"link to a folder",
       [&](const std::string& p) { fs::create_directory_symlink(LibRoot(), p); }, 400,
       "path is a directory"},
      // A link is followed only to a file the repository owns: one in its
      // own root, not one elsewhere in the home root.
      {"link within the home root, outside the repository",
       [&](const std::string& p) {
         fs::create_symlink(platform_.home() + "/elsewhere/shared.iso", p);
       },
       404, "file not found"},
      {"link within the repository's root",
       [&](const std::string& p) { fs::create_symlink(LibRoot() + "/own.iso", p); }, 200, "own"},
  };
  // Each case uses its own specialN.iso path, so the links and files of different cases never
  // collide.
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "special" + std::to_string(n++) + ".iso";
    c.make(LibRoot() + "/" + rel);
    models::RepoISO record = AddRecord(lib_, rel, rel);
    Reply reply = Get(IsoURL(lib_, record, "/download"));
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Only a served file clears the missing flag. Every refusal sets it, whatever the reason.
    if (c.status == 200) {
      EXPECT_EQ(reply.raw, c.body) << c.name;
      EXPECT_FALSE(Stored(lib_, record.ID)->IsMissing) << c.name;
    } else {
      EXPECT_EQ(reply.Error(), c.body) << c.name;
      EXPECT_TRUE(Stored(lib_, record.ID)->IsMissing) << c.name;
    }
  }
}

TEST_F(RepoISOCatalogueTest, DownloadAnswersItsFirstSteps) {
  models::RepoISO record = AddRecord(lib_, "d.iso", "d.iso", "d");
  // "a/../../x.iso" climbs one level above the repository root, so its path is refused before any
  // file is read.
  models::RepoISO escaping = AddRecord(lib_, "a/../../x.iso", "x.iso");
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // Unknown or non-numeric record ids read as a record not found. An id that is blank after
  // trimming reads as a missing id.
  const Case cases[] = {
      {"/repos/9/repoisos/1/download", 404, "repo not found"},
      {"/repos/1/repoisos/99/download", 404, "repo iso record not found"},
      {"/repos/1/repoisos/one/download", 404, "repo iso record not found"},
      {"/repos/%20/repoisos/1/download", 400, "missing id or isoId"},
      {"/repos/1/repoisos/%20/download", 400, "missing id or isoId"},
      {IsoURL(lib_, escaping, "/download"), 400, "invalid source path: path out of root"},
  };
  for (const Case& c : cases) {
    Reply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.Error(), c.error) << c.target;
  }
  // Surrounding white space of the ids is trimmed.
  Reply spaced = Get("/repos/%201%20/repoisos/%20" + std::to_string(record.ID) + "/download");
  EXPECT_EQ(spaced.status, 200);
  EXPECT_EQ(spaced.raw, "d");

  // A missing record writes only the start line. Unlike the listing, no failure line follows on fd
  // 2.
  std::string log = base::testing::CaptureFd(2, [&] { Get("/repos/1/repoisos/99/download"); });
  const std::vector<std::string> lines = base::testing::SplitLines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_TRUE(lines[0].ends_with(
      "DownloadRepoISO: start method=GET path=/repos/1/repoisos/99/download remote=127.0.0.1"));
}

// ---- deletion ----

TEST_F(RepoISOCatalogueTest, DeletionIsGatedByTheSwitchAndTheFile) {
  // Deletion is tried on two repositories, the basic one, whose switch is on, and lib, whose
  // switch is off.
  models::Repository basic = AddBasicRepo();
  struct Case {
    std::string name;
    bool basic;  // the basic repository's delete switch is on, lib's off
    bool stored_missing;
    bool file_present;
    std::string body;
    int status;
    bool file_after;
    bool row_after;
  };
  // With the switch off, a delete is allowed only when the record is both stored missing and its
  // file is absent. A record stored missing whose file still exists is still refused.
  const Case cases[] = {
      {"switch on, row only", true, false, true, "", 200, true, false},
      {"switch on, with {}", true, false, true, "{}", 200, true, false},
      {"switch on, with the file", true, false, true, R"({"delete_file": true})", 200, false,
       false},
      {"switch off", false, false, true, R"({"delete_file": true})", 403, true, true},
      {"switch off, stored missing but file present", false, true, true, R"({"delete_file": true})",
       403, true, true},
      {"switch off, stored missing and file absent", false, true, false, R"({"delete_file": true})",
       200, false, false},
      {"switch off, stored missing and file absent, row only", false, true, false, "", 200, false,
       false},
      {"switch off, stored missing but file present, row only", false, true, true, "", 403, true,
       true},
      // The switch answers before the body.
      {"switch off, malformed body", false, false, true, "{", 403, true, true},
      {"switch off, stored missing and file absent, malformed body", false, true, false, "{", 400,
       false, true},
      {"bad flag", true, false, true, R"({"delete_file": "yes"})", 400, true, true},
      {"malformed body", true, false, true, "{", 400, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const models::Repository& repo = c.basic ? basic : lib_;
    const std::string rel = "del" + std::to_string(n++) + ".iso";
    // The root is read before the record is added, so the file check below looks exactly where
    // AddRecord wrote.
    const std::string root = Open(repo).root;
    models::RepoISO record =
        AddRecord(repo, rel, rel, c.file_present ? "x" : nullptr, c.stored_missing);
    Reply reply = Delete(IsoURL(repo, record), c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.raw;
    if (c.status == 403) {
      EXPECT_EQ(reply.Error(), "delete button is disabled for this repository") << c.name;
    }
    if (c.status == 400) {
      EXPECT_EQ(reply.Error(), "invalid request") << c.name;
    }
    EXPECT_EQ(Exists(root + "/" + rel), c.file_after) << c.name;
    EXPECT_EQ(Stored(repo, record.ID).has_value(), c.row_after) << c.name;
  }
}

TEST_F(RepoISOCatalogueTest, DeletionRepliesWhatItDid) {
  models::Repository basic = AddBasicRepo();
  models::RepoISO present = AddRecord(basic, "keep/p.iso", "p.iso", "p");
  // The unknown key "other" is ignored, not refused.
  Reply removed = Delete(IsoURL(basic, present), R"({"delete_file": true, "other": 1})");
  ASSERT_EQ(removed.status, 200) << removed.raw;
  // The reply's keys come out in alphabetical order.
  EXPECT_EQ(removed.raw,
            "{\"delete_file\":true,\"file_deleted\":true,\"file_existed\":true,"
            "\"file_missing\":false,\"iso_id\":" +
                std::to_string(present.ID) +
                ",\"message\":\"repo iso deleted\",\"path\":\"keep/p.iso\","
                "\"record_deleted\":true,\"repo_id\":" +
                std::to_string(basic.ID) + "}");
  // Folders left empty stay.
  EXPECT_TRUE(Exists(platform_.home() + "/keep"));

  // With no file at the path, delete_file still succeeds: file_missing is true, and nothing is
  // reported as existed or deleted.
  models::RepoISO absent = AddRecord(basic, "absent.iso", "absent.iso");
  Reply missing = Delete(IsoURL(basic, absent), R"({"delete_file": true})");
  ASSERT_EQ(missing.status, 200) << missing.raw;
  EXPECT_EQ(missing.body["file_missing"], true);
  EXPECT_EQ(missing.body["file_existed"], false);
  EXPECT_EQ(missing.body["file_deleted"], false);

  models::RepoISO row_only = AddRecord(basic, "row.iso", "row.iso", "r");
  // Without a body, delete_file is false: only the row goes, and the file stays on disk.
  Reply kept = Delete(IsoURL(basic, row_only));
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.body["delete_file"], false);
  EXPECT_EQ(kept.body["file_missing"], false);
  EXPECT_EQ(kept.body["file_existed"], false);
  EXPECT_TRUE(Exists(platform_.home() + "/row.iso"));

  // The row is already gone, so a second delete finds no record.
  Reply again = Delete(IsoURL(basic, row_only));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Error(), "repo iso record not found");
  Reply no_repo = Delete("/repos/77/repoisos/1");
  EXPECT_EQ(no_repo.status, 404);
  EXPECT_EQ(no_repo.Error(), "repo not found");
}

// A removal never leaves the storage root through a linked folder, and a
// link at the record's path goes itself, not what it points to.
TEST_F(RepoISOCatalogueTest, DeletionRemovesNothingOutsideTheStorageRoot) {
  models::Repository basic = AddBasicRepo();
  const std::string outside_dir = platform_.var() + "/outside";
  WriteFile(outside_dir + "/victim.iso", "victim");
  // "escape" is a folder link under the home root that points outside it.
  fs::create_directory_symlink(outside_dir, platform_.home() + "/escape");
  models::RepoISO through = AddRecord(basic, "escape/victim.iso", "victim.iso");
  // A path through the linked folder resolves outside the root, so it is refused. Both the outside
  // file and the row survive.
  Reply refused = Delete(IsoURL(basic, through), R"({"delete_file": true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Error(), "invalid source path: path out of root");
  EXPECT_EQ(ReadFile(outside_dir + "/victim.iso"), "victim");
  EXPECT_TRUE(Stored(basic, through.ID).has_value());

  // The record's own path is a link. Deleting it removes the link and leaves the file it points to
  // untouched.
  fs::create_symlink(outside_dir + "/victim.iso", platform_.home() + "/link.iso");
  models::RepoISO link = AddRecord(basic, "link.iso", "link.iso");
  Reply unlinked = Delete(IsoURL(basic, link), R"({"delete_file": true})");
  EXPECT_EQ(unlinked.status, 200) << unlinked.raw;
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(platform_.home() + "/link.iso")));
  EXPECT_EQ(ReadFile(outside_dir + "/victim.iso"), "victim");
}

}  // namespace
}  // namespace handlers
