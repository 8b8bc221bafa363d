/*
 * Drives the two add endpoints through AddISOFixture's HTTP posts and checks the replies, the
 * files on disk and the stored records. A parameterised table of AddCase rows covers the placement
 * outcomes of POST /repos/:id/repoisos. Each row's arrange step builds the home tree and catalogue
 * and returns the request path. One test body then checks the status, the reply, that the source
 * still exists, and what is left in manual_added. Stored records are read back after
 * WaitForWorkers, once background work has filled in size and MD5. Separate tests cover front-step
 * order, reply keys, the open-flow log, repeated copies and the legacy endpoint.
 */
#include "handlers/addiso.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/testing/status_matchers.h"
#include "handlers/open_flow_logs.h"
#include "handlers/testing/add_iso_fixture.h"

namespace handlers {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::ListDir;
using fs::testing::ReadFile;
using fs::testing::WriteFile;
using testing::AddISOFixture;
using testing::Reply;

// Hex MD5 of the bytes via OpenSSL's one-shot EVP_Digest, matched against the digest the pipeline
// stores. For "" it is the digest of no bytes.
std::string MD5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return base::HexLower(std::string(reinterpret_cast<const char*>(digest), size));
}

// Declared ahead so that AddCase's arrange can take the fixture by reference.
class AddCaseTest;

// One add through POST /repos/:id/repoisos into the internal repository
// "lib" (root "<home>/lib"). `arrange` prepares the tree and catalogue and
// gives the request's "path".
struct AddCase {
  std::string name;
  // Runs inside the test before the post and returns the request's "path", in relative or absolute
  // form.
  std::function<std::string(AddCaseTest&)> arrange;
  int status = 201;
  std::string error;                      // the reply's "error" when not 201
  // Relative to the repository root "<home>/lib", not to the home root.
  std::string record_path;                // 201: the record's path
  bool copied = false;                    // 201: the reply's "copied"
  std::string content;                    // 201: the bytes the record's file must hold
  // When empty, manual_added must be absent or hold nothing.
  std::vector<std::string> manual_added;  // every name in "lib/manual_added" afterwards
};

// Makes gtest print a row by its name.
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class AddCaseTest : public AddISOFixture, public ::testing::WithParamInterface<AddCase> {
 public:
  void SetUp() override {
    AddISOFixture::SetUp();
    // Each case gets a fresh internal repository "lib" whose id the post uses.
    repo_ = platform_.AddInternalRepo("lib", "Library");
  }

  // The form relative to the home root of a request path.
  std::string RelToHome(const std::string& path) const {
    const std::string prefix = home() + "/";
    // rfind at position 0 is a prefix test. home + "/u/c.iso" becomes "u/c.iso", and a relative
    // path comes back unchanged.
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
  }
  std::string Root() const { return home() + "/lib"; }
  std::string ManualAdded() const { return Root() + "/manual_added"; }
  // A catalogue row inserted by hand, as an earlier add would leave it.
  uint64_t Catalogue(const std::string& path) {
    models::RepoISO row;
    row.FileName = base::Base(path);
    row.Path = path;
    EXPECT_THAT(OpenRepo(repo_).db->Insert(row), IsOk());
    // The id the 409 reply must carry for this path.
    return row.ID;
  }

  models::Repository repo_;
  uint64_t existing_id_ = 0;  // set by arrangements that catalogue a row
};

