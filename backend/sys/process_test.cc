/*
 * Runs RunProcess against small shell scripts written into a fresh temporary directory, checking
 * argument passing, PATH lookup order, error texts and the child's descriptors. SetUp creates the
 * directory with mkdtemp and saves PATH; TearDown restores PATH and removes the directory, so
 * tests that overwrite PATH leave no trace for later ones. Scripts write what they saw into files
 * beside themselves, and Read returns such a file's text.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/status_matchers.h"
#include "base/unique_fd.h"

namespace sys {
namespace {

using base::testing::IsOk;

class RunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sys-process-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as empty, so TearDown then sets PATH to an empty string rather than
    // unsetting it.
    saved_path_ = path != nullptr ? path : "";
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // An executable script `name` in the test directory.
  void WriteScript(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    // The "#!/bin/sh" line lets the kernel run the file through the shell; owner_all grants read,
    // write and execute to the owner alone.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::string dir_;
  std::string saved_path_;
};

TEST_F(RunProcessTest, PassesEachArgumentUnchangedWithoutAShell) {
  // "$0.out" puts the output beside the script, and each argument is bracketed so empty ones and
  // ones holding blanks stay visible.
  WriteScript("record", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.out\"\n");
  // Each argument would be changed by a shell: a blank, a variable, a glob, a quote ending in a
  // command, and an empty string.
  ASSERT_THAT(RunProcess({dir_ + "/record", "a b", "$HOME", "*", "'q'; exit 3", ""}), IsOk());
  EXPECT_EQ(Read("record.out"), "[a b]\n[$HOME]\n[*]\n['q'; exit 3]\n[]\n");
}

TEST_F(RunProcessTest, FindsTheProgramThroughPathInOrder) {
  std::filesystem::create_directories(dir_ + "/first");
  std::filesystem::create_directories(dir_ + "/second");
  WriteScript("second/tool", "echo second > \"" + dir_ + "/which\"\n");
  WriteScript("first/tool", "echo first > \"" + dir_ + "/which\"\n");
  // Not executable: skipped as execvp skips it.
  std::filesystem::create_directories(dir_ + "/noexec");
  std::ofstream(dir_ + "/noexec/tool") << "#!/bin/sh\necho noexec > which\n";
  // The missing directory and the non-executable file come first, so finding the tool in "first"
  // shows both are skipped; removing it then shows the search goes on to "second".
  setenv("PATH",
         (dir_ + "/missing:" + dir_ + "/noexec:" + dir_ + "/first:" + dir_ + "/second").c_str(), 1);
  ASSERT_THAT(RunProcess({"tool"}), IsOk());
  EXPECT_EQ(Read("which"), "first\n");

  std::filesystem::remove(dir_ + "/first/tool");
  ASSERT_THAT(RunProcess({"tool"}), IsOk());
  EXPECT_EQ(Read("which"), "second\n");
}

TEST_F(RunProcessTest, ErrorTexts) {
  WriteScript("exit3", "exit 3\n");
  // kill -9 $$ sends SIGKILL to the script's own shell.
  WriteScript("killself", "kill -9 $$\n");
  setenv("PATH", dir_.c_str(), 1);

  base::Status st = RunProcess({"exit3"});
  EXPECT_EQ(st.kind(), base::ErrorKind::kInternal);
  EXPECT_EQ(st.message(), "exit status 3");

  st = RunProcess({"killself"});
  EXPECT_EQ(st.message(), "signal: killed");

  st = RunProcess({"no-such-program"});
  EXPECT_EQ(st.kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(st.message(), "exec: \"no-such-program\": executable file not found in $PATH");

  // A name with a slash skips the PATH lookup, so the missing file fails at spawn time with kind
  // kIO and the lowercased system reason.
  st = RunProcess({dir_ + "/absent"});
  EXPECT_EQ(st.kind(), base::ErrorKind::kIO);
  EXPECT_EQ(st.message(), "start \"" + dir_ + "/absent\": no such file or directory");

  EXPECT_EQ(RunProcess({}).message(), "empty argument vector");
}

TEST_F(RunProcessTest, ChildGetsNullStdinAndNoOtherDescriptor) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const std::string marker = dir_ + "/marker";
  std::ofstream(marker) << "x";
  // open sets no close-on-exec flag here, so only the spawn's closing of descriptors above stderr
  // keeps this one from the child.
  const base::UniqueFd fd(open(marker.c_str(), O_RDONLY));
  ASSERT_GE(fd.get(), 3);
  // When the descriptor is closed in the child the second readlink fails, leaving fds.leak empty;
  // its stderr is discarded and exit 0 keeps the run Ok.
  WriteScript("fds",
              "readlink /proc/self/fd/0 > \"$0.stdin\"\n"
              "readlink /proc/self/fd/" +
                  std::to_string(fd.get()) +
                  " > \"$0.leak\" 2>/dev/null\n"
                  "exit 0\n");
  // The service's own standard input is a pipe here; the child must not get it.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const base::UniqueFd pipe_read(pipe_fds[0]);
  const base::UniqueFd pipe_write(pipe_fds[1]);
  const base::UniqueFd saved_stdin(dup(STDIN_FILENO));
  ASSERT_TRUE(saved_stdin.valid());
  // The test's stdin is swapped for the pipe's read end, so a child that inherited stdin would
  // report a pipe instead of /dev/null.
  ASSERT_EQ(dup2(pipe_read.get(), STDIN_FILENO), STDIN_FILENO);
  const base::Status st = RunProcess({dir_ + "/fds"});
  // Restored before any assertion, so a failing check cannot leave the test process reading from
  // the pipe.
  dup2(saved_stdin.get(), STDIN_FILENO);
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_EQ(Read("fds.stdin"), "/dev/null\n");
  // Checks for the marker's name rather than for emptiness, and prints the file's text when it is
  // found.
  EXPECT_EQ(Read("fds.leak").find("marker"), std::string::npos) << Read("fds.leak");
}

}  // namespace
}  // namespace sys
