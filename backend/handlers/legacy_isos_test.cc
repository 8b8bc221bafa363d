/*
 * Tests the legacy flat-list endpoints and the two helpers they rely on. ParseLegacyISOIDTest
 * checks the id reader alone, from a table of inputs. The LegacyISOsTest fixture serves the legacy
 * routes over the handler test's main database and seeds the "is_os" table through LegacyTable
 * before each request. Each test must call Migrate or CreateUnkeyedTable before touching the
 * table. The one test that calls neither reaches the database-failure answers.
 */
#include "handlers/legacy_isos.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "database/testing/legacy_table.h"
#include "fs/testing/temp_tree.h"
#include "handlers/handler_test_util.h"
#include "legacy/isos.h"
#include "web/test_server.h"

namespace handlers {
namespace {

using base::testing::IsOk;
using fs::testing::MakeDirs;
using fs::testing::WriteFile;
using testing::HttpReply;
using testing::ToHttpReply;

// Worked readings: "\r7" is accepted because only a line break stops the leading white space, so
// "\r\n7" is refused. "18446744073709551615" is the largest 64-bit value, and one more overflows.
// "000" makes 0 and is refused. "12_x" is refused because its run "12_" holds an underscore, while
// "12abc" stops at the letter.
TEST(ParseLegacyISOIDTest, Table) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {"007", 7},
      {"12abc", 12},
      {"5 6", 5},
      {"  7", 7},
      {"\t\v\f7", 7},
      {"\r7", 7},
      {"18446744073709551615", kMax},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"\n7", std::nullopt},
      {"\r\n7", std::nullopt},
      {"1_2", std::nullopt},
      {"_1", std::nullopt},
      {"12_x", std::nullopt},
      {"_", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  // The text is printed so that a failing row of the table can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(parseLegacyISOID(c.text), c.id) << "text: \"" << c.text << "\"";
  }
}

// The handlers' main database with the legacy table, and a server with the
// legacy routes as the route table registers them.
class LegacyISOsTest : public testing::HandlerTest {
 protected:
  // File status is served under both "/isos" and "/api/isos", and the id repair under both GET and
  // POST, so the tests can reach each registration.
  void SetUp() override {
    HandlerTest::SetUp();
    Serve([this](web::Router& r) {
      r.Get("/isos", Served(GetISOs));
      r.Get("/isos/:id/file-status", Served(CheckISOFileStatus));
      r.Get("/api/isos/:id/file-status", Served(CheckISOFileStatus));
      r.Delete("/delisos/:id", Served(DeleteISO));
      r.Get("/debug/updateemptyid", Served(UpdateEmptyID));
      r.Post("/debug/updateemptyid", Served(UpdateEmptyID));
      r.Get("/queryalltags", Served(QueryAllTags));
    });
  }
  // Any method other than DELETE or POST falls through to a GET.
  HttpReply Call(const std::string& method, const std::string& target) {
    if (method == "DELETE") return Delete(target);
    if (method == "POST") return Post(target, "");
    return Get(target);
  }

  // These helpers forward to LegacyTable, which writes straight to the same main database that the
  // handlers read.
  void Migrate() { legacy_.Migrate(); }
  // Used where duplicate rows with the same id must be stored, as in the id-repair test.
  void CreateUnkeyedTable() { legacy_.CreateUnkeyed(); }
  void Exec(const std::string& sql) { legacy_.Exec(sql); }
  void AddRow(uint64_t id, const std::string& path, const std::string& tags = "") {
    legacy_.AddRow(id, path, tags);
  }
  std::vector<std::pair<uint64_t, std::string>> Rows() { return legacy_.Rows(); }

  // Built from platform_.main_db(), so seeded rows are exactly what the handlers see.
  database::testing::LegacyTable legacy_{platform_.main_db()};
};

// An empty table answers "[]", not null; the tags endpoint, by contrast, answers null.
TEST_F(LegacyISOsTest, GetISOsListsEveryRecord) {
  Migrate();
  HttpReply reply = Call("GET", "/isos");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.raw, "[]");

  // This row is inserted through the full model, so every column is set. The AddRow row below gets
  // only an id and a path, so its other fields come back empty or false.
  legacy::ISOs row;
  row.ID = 4;
  row.UUID = "u-4";
  row.FileName = "a.iso";
  row.Path = "dir/a.iso";
  row.Tags = "a";
  row.IsMounted = true;
  ASSERT_THAT(platform_.main_db().Insert(row), IsOk());
  AddRow(9, "/abs/b.iso");
  reply = Call("GET", "/isos");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.raw,
            "[{\"id\":4,\"uuid\":\"u-4\",\"filename\":\"a.iso\",\"path\":\"dir/a.iso\","
            "\"mountpath\":\"\",\"md5\":\"\",\"tags\":\"a\",\"ismounted\":true},"
            "{\"id\":9,\"uuid\":\"\",\"filename\":\"\",\"path\":\"/abs/b.iso\","
            "\"mountpath\":\"\",\"md5\":\"\",\"tags\":\"\",\"ismounted\":false}]");
}