TEST_P(AddCaseTest, Adds) {
  const AddCase& c = GetParam();
  const std::string path = c.arrange(*this);
  // The source's absolute path, whatever form the request used, so its existence can be compared
  // before and after the post.
  const std::string source = home() + "/" + RelToHome(path);
  const bool source_existed = Exists(source);
  Reply reply = Post("/repos/" + std::to_string(repo_.ID) + "/repoisos", PathBody(path));
  ASSERT_EQ(reply.status, c.status) << reply.raw;
  // Waits for background work on the new record before files and stored rows are checked.
  WaitForWorkers();
  EXPECT_EQ(Exists(source), source_existed);  // a source is never removed

  if (c.status == 409) {
    // Compared as raw text, so the key order and the exact id both matter.
    EXPECT_EQ(reply.raw,
              R"({"error":"repo iso already exists","id":)" + std::to_string(existing_id_) + "}");
  } else if (c.status != 201) {
    EXPECT_EQ(reply.body["error"], c.error) << reply.raw;
  } else {
    EXPECT_EQ(reply.body["message"], "repo iso added");
    EXPECT_EQ(reply.body["repo_id"], repo_.ID);
    EXPECT_EQ(reply.body["source"], RelToHome(path));
    EXPECT_EQ(reply.body["copied"], c.copied);
    const auto& added = reply.body["repo_iso"];
    EXPECT_EQ(added["path"], c.record_path);
    EXPECT_EQ(added["filename"], base::Base(c.record_path));
    // An empty file is inserted with the unknown size; the pipeline measures it.
    EXPECT_EQ(added["size_bytes"],
              c.content.empty() ? int64_t{-1} : static_cast<int64_t>(c.content.size()));
    // For "lib/empty.iso" with "" the reply says -1, yet the stored size after the pipeline is 0.
    EXPECT_EQ(added["md5"], "");  // the reply does not wait for the pipeline

    // After the pipeline: the stored record with its size and digest.
    models::RepoISO stored = Record(repo_, added["id"].get<uint64_t>());
    EXPECT_EQ(stored.Path, c.record_path);
    EXPECT_EQ(stored.SizeBytes, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(stored.MD5, MD5Hex(c.content));
    // The record's path is resolved against the repository root, so an in-place add reads the
    // source and a copied add reads the copy.
    EXPECT_EQ(ReadFile(Root() + "/" + c.record_path), c.content);
  }
  if (c.manual_added.empty()) {
    EXPECT_TRUE(!Exists(ManualAdded()) || ListDir(ManualAdded()).empty())
        << ::testing::PrintToString(ListDir(ManualAdded()));
  } else {
    EXPECT_EQ(ListDir(ManualAdded()), c.manual_added);
  }
}

using Arrange = std::function<std::string(AddCaseTest&)>;

// Writes `file` (relative to the home root) with `content`; the request asks
// for `request`, or for `file` when that is empty.
Arrange Source(std::string file, std::string content, std::string request = "") {
  // Captures by value because the returned function outlives the arguments.
  return [=](AddCaseTest& t) {
    t.HomeFile(file, content);
    return request.empty() ? file : request;
  };
}

// An add answered 201.
AddCase Added(std::string name, std::string file, std::string content, std::string record_path,
              std::vector<std::string> manual_added = {}) {
  AddCase c;
  c.name = std::move(name);
  c.arrange = Source(file, content);
  c.record_path = std::move(record_path);
  // A row counts as copied exactly when it lists manual_added names; in-place rows list none.
  c.copied = !manual_added.empty();
  c.content = std::move(content);
  c.manual_added = std::move(manual_added);
  return c;
}

// An add refused with `status` and the error text.
AddCase Refused(std::string name, Arrange arrange, int status, std::string error = "") {
  AddCase c;
  c.name = std::move(name);
  c.arrange = std::move(arrange);
  c.status = status;
  c.error = std::move(error);
  return c;
}

std::vector<AddCase> AddCases() {
  std::vector<AddCase> cases = {
      Added("InPlace", "lib/sub/a.iso", "in place bytes", "sub/a.iso"),
      Added("CopiedIntoManualAdded", "u/b.iso", "copied bytes", "manual_added/b.iso", {"b.iso"}),
      Added("UpperCaseExtensionKeepsItsCase", "u/Disc.ISO", "upper", "manual_added/Disc.ISO",
            {"Disc.ISO"}),
      Added("EmptyFileHasUnknownSize", "lib/empty.iso", "", "empty.iso"),
  };

  // manual_added/c.iso already holds an older file, so the copy of u/c.iso takes the next free
  // name, c_1.iso, and both names are listed.
  AddCase taken = Added("NameTakenGetsNumberedName", "u/c.iso", "newer file",
                        "manual_added/c_1.iso", {"c.iso", "c_1.iso"});
  taken.arrange = [](AddCaseTest& t) {
    t.HomeFile("lib/manual_added/c.iso", "older file");
    // Calling Source's function directly writes the file and returns the absolute request path.
    return Source("u/c.iso", "newer file", t.home() + "/u/c.iso")(t);  // absolute form
  };
  cases.push_back(taken);

  // Each name fails the .iso check: text after ".iso", no extension, or ".iso" only on a folder in
  // the path.
  for (const auto& [name, file] : std::vector<std::pair<std::string, std::string>>{
           {"NotISOPartialName", "u/disc.iso.part"},
           {"NotISONoExtension", "u/disc"},
           {"NotISOFileInISONamedFolder", "u/x.iso/disc"}}) {
    cases.push_back(Refused(name, Source(file, "bytes"), 400, "only .iso files are supported"));
  }
  cases.push_back(Refused(
      "DirectoryRefused",
      [](AddCaseTest& t) {
        std::filesystem::create_directories(t.home() + "/u/folder.iso");
        return std::string("u/folder.iso");
      },
      400, "source path is a directory"));
  cases.push_back(Refused(
      "FIFORefused",
      [](AddCaseTest& t) {
        std::filesystem::create_directories(t.home() + "/u");
        // A FIFO named .iso is neither a directory nor a regular file, so it gets the separate
        // not-regular answer.
        EXPECT_EQ(mkfifo((t.home() + "/u/pipe.iso").c_str(), 0644), 0);
        return std::string("u/pipe.iso");
      },
      400, "source path is not a regular file"));
  cases.push_back(Refused(
      "PathOutsideHomeRootRefused", [](AddCaseTest&) { return std::string("../var/discshelf.db"); },
      400, "path required"));
  cases.push_back(Refused(
      "LinkOutOfHomeRootRefused",
      [](AddCaseTest& t) {
        // A file just outside the home root, reached through a link inside it. The path resolves,
        // but the link leads out, giving this endpoint's outside-home answer, "path required".
        const std::string outside = t.home() + "/../outside.iso";
        WriteFile(outside, "host file");
        std::filesystem::create_directories(t.home() + "/u");
        std::filesystem::create_symlink(outside, t.home() + "/u/escape.iso");
        return std::string("u/escape.iso");
      },
      400, "path required"));
  cases.push_back(Refused(
      "MissingSource", [](AddCaseTest&) { return std::string("u/none.iso"); }, 404,
      "source file not found"));
  // A path already catalogued: 409 with that record's id. Copying onto the
  // path of a record whose file is gone also ends so, and the copy made for
  // this request goes again.
  for (const auto& [name, catalogued, file] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"InPlaceAlreadyCatalogued", "known.iso", "lib/known.iso"},
           {"CopyOntoCataloguedPathRemovesOwnCopy", "manual_added/gone.iso", "u/gone.iso"}}) {
    cases.push_back(Refused(
        name,
        [catalogued, file](AddCaseTest& t) {
          // In the second row the catalogued path has no file, so the copy of u/gone.iso lands on
          // manual_added/gone.iso and meets the existing row. manual_added must then be empty.
          t.existing_id_ = t.Catalogue(catalogued);
          return Source(file, "bytes")(t);
        },
        409));
  }
  // The insert fails after the copy was made: the copy goes, the source stays.
  cases.push_back(Refused(
      "FailedInsertRemovesOwnCopy",
      [](AddCaseTest& t) {
        // A trigger that aborts every insert makes the insert step fail; its message follows the
        // create prefix in the 500.
        EXPECT_TRUE(t.OpenRepo(t.repo_)
                        .db
                        ->Exec("CREATE TRIGGER refuse_adds BEFORE INSERT ON repoisos "
                               "BEGIN SELECT RAISE(ABORT, 'adds refused'); END")
                        .ok());
        return Source("u/boom.iso", "bytes")(t);
      },
      500, "create repo iso failed: adds refused"));
  return cases;
}

