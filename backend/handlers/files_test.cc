/*
 * Tests the /open entry and the /files listing through a real HTTP server from AddISOFixture. The
 * open tests compare only the open-flow log lines a request appends, counted from a snapshot taken
 * just before it. The listing tests build folders below the home root and compare the raw reply
 * bytes: name order, which entries are listed, refusals outside the root, and a streamed reply of
 * many pieces sent to parallel clients.
 */
#include "handlers/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "handlers/open_flow_logs.h"
#include "handlers/testing/add_iso_fixture.h"
#include "json/json.h"

namespace handlers {
namespace {

using testing::AddISOFixture;
using testing::Reply;

// The messages appended to the open-flow log since `before` entries.
std::vector<std::string> MessagesSince(size_t before) {
  std::vector<std::string> out;
  const std::vector<openFlowLogEntry> all = openFlowLogSnapshot();
  // A `before` at or past the end gives an empty result.
  for (size_t i = before; i < all.size(); ++i) out.push_back(all[i].Message);
  return out;
}

class HandleOpenTest : public AddISOFixture {};

TEST_F(HandleOpenTest, WithoutAPathLogsThreeLinesAndRefuses) {
  AddBasicRepo();
  const size_t before = openFlowLogSnapshot().size();
  // With neither a file nor a path given, the log shows the entry, the CreateISOs start and the
  // rejection, and nothing after.
  Reply reply = Get("/open");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.raw, R"({"error":"path required"})");
  const std::vector<std::string> lines = MessagesSince(before);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "entry method=GET path=/open raw_query=\"\" remote=127.0.0.1");
  EXPECT_EQ(lines[1], "CreateISOs start full_path=\"/open\" url=\"/open\"");
  EXPECT_EQ(lines[2], "reject missing input path");
}

TEST_F(HandleOpenTest, AddsInPlaceAndLogsEveryStep) {
  models::Repository basic = AddBasicRepo();
  // The basic repository's root is the home root: a file below it is
  // recorded in place.
  HomeFile("bob/setup disc.iso", "setup");
  const size_t before = openFlowLogSnapshot().size();
  // The raw query is logged still percent-encoded, while the parsed path carries the decoded
  // space.
  Reply reply = Post("/open?file=bob/setup%20disc.iso", "");
  ASSERT_EQ(reply.status, 201) << reply.raw;
  EXPECT_EQ(reply.body["copied"], false);
  EXPECT_EQ(reply.body["path"], "bob/setup disc.iso");
  const uint64_t id = reply.body["id"].get<uint64_t>();

  const std::vector<std::string> lines = MessagesSince(before);
  const std::string abs = home() + "/bob/setup disc.iso";
  const std::vector<std::string> want = {
      "entry method=POST path=/open raw_query=\"file=bob/setup%20disc.iso\" remote=127.0.0.1",
      "CreateISOs start full_path=\"/open\" url=\"/open?file=bob/setup%20disc.iso\"",
      "parsed input path=\"bob/setup disc.iso\"",
      "basic repo resolved id=" + std::to_string(basic.ID) + " name=\"基础仓库\"",
      "source resolved rel=\"bob/setup disc.iso\" abs=\"" + abs + "\"",
      "success repo_id=" + std::to_string(basic.ID) + " iso_id=" + std::to_string(id) +
          " rel=\"bob/setup disc.iso\" copied=false",
  };
  EXPECT_EQ(lines, want);

  // The same file again: the conflict is logged and answered in Chinese.
  const size_t before_again = openFlowLogSnapshot().size();
  // The second add goes through the /api route with `path` instead of `file` and is still answered
  // as a conflict naming the first record's id.
  Reply again = Get("/api/open?path=bob/setup%20disc.iso");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.raw, R"({"error":"ISO文件已存在","id":)" + std::to_string(id) + "}");
  const std::vector<std::string> again_lines = MessagesSince(before_again);
  ASSERT_FALSE(again_lines.empty());
  EXPECT_EQ(again_lines.back(),
            "conflict existing iso id=" + std::to_string(id) + " rel=\"bob/setup disc.iso\"");
}

TEST_F(HandleOpenTest, AddISOIsNeverInTheOpenFlow) {
  AddBasicRepo();
  const size_t before = openFlowLogSnapshot().size();
  // /addiso refuses the empty body with 400 but writes nothing to the open-flow log.
  EXPECT_EQ(Post("/addiso", "").status, 400);
  EXPECT_TRUE(MessagesSince(before).empty());
}

class FilesHandlerTest : public AddISOFixture {};

