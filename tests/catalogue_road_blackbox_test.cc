// The main road of the service through the running program: add a home file
// to the basic repository, let the background pipeline measure it, list it,
// download it, delete it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

std::string MD5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

TEST(CatalogueRoadBlackboxTest, AddMeasureListDownloadDelete) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  testing_harness::WriteFile(tmp.path() + "/outside.tmp", "");  // not in the home root
  testing_harness::WriteFile(svc.HomeRoot() + "/alice/Debian 12 <net>.iso", content);

  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  auto client = svc.Client();

  // The basic repository is id 1 and its root is the home root: recorded in place.
  auto added = client->Post("/api/repos/1/repoisos", R"({"path":"alice/Debian 12 <net>.iso"})",
                            "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 201) << added->body;
  nlohmann::json reply = nlohmann::json::parse(added->body);
  EXPECT_EQ(reply["message"], "repo iso added");

  // The same path again is a conflict naming the existing record.
  auto again = client->Post("/repos/1/repoisos", R"({"path":"alice/Debian 12 <net>.iso"})",
                            "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(nlohmann::json::parse(again->body)["error"], "repo iso already exists");

  // The pipeline runs in the background: poll the listing until it has measured the file.
  nlohmann::json record;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = client->Get("/repos/1/repoisos");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    nlohmann::json body = nlohmann::json::parse(list->body);
    nlohmann::json items = body.is_array() ? body : body["items"];
    ASSERT_TRUE(items.is_array()) << list->body;
    ASSERT_EQ(items.size(), 1u) << list->body;
    record = items[0];
    if (record["md5"] != "" && record["size_bytes"] != -1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(record["size_bytes"], content.size());
  EXPECT_EQ(record["md5"], MD5Hex(content));
  EXPECT_EQ(record["filename"], "Debian 12 <net>.iso");
  const uint64_t iso_id = record["id"];

  auto download = client->Get("/repos/1/repoisos/" + std::to_string(iso_id) + "/download");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, content);
  EXPECT_NE(download->get_header_value("Content-Disposition").find("attachment"),
            std::string::npos);

  auto part = client->Get("/repos/1/repoisos/" + std::to_string(iso_id) + "/download",
                          {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(10, 10));

  auto removed = client->Delete("/repos/1/repoisos/" + std::to_string(iso_id));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  auto list = client->Get("/repos/1/repoisos");
  ASSERT_TRUE(list);
  nlohmann::json body = nlohmann::json::parse(list->body);
  nlohmann::json items = body.is_array() ? body : body["items"];
  EXPECT_TRUE(items.is_null() || items.empty()) << list->body;
}

}  // namespace
