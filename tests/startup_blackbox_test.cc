// The service's start-up, command line and fallback answers, seen from outside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/service.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;

TEST(StartupBlackboxTest, UnknownPathsAndMethodsGetTheFallback) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  auto client = svc.Client();

  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/nothing"},
               {"PATCH", "/repos"},
               {"GET", "/api/isos"},
               {"POST", "/api/addiso"},
               {"GET", "/nothing?x=1"}};
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client->send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, 404) << c.method << " " << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->body, R"({"error":"not found"})");
  }
  EXPECT_TRUE(svc.WaitForOutput("NoRoute matched: method=GET path=/nothing remote=127.0.0.1",
                                std::chrono::seconds(5)))
      << svc.Stderr();
  EXPECT_TRUE(svc.WaitForOutput("NoRoute matched: method=GET path=/nothing?x=1 remote=127.0.0.1",
                                std::chrono::seconds(5)));
}

TEST(StartupBlackboxTest, CommandLineExitStatuses) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
  } cases[] = {
      {{"-h"}, 0, "Path to the SQLite database file"},
      {{"-help"}, 0, "-db string"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-db"}, 2, "flag needs an argument: -db"},
      {{"-db="}, 2, "Usage of"},
      {{"-db", tmp.path() + "/missing/dir/x.db"}, 1, ""},
  };
  for (const auto& c : cases) {
    ServiceProcess svc(tmp.path());
    svc.Start({.args = c.args, .env = {}, .wait_until_listening = false});
    EXPECT_EQ(svc.Wait(), c.status) << c.args[0];
    EXPECT_NE(svc.Stderr().find(c.stderr_has), std::string::npos) << c.args[0] << svc.Stderr();
  }
}

TEST(StartupBlackboxTest, SecondInstanceOnTakenPortFails) {
  TempDir tmp;
  ServiceProcess first(tmp.path());
  first.Start({.args = {"-db", first.DBPath()}, .env = {}});
  ASSERT_TRUE(first.Running());

  TempDir tmp2;
  ServiceProcess second(tmp2.path());
  second.Start({.args = {"-db", second.DBPath()},
                .env = {{"DISCSHELF_LISTEN_ADDR", "127.0.0.1:" + std::to_string(first.port())}},
                .wait_until_listening = false});
  EXPECT_EQ(second.Wait(), 1) << second.Stderr();
  EXPECT_TRUE(first.Running());
}

}  // namespace
