#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace base {
namespace {

using ::testing::MatchesRegex;

using ::base::testing::CaptureFd;
using ::base::testing::SplitLines;

std::string Prefix(const Time& t) {
  const CivilTime c = ToCivil(t);
  return StrFormat("%04lld/%02d/%02d %02d:%02d:%02d ", static_cast<long long>(c.year), c.month,
                   c.day, c.hour, c.minute, c.second);
}

TEST(LogTest, PrefixesLocalTimeAndEndsLines) {
  struct Case {
    std::string in;
    std::string body;
  };
  const Case cases[] = {
      {"GetRepoISOs: success id=1", "GetRepoISOs: success id=1\n"},
      {"already ended\n", "already ended\n"},
      {"", "\n"},
      {"two\nlines", "two\\nlines\n"},
  };
  for (const auto& c : cases) {
    const Time before = Time::Now();
    const std::string out = CaptureFd(STDERR_FILENO, [&] { Log(c.in); });
    const Time after = Time::Now();
    ASSERT_THAT(out, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
    const std::string prefix = out.substr(0, 20);
    EXPECT_TRUE(prefix == Prefix(before) || prefix == Prefix(after)) << prefix;
    EXPECT_EQ(out.substr(20), c.body);
  }
}

// A request's text cannot forge a second line or send terminal controls,
// whichever of the writers writes it; a line without controls is written as
// given.
TEST(LogTest, EveryWriterWritesOneLineWithControlsEscaped) {
  constexpr char kForging[] =
      "Download requested, dbSubPath=x\n2099/01/01 00:00:00 FORGED.iso \x1b[2J\r\a\x7f\xc2\x9b";
  constexpr char kEscaped[] =
      "Download requested, dbSubPath=x\\n2099/01/01 00:00:00 FORGED.iso "
      "\\x1b[2J\\r\\a\\x7f\\u009b\n";
  constexpr char kPlain[] = "[MOUNT] 成功: /home/a b.iso -> /home/a b\n";
  EXPECT_EQ(CaptureFd(STDERR_FILENO, [&] { Log(kForging); }).substr(20), kEscaped);
  EXPECT_EQ(CaptureFd(STDERR_FILENO, [&] { Log(kForging); }).substr(20), kEscaped);
  EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { PrintStdout(kForging); }), kEscaped);
  EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { PrintStdout(kPlain); }), kPlain);
  EXPECT_EQ(CaptureFd(STDERR_FILENO, [] { Log("plain id=1 name=\"中文\""); }).substr(20),
            "plain id=1 name=\"中文\"\n");
}

TEST(LogTest, StdoutLinesHaveNoPrefix) {
  // An access line: it carries its own time, so it gets none in front.
  constexpr char kAccessLine[] =
      "[HTTP] 2024/05/01 - 10:20:30 | 200 |       1.234ms |       127.0.0.1 | GET      \"/repos\"";
  EXPECT_EQ(CaptureFd(STDOUT_FILENO, [&] { PrintStdout(kAccessLine); }),
            std::string(kAccessLine) + "\n");
  EXPECT_EQ(CaptureFd(STDOUT_FILENO, [] { PrintStdout("done\n"); }), "done\n");
  EXPECT_EQ(CaptureFd(STDOUT_FILENO, [] { PrintStdout(""); }), "\n");
}

TEST(LogTest, LinesOfThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  const std::string out = CaptureFd(STDERR_FILENO, [] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i] {
        const std::string filler(1000, static_cast<char>('a' + i));
        for (int n = 0; n < kLinesEach; ++n)
          Log(StrFormat("worker=%d n=%d %s", i, n, filler.c_str()));
      });
    }
    for (auto& t : threads) t.join();
  });
  const std::vector<std::string> lines = SplitLines(out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::set<std::string> seen;
  for (const std::string& line : lines) {
    ASSERT_GT(line.size(), 20u);
    const std::string body = line.substr(20);
    int worker = -1, n = -1;
    ASSERT_EQ(sscanf(body.c_str(), "worker=%d n=%d", &worker, &n), 2) << body;
    EXPECT_EQ(body, StrFormat("worker=%d n=%d %s", worker, n,
                              std::string(1000, static_cast<char>('a' + worker)).c_str()));
    seen.insert(body.substr(0, body.find(' ', body.find(' ') + 1)));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesEach));
}