// Migrate is never called here, so every query fails. The listing, tags, repair and delete
// endpoints answer with the database's bare message, while file status prefixes its own text.
TEST_F(LegacyISOsTest, DatabaseFailuresAnswerTheBareCause) {
  // No "is_os" table at all.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/isos"},
                                                        {"GET", "/queryalltags"},
                                                        {"POST", "/debug/updateemptyid"},
                                                        {"DELETE", "/delisos/3"}}) {
    HttpReply reply = Call(method, target);
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(reply.body.value("error", ""), "no such table: is_os") << target << reply.raw;
  }
  HttpReply reply = Call("GET", "/isos/3/file-status");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.value("error", ""), "query iso failed: no such table: is_os");
}

TEST_F(LegacyISOsTest, DeleteISOReadsTheLegacyIDAndAnswersInChinese) {
  Migrate();
  AddRow(12, "a.iso");
  AddRow(7, "b.iso");
  // Every rejection gets the same Chinese 400 body, whether the id is non-numeric, zero, signed,
  // holds an underscore or overflows.
  for (const std::string id : {"abc", "0", "+5", "1_2", "18446744073709551616"}) {
    HttpReply reply = Call("DELETE", "/delisos/" + id);
    EXPECT_EQ(reply.status, 400) << id;
    EXPECT_EQ(reply.raw, "{\"error\":\"无效的id参数\"}") << id;
  }
  // "12abc" deletes row 12, because what follows the digit run is ignored.
  HttpReply reply = Call("DELETE", "/delisos/12abc");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.raw, "{\"id\":12,\"message\":\"删除成功\"}");
  // "%20007" decodes to " 007": the leading space and zeros are dropped, which gives 7.
  reply = Call("DELETE", "/delisos/%20007");
  EXPECT_EQ(reply.raw, "{\"id\":7,\"message\":\"删除成功\"}");
  EXPECT_TRUE(Rows().empty());

  // Row 999 never existed, yet the answer is still 200 with the usual message.
  reply = Call("DELETE", "/delisos/999");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.raw, "{\"id\":999,\"message\":\"删除成功\"}");
}

// Absolute paths try themselves first and then the home root; relative paths try the home root
// first. "." and "./" give only h, because the relative reading cleans to "." and is dropped.
// h+"/a.iso" still gets the doubled h+h reading. "../up.iso" below the home root cleans to h's
// parent.
TEST_F(LegacyISOsTest, PathCandidates) {
  const std::string h = home();
  struct Case {
    std::string stored;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t ", {}},
      {"/abs/x.iso", {"/abs/x.iso", h + "/abs/x.iso"}},
      {" /abs//y/../x.iso ", {"/abs/x.iso", h + "/abs/x.iso"}},
      {"rel/x.iso", {h + "/rel/x.iso", "rel/x.iso"}},
      {"./a//b/../c.iso", {h + "/a/c.iso", "a/c.iso"}},
      {".", {h}},
      {"./", {h}},
      {"/", {"/", h}},
      {h + "/a.iso", {h + "/a.iso", h + h + "/a.iso"}},
      {"../up.iso", {base::Dir(h) + "/up.iso", "../up.iso"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildISOPathCandidates(c.stored), c.candidates) << "stored: " << c.stored;
  }
}

// Row 3 does not exist at "/dir/a.iso" itself but is found below the home root. Rows 4 and 7 are
// directories, so they report is_directory with exists false. Row 8 goes below a regular file, so
// stat fails with something other than absence.
TEST_F(LegacyISOsTest, FileStatusTriesTheCandidatesInOrder) {
  Migrate();
  const std::string h = home();
  WriteFile(h + "/dir/a.iso", "a");
  MakeDirs(h + "/folder.iso");
  AddRow(1, " dir/a.iso ");          // relative: below the home root
  AddRow(2, h + "/dir/a.iso");       // absolute below the home root: itself
  AddRow(3, "/dir/a.iso");           // absolute elsewhere: then below the home root
  AddRow(4, "folder.iso");           // a directory
  AddRow(5, "   ");                  // no candidates
  AddRow(6, "gone.iso");             // nothing anywhere
  AddRow(7, ".");                    // the home root itself
  AddRow(8, "dir/a.iso/inner.iso");  // stat fails with "not a directory"
  struct Case {
    uint64_t id;
    bool exists;
    bool is_directory;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {1, true, false, h + "/dir/a.iso"},
      {2, true, false, h + "/dir/a.iso"},
      {3, true, false, h + "/dir/a.iso"},
      {4, false, true, h + "/folder.iso"},
      {5, false, false, ""},
      {6, false, false, ""},
      {7, false, true, h},
  };
  for (const Case& c : cases) {
    HttpReply reply = Call("GET", "/api/isos/" + std::to_string(c.id) + "/file-status");
    ASSERT_EQ(reply.status, 200) << c.id << reply.raw;
    EXPECT_EQ(reply.body["id"], c.id);
    EXPECT_EQ(reply.body["exists"], c.exists) << c.id;
    EXPECT_EQ(reply.body["is_directory"], c.is_directory) << c.id;
    EXPECT_EQ(reply.body["resolved_path"], c.resolved) << c.id;
    // can_delete mirrors exists alone, so a record whose path is a directory is also reported
    // deletable.
    EXPECT_EQ(reply.body["can_delete"], !c.exists) << c.id;
    EXPECT_EQ(reply.body["message"],
              c.exists ? "record file exists" : "record file missing; this record can be deleted");
  }

  // The whole reply, keys in ascending order, the stored path untrimmed.
  HttpReply reply = Call("GET", "/isos/1/file-status");
  // Keys come out in ascending order, and "path" echoes the stored value with its spaces.
  EXPECT_EQ(reply.raw,
            "{\"can_delete\":false,\"exists\":true,\"id\":1,\"is_directory\":false,"
            "\"message\":\"record file exists\",\"path\":\" dir/a.iso \","
            "\"resolved_path\":\"" +
                h + "/dir/a.iso\"}");

  // A failure that is not absence turns into a 500 that carries the stat error with the resolved
  // candidate.
  reply = Call("GET", "/isos/8/file-status");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body.value("error", ""),
            "check file status failed: stat " + h + "/dir/a.iso/inner.iso: not a directory");
}

