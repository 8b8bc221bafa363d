// The service's start-up, command line and fallback answers, seen from outside.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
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

// The one line that refuses a listen address the service cannot read.
std::string ListenAddrRefusal(const std::string& value) {
  return "invalid value \"" + value +
         "\" for DISCSHELF_LISTEN_ADDR: accepted forms are host:port, :port or [v6]:port\n";
}

// A setting that cannot be read refuses the start (status 2, one line on
// standard error) instead of falling back to a default: "3001" must never
// become every interface.
TEST(StartupBlackboxTest, UnreadableSettingsRefuseTheStart) {
  TempDir tmp;
  struct Case {
    const char* variable;
    std::string value;
    std::string line;
  } cases[] = {
      {"DISCSHELF_LISTEN_ADDR", "3001", ListenAddrRefusal("3001")},
      {"DISCSHELF_LISTEN_ADDR", "localhost", ListenAddrRefusal("localhost")},
      {"DISCSHELF_LISTEN_ADDR", ":70000", ListenAddrRefusal(":70000")},
      {"DISCSHELF_LISTEN_ADDR", "::1:3000", ListenAddrRefusal("::1:3000")},
      {"DISCSHELF_LISTEN_ADDR", "[::1:3000", ListenAddrRefusal("[::1:3000")},
      {"DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS", "sure",
       "invalid value \"sure\" for DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS: accepted forms are 1, "
       "true, yes, on, 0, false, no or off (any case)\n"},
  };
  for (const auto& c : cases) {
    ServiceProcess svc(tmp.path());
    svc.Start({.args = {"-db", svc.DBPath()},
               .env = {{c.variable, c.value}},
               .wait_until_listening = false});
    EXPECT_EQ(svc.Wait(), 2) << c.variable << "=" << c.value;
    EXPECT_EQ(svc.Stderr(), c.line);
    EXPECT_EQ(svc.Stdout(), "");
    // Refused before anything was touched: no main database was made.
    EXPECT_FALSE(testing_harness::Exists(svc.DBPath())) << c.value;
  }
}

// scripts/run-local.sh refuses the same addresses before it installs or
// builds anything.
TEST(StartupBlackboxTest, RunLocalScriptRefusesAnUnreadableListenAddress) {
  TempDir tmp;
  const std::string err = tmp.path() + "/stderr";
  for (const std::string value : {"3001", "[::1]3000", "::1:3000", "host:65536"}) {
    // `timeout` bounds a script that would wrongly go on to build and serve.
    const std::string command =
        "SKIP_INSTALL=1 DISCSHELF_LISTEN_ADDR='" + value +
        "' timeout 300 bash " DISCSHELF_SOURCE_DIR "/scripts/run-local.sh >/dev/null 2>" + err;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << value;
    EXPECT_EQ(WEXITSTATUS(status), 2) << value;
    EXPECT_EQ(testing_harness::ReadFile(err), ListenAddrRefusal(value));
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

// SIGTERM ends a serving service by that signal, writing nothing more: the
// address-sanitized build takes the signal for a leak check first, which
// must leave the same end behind.
TEST(StartupBlackboxTest, TermEndsTheServiceByThatSignalSilently) {
  TempDir tmp;
  ServiceProcess svc(tmp.path());
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  ASSERT_TRUE(svc.Running()) << svc.Stderr();
  auto res = svc.Client()->Get("/repos");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(svc.WaitForOutput("/repos", std::chrono::seconds(5))) << svc.Stdout();
  const std::string out = svc.Stdout(), err = svc.Stderr();

  svc.Kill(SIGTERM);
  EXPECT_EQ(svc.Wait(), -SIGTERM);
  EXPECT_EQ(svc.Stdout(), out);
  EXPECT_EQ(svc.Stderr(), err);
}

}  // namespace