TEST(LogTest, LongLinesArriveWhole) {
  const std::string big(1 << 20, 'x');
  const std::string out = CaptureFd(STDOUT_FILENO, [&] { PrintStdout(big); });
  EXPECT_EQ(out, big + "\n");
}

// A captured request's lines go out when the batch is written, in order,
// with their time prefix of when they were logged; outside a capture lines
// are written at once.
TEST(LogCaptureTest, CollectsLinesUntilTheBatchIsWritten) {
  LogBatch batch;
  std::string out;
  const std::string err = CaptureFd(STDERR_FILENO, [&] {
    out = CaptureFd(STDOUT_FILENO, [&] {
      {
        LogCapture capture(&batch);
        Log("first");
        PrintStdout("access");
        {
          LogBatch inner;
          LogCapture nested(&inner);
          Log("inner");  // the innermost capture collects
          inner.Write();
        }
        Log("second");
        PrintStderr("raw text\n");
      }
      Log("outside");
      batch.Write();
      EXPECT_TRUE(batch.empty());
    });
  });
  const std::vector<std::string> lines = SplitLines(err);
  ASSERT_EQ(lines.size(), 5u) << err;
  EXPECT_EQ(lines[0].substr(20), "inner");
  EXPECT_EQ(lines[1].substr(20), "outside");
  EXPECT_EQ(lines[2].substr(20), "first");
  EXPECT_EQ(lines[3].substr(20), "second");
  EXPECT_EQ(lines[4], "raw text");
  EXPECT_EQ(out, "access\n");
}

// When standard output and standard error are one file, a batch keeps the
// order of its lines across both.
TEST(LogCaptureTest, OneFileGetsTheLinesOfBothStreamsInOrder) {
  char path[] = "/tmp/log_capture_XXXXXX";
  const UniqueFd file(::mkstemp(path));
  ASSERT_TRUE(file.valid());
  const UniqueFd saved_out(::dup(STDOUT_FILENO));
  const UniqueFd saved_err(::dup(STDERR_FILENO));
  ::dup2(file.get(), STDOUT_FILENO);
  ::dup2(file.get(), STDERR_FILENO);
  NoteStdStreamsRedirected();
  LogBatch batch;
  {
    LogCapture capture(&batch);
    Log("one");
    PrintStdout("two");
    Log("three");
  }
  batch.Write();
  ::dup2(saved_out.get(), STDOUT_FILENO);
  ::dup2(saved_err.get(), STDERR_FILENO);
  NoteStdStreamsRedirected();
  std::string text(4096, '\0');
  text.resize(
      static_cast<size_t>(std::max<ssize_t>(0, ::pread(file.get(), text.data(), text.size(), 0))));
  ::unlink(path);
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0].substr(20), "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2].substr(20), "three");
}

// Temporary files standing in for where standard output and standard error
// go; the two descriptors are restored when it goes.
class StreamFiles {
 public:
  StreamFiles() : saved_out_(::dup(STDOUT_FILENO)), saved_err_(::dup(STDERR_FILENO)) {
    for (File& f : files_) {
      f.fd.reset(::mkstemp(f.path));
      EXPECT_TRUE(f.fd.valid());
    }
  }
  ~StreamFiles() {
    ::dup2(saved_out_.get(), STDOUT_FILENO);
    ::dup2(saved_err_.get(), STDERR_FILENO);
    NoteStdStreamsRedirected();
    for (File& f : files_) ::unlink(f.path);
  }
  int fd(int i) const { return files_[i].fd.get(); }
  // What file i holds, from its start.
  std::string Text(int i) const {
    std::string text(4096, '\0');
    const ssize_t n = ::pread(files_[i].fd.get(), text.data(), text.size(), 0);
    text.resize(static_cast<size_t>(std::max<ssize_t>(0, n)));
    return text;
  }