TEST_F(FilesHandlerTest, ListsFoldersAndLowerCaseISOFilesInNameOrder) {
  HomeFile("alice/b.iso", "12345");
  HomeFile("alice/A.iso", "1");
  // The extension is compared exactly, so DISC.ISO and notes.txt are left out.
  HomeFile("alice/DISC.ISO", "upper case is not listed");
  HomeFile("alice/notes.txt", "text");
  std::filesystem::create_directories(home() + "/alice/x.iso");
  std::filesystem::create_directories(home() + "/alice/Zeta");
  // link-to-folder is left out: lstat sees a link, not a folder, and its name lacks the .iso
  // extension.
  std::filesystem::create_symlink(home() + "/alice/Zeta", home() + "/alice/link-to-folder");
  std::filesystem::create_symlink(home() + "/alice/b.iso", home() + "/alice/link.iso");
  // A FIFO named *.iso is listed as a file of size 0, since only the folder test and the extension
  // decide.
  ASSERT_EQ(mkfifo((home() + "/alice/pipe.iso").c_str(), 0644), 0);

  Reply reply = Get("/files?dir=alice");
  ASSERT_EQ(reply.status, 200) << reply.raw;
  // A link is listed with its own size: the length of the path it holds.
  const std::string link_size = std::to_string((home() + "/alice/b.iso").size());
  // Byte order puts upper-case names first, so A.iso and Zeta come before b.iso.
  EXPECT_EQ(reply.raw, R"([{"name":"A.iso","size":1,"isDir":false},)"
                       R"({"name":"Zeta","size":0,"isDir":true},)"
                       R"({"name":"b.iso","size":5,"isDir":false},)"
                       R"({"name":"link.iso","size":)" +
                           link_size +
                           R"(,"isDir":false},)"
                           R"({"name":"pipe.iso","size":0,"isDir":false},)"
                           R"({"name":"x.iso","size":0,"isDir":true}])");
}

TEST_F(FilesHandlerTest, TopLevelEmptyFolderAndRefusals) {
  std::filesystem::create_directories(home() + "/bob");
  std::filesystem::create_directories(home() + "/alice/empty");
  EXPECT_EQ(Get("/files").raw,
            R"([{"name":"alice","size":0,"isDir":true},{"name":"bob","size":0,"isDir":true}])");
  // A leading slash is still taken below the home root; an empty folder answers null, not [].
  Reply empty = Get("/files?dir=/alice/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.raw, "null");

  std::filesystem::create_symlink(home() + "/..", home() + "/bob/up");
  // The first two leave the root lexically; bob/up leaves it only once its link to the parent of
  // home is resolved.
  for (const char* dir : {"..", "alice/../../var", "bob/up"}) {
    Reply reply = Get(std::string("/files?dir=") + dir);
    EXPECT_EQ(reply.status, 400) << dir;
    EXPECT_TRUE(reply.body["error"].is_string()) << dir;
  }
  // A folder that does not exist answers 500 with the unreadable-folder text, not 404.
  Reply missing = Get("/files?dir=nobody");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.raw, R"({"error":"无法读取目录"})");
}

// A folder whose reply is many pieces long (streamed in chunks) answers the
// bytes json::ToJsonList writes for the same entries, to clients asking at
// once in bounded rounds, more of them than the heavy work has turns.
TEST_F(FilesHandlerTest, LargeFolderAnswersTheSameBytesToClientsAtOnce) {
  // Of every ten entries one is a folder, one an unlisted .txt file and eight are ISO files: 800
  // folders and 6400 ISO files in the reply.
  constexpr int kEntries = 8000;
  std::map<std::string, FileInfo> entries;
  for (int i = 0; i < kEntries; ++i) {
    // Numbers from 10000 keep every name five digits long, so the map's byte order matches the
    // handler's sort and every d name precedes every f name.
    const std::string n = std::to_string(10000 + i);
    if (i % 10 == 0) {
      std::filesystem::create_directories(home() + "/big/d" + n);
      entries["d" + n] = FileInfo{"d" + n, 0, true};
    } else if (i % 10 == 1) {
      HomeFile("big/n" + n + ".txt", "not listed");
    } else {
      HomeFile("big/f" + n + ".iso", std::string(i % 7, 'x'));
      entries["f" + n + ".iso"] = FileInfo{"f" + n + ".iso", i % 7, false};
    }
  }
  std::vector<FileInfo> listed;
  for (auto& [name, info] : entries) listed.push_back(info);
  const std::string want = json::Serialize(json::ToJsonList(listed, /*null_when_empty=*/true));
  // More than three times the 64 KiB piece size of FolderListing, so the reply spans several
  // pieces.
  ASSERT_GT(want.size(), 3u * 64 * 1024);  // several pieces

  constexpr int kClients = 12;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // c is copied into each thread; round and want are shared by reference, which holds because
      // all threads are joined before round changes.
      clients.emplace_back([&, c] {
        Reply reply = Get("/files?dir=big");
        EXPECT_EQ(reply.status, 200) << "round " << round << " client " << c;
        // Compared with == so that a failure prints the two sizes rather than the whole text.
        EXPECT_TRUE(reply.raw == want) << "round " << round << " client " << c << ": "
                                       << reply.raw.size() << " bytes of " << want.size();
      });
    }
    for (std::thread& t : clients) t.join();
  }
}

}  // namespace
}  // namespace handlers