// Each row runs as its own test, named by AddCase::name.
INSTANTIATE_TEST_SUITE_P(Sources, AddCaseTest, ::testing::ValuesIn(AddCases()),
                         [](const ::testing::TestParamInfo<AddCase>& info) {
                           return info.param.name;
                         });

class CreateRepoISOTest : public AddISOFixture {};

TEST_F(CreateRepoISOTest, FrontStepsAnswerInOrder) {
  platform_.AddInternalRepo("lib", "Library");
  // The rows follow the order of the front steps: id, then repository, then body, then path.
  ExpectErrors({
      {"/repos/%20/repoisos", "{}", 400, "missing id"},
      {"/repos/9/repoisos", "not json", 404, "repo not found"},  // repository before body
      {"/repos/x/repoisos", "{}", 404, "repo not found"},
      {"/repos/1/repoisos", "", 400, "invalid request"},
      {"/repos/1/repoisos", R"({"path": 3})", 400, "invalid request"},
      {"/repos/1/repoisos", "{}", 400, "path required"},
      {"/repos/1/repoisos", R"({"path": ""})", 400, "path required"},
  });
}

TEST_F(CreateRepoISOTest, ReplyKeysAreSortedAndNothingIsWrittenToTheOpenFlowLog) {
  const size_t before = openFlowLogSnapshot().size();
  platform_.AddInternalRepo("lib", "Library");
  HomeFile("u/k.iso", "k");
  // A file URL holding an absolute path under home; the reply's "source" is still home-relative.
  Reply reply = Post("/repos/1/repoisos", PathBody("file://" + home() + "/u/k.iso"));
  ASSERT_EQ(reply.status, 201) << reply.raw;
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"copied", "message", "repo_id", "repo_iso", "source"}));
  EXPECT_EQ(reply.body["source"], "u/k.iso");
  // CreateRepoISO writes no open-flow lines, so the log's size must not change.
  EXPECT_EQ(openFlowLogSnapshot().size(), before);
}