 private:
  struct File {
    char path[32] = "/tmp/log_streams_XXXXXX";
    UniqueFd fd;
  };
  UniqueFd saved_out_;
  UniqueFd saved_err_;
  File files_[3];
};

// The two lines of a batch with one line per stream, written now: "out" on
// standard output first, then "err", so that one file taken for two (whose
// standard error is written first) would show them the other way round.
void WriteBothStreams() {
  LogBatch batch;
  {
    LogCapture capture(&batch);
    PrintStdout("out");
    Log("err");
  }
  batch.Write();
}

// Whether the streams are one file is looked at once, not for every batch;
// a redirect the process announces is seen by the next batch, in both
// directions: two files becoming one and one file becoming two again.
TEST(LogCaptureTest, ABatchFollowsTheStreamsAcrossRedirects) {
  StreamFiles files;
  struct Step {
    int out_file;
    int err_file;
  };
  const Step steps[] = {{0, 1}, {2, 2}, {0, 1}, {2, 2}};
  for (const Step& step : steps) {
    ::dup2(files.fd(step.out_file), STDOUT_FILENO);
    ::dup2(files.fd(step.err_file), STDERR_FILENO);
    NoteStdStreamsRedirected();
    WriteBothStreams();
    WriteBothStreams();  // answered without looking again
  }
  // Two files: each stream's lines in its own file, twice per two-file step.
  EXPECT_THAT(SplitLines(files.Text(0)), ::testing::ElementsAre("out", "out", "out", "out"));
  const std::vector<std::string> err = SplitLines(files.Text(1));
  ASSERT_EQ(err.size(), 4u);
  for (const std::string& line : err) EXPECT_EQ(line.substr(20), "err");
  // One file: both streams' lines in their order.
  const std::vector<std::string> one = SplitLines(files.Text(2));
  ASSERT_EQ(one.size(), 8u);
  for (size_t i = 0; i < one.size(); i += 2) {
    EXPECT_EQ(one[i], "out");
    EXPECT_EQ(one[i + 1].substr(20), "err");
  }
}

// A child process looks at the streams again before its first batch: it may
// have pointed them elsewhere after the fork without telling (as a death test
// does), and the parent's answer is then not its own.
TEST(LogCaptureTest, AForkedChildLooksAtItsOwnStreams) {
  StreamFiles files;
  ::dup2(files.fd(0), STDOUT_FILENO);
  ::dup2(files.fd(1), STDERR_FILENO);
  NoteStdStreamsRedirected();
  WriteBothStreams();  // the parent knows them as two files
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(files.fd(2), STDOUT_FILENO);
    ::dup2(files.fd(2), STDERR_FILENO);
    WriteBothStreams();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> one = SplitLines(files.Text(2));
  ASSERT_EQ(one.size(), 2u) << files.Text(2);
  EXPECT_EQ(one[0], "out");
  EXPECT_EQ(one[1].substr(20), "err");
  EXPECT_THAT(SplitLines(files.Text(0)), ::testing::ElementsAre("out"));
}

TEST(LogDeathTest, FatalWritesTheCapturedLinesFirst) {
  EXPECT_EXIT(
      {
        LogBatch batch;
        LogCapture capture(&batch);
        Log("collected before");
        Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "collected before\n.*the end");
}

TEST(LogDeathTest, FatalLogsAndExitsWithOne) {
  EXPECT_EXIT(Fatal("打开数据库失败: disk I/O error"), ::testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} 打开数据库失败: disk I/O error");
}

TEST(StrFormatTest, FormatsShortAndLongTexts) {
  EXPECT_EQ(StrFormat("id=%s n=%d ok=%s", "7", 42, "true"), "id=7 n=42 ok=true");
  EXPECT_EQ(StrFormat("%s", ""), "");
  EXPECT_EQ(StrFormat("%06d", 42), "000042");
  const std::string long_text(5000, 'q');
  EXPECT_EQ(StrFormat("<%s>", long_text.c_str()), "<" + long_text + ">");
}

}  // namespace
}  // namespace base
