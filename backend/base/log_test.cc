#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/time.h"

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
      {"two\nlines", "two\nlines\n"},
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

// A request's text cannot forge a second line or send terminal controls.
TEST(LogTest, LogEscapedWritesOneLineWithControlsEscaped) {
  const std::string out = CaptureFd(STDERR_FILENO, [] {
    LogEscaped("Download requested, dbSubPath=x\n2099/01/01 00:00:00 FORGED.iso \x1b[2J\r");
  });
  EXPECT_EQ(out.substr(20),
            "Download requested, dbSubPath=x\\n2099/01/01 00:00:00 FORGED.iso \\x1b[2J\\r\n");
  EXPECT_EQ(CaptureFd(STDERR_FILENO, [] { LogEscaped("plain id=1 name=\"中文\""); }).substr(20),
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
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(file, STDOUT_FILENO);
  ::dup2(file, STDERR_FILENO);
  LogBatch batch;
  {
    LogCapture capture(&batch);
    Log("one");
    PrintStdout("two");
    Log("three");
  }
  batch.Write();
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  std::string text(4096, '\0');
  text.resize(
      static_cast<size_t>(std::max<ssize_t>(0, ::pread(file, text.data(), text.size(), 0))));
  ::close(file);
  ::unlink(path);
  const std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0].substr(20), "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2].substr(20), "three");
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