TEST_F(CreateRepoISOTest, SameOutsideFileTwiceMakesTwoCopies) {
  platform_.AddInternalRepo("lib", "Library");
  HomeFile("u/twice.iso", "twice");
  Reply first = Post("/repos/1/repoisos", PathBody("u/twice.iso"));
  // A second add of the same file from outside the repository does not conflict; it copies again
  // under the next numbered name.
  Reply second = Post("/repos/1/repoisos", PathBody("u/twice.iso"));
  ASSERT_EQ(first.status, 201) << first.raw;
  ASSERT_EQ(second.status, 201) << second.raw;
  EXPECT_EQ(first.body["repo_iso"]["path"], "manual_added/twice.iso");
  EXPECT_EQ(second.body["repo_iso"]["path"], "manual_added/twice_1.iso");
}

class CreateISOsTest : public AddISOFixture {};

TEST_F(CreateISOsTest, AddsToTheBasicRepositoryInPlaceWithTheFlatReply) {
  models::Repository basic = AddBasicRepo();
  HomeFile("alice/movie.iso", "movie bytes");
  // The blanks around the path are trimmed. The add is in place, so the record's path equals the
  // home-relative path.
  Reply reply = Post("/addiso", PathBody(" alice/movie.iso "));
  ASSERT_EQ(reply.status, 201) << reply.raw;
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"copied", "filename", "id", "ismounted", "md5",
                                            "mountpath", "path", "repo_id", "source", "tags"}));
  EXPECT_EQ(reply.body["copied"], false);
  EXPECT_EQ(reply.body["path"], "alice/movie.iso");
  EXPECT_EQ(reply.body["filename"], "movie.iso");
  EXPECT_EQ(reply.body["repo_id"], basic.ID);
  EXPECT_EQ(reply.body["md5"], "");
  WaitForWorkers();
  models::RepoISO stored = Record(basic, reply.body["id"].get<uint64_t>());
  // 11 is the length of "movie bytes".
  EXPECT_EQ(stored.SizeBytes, 11);
  EXPECT_EQ(stored.MD5, MD5Hex("movie bytes"));

  // The same file named through the query's "file" conflicts with the record just made and gets
  // the legacy conflict text with that record's id.
  Reply again = Post("/addiso?file=alice/movie.iso", "");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.raw, R"({"error":"ISO文件已存在","id":)" + std::to_string(stored.ID) + "}");
}

TEST_F(CreateISOsTest, InputPathSourcesAndRefusals) {
  AddBasicRepo();
  HomeFile("q/from-query.iso", "q");
  // The last row shows that a body that is not JSON is ignored and the query's "path" is used,
  // reaching the missing-file 404.
  ExpectErrors({
      {"/addiso", "", 400, "path required"},
      {"/addiso?file=%20", R"({"path": "  "})", 400, "path required"},
      {"/addiso?file=../x.iso", "", 400, "path required and must be under internal root"},
      {"/addiso?path=q/none.iso", "not json", 404, "source file not found"},
  });
  // A blank body "path" and a body that is not JSON both fall back to the query.
  Reply from_file = Post("/addiso?file=q/from-query.iso", R"({"path": " "})");
  // The body's blank "path" was skipped in favour of the query's "file".
  EXPECT_EQ(from_file.status, 201) << from_file.raw;
  EXPECT_EQ(from_file.body["source"], "q/from-query.iso");
}

TEST_F(CreateISOsTest, LinkOutOfHomeRootIsRefusedAsAPathOutsideIt) {
  AddBasicRepo();
  // The legacy endpoint answers the link case with its own outside-root text rather than "path
  // required".
  WriteFile(home() + "/../host.iso", "host");
  std::filesystem::create_directories(home() + "/u");
  std::filesystem::create_symlink(home() + "/../host.iso", home() + "/u/host.iso");
  Reply reply = Post("/addiso", PathBody("u/host.iso"));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body["error"], "path required and must be under internal root");
}

TEST_F(CreateISOsTest, NoBasicRepository) {
  // No basic repository was added, so the lookup fails before the path is used.
  Reply reply = Post("/addiso", PathBody("u/a.iso"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["error"], "query basic repository failed: record not found");
}

}  // namespace
}  // namespace handlers
