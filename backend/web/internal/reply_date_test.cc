#include "web/internal/reply_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "web/internal/http_date.h"

namespace web::internal {
namespace {

// Threads asking for the date at once all read the current second's text,
// and it is formatted at most once for each second the run spans.
TEST(ReplyDateTest, EveryThreadReadsTheSecondFormattedOnce) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 200000;
  const size_t formats_before = ReplyDateFormats();
  const std::time_t first = std::time(nullptr);
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kCalls; ++i) {
        const std::time_t before = std::time(nullptr);
        const std::string date(CurrentReplyDate().view());
        const std::time_t after = std::time(nullptr);
        const std::optional<int64_t> read = ParseHTTPDate(date);
        if (!read || *read < before || *read > after) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::time_t last = std::time(nullptr);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_LE(ReplyDateFormats() - formats_before, static_cast<size_t>(last - first + 1));
}

}  // namespace
}  // namespace web::internal