// Only an id that is blank after decoding gets 400. Non-numeric ids fall through to the lookup and
// get 404.
TEST_F(LegacyISOsTest, FileStatusRefusals) {
  Migrate();
  AddRow(1, "a.iso");
  struct Case {
    std::string id;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"%20", 400, "missing id"},
      {"abc", 404, "iso record not found"},
      {"12abc", 404, "iso record not found"},
      {"42", 404, "iso record not found"},
  };
  for (const Case& c : cases) {
    HttpReply reply = Call("GET", "/isos/" + c.id + "/file-status");
    EXPECT_EQ(reply.status, c.status) << c.id;
    EXPECT_EQ(reply.body.value("error", ""), c.error) << c.id;
  }
}

// The largest id is 5, and each row with id 0 in read order takes the next number, even when its
// update fails. The first "b" takes 6 and changes both "b" rows, which counts 2. "c" is refused
// and counts 0. The second "b" already holds 6, so its 8 changes nothing. "e" takes 9 and counts
// 1. The total is 3.
TEST_F(LegacyISOsTest, UpdateEmptyIDGivesNextIDsAndCountsOnlyChangedRows) {
  CreateUnkeyedTable();
  AddRow(5, "a");
  AddRow(0, "b");
  AddRow(0, "c");
  AddRow(0, "b");  // changed together with the first "b"
  AddRow(2, "d");
  AddRow(0, "e");
  // The update of "c" fails.
  Exec(
      "CREATE TRIGGER refuse_c BEFORE UPDATE ON `is_os` WHEN OLD.path = 'c'"
      " BEGIN SELECT RAISE(ABORT, 'refused'); END");

  HttpReply reply = Call("POST", "/debug/updateemptyid");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.raw, "{\"updated\":3}");
  // b takes 6, c's 7 is spent on its failed update, the second b's 8 changes
  // nothing, e takes 9.
  EXPECT_EQ(Rows(), (std::vector<std::pair<uint64_t, std::string>>{
                        {5, "a"}, {6, "b"}, {0, "c"}, {6, "b"}, {2, "d"}, {9, "e"}}));

  // With the trigger gone, the largest id is 9, so "c" takes 10.
  Exec("DROP TRIGGER refuse_c");
  reply = Call("GET", "/debug/updateemptyid");
  EXPECT_EQ(reply.raw, "{\"updated\":1}");
  EXPECT_EQ(Rows()[2], (std::pair<uint64_t, std::string>{10, "c"}));

  // No row has id 0 any more, so nothing is updated.
  reply = Call("GET", "/debug/updateemptyid");
  EXPECT_EQ(reply.raw, "{\"updated\":0}");
}

// Tags that are only blank pieces give null, like an empty table. Case is kept, so "ubuntu" and
// "Ubuntu" both appear. "debian " is trimmed, and order follows first appearance across rows.
TEST_F(LegacyISOsTest, QueryAllTagsGivesDistinctTrimmedTags) {
  Migrate();
  HttpReply reply = Call("GET", "/queryalltags");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.raw, "null");

  AddRow(1, "a", "");
  AddRow(2, "b", " , ,");
  reply = Call("GET", "/queryalltags");
  EXPECT_EQ(reply.raw, "null");

  AddRow(3, "c", "  linux, ubuntu,,Ubuntu  ");
  AddRow(4, "d", "linux,debian , ubuntu");
  reply = Call("GET", "/queryalltags");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.raw, "[\"linux\",\"ubuntu\",\"Ubuntu\",\"debian\"]");
}

}  // namespace
}  // namespace handlers
