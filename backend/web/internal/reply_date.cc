#include "web/internal/reply_date.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "base/thread_annotations.h"
#include "web/internal/http_date.h"

namespace web::internal {
namespace {

// The text is kept as atomic words under a sequence count (odd while it is
// rewritten): a reader copies the words and keeps the copy when the count
// was even and the same before and after. Once a second one thread
// rewrites them; every other reply only reads. The cache only moves forward:
// a thread that read the clock before another wrote a later second takes
// that later text, which is still the time of its reply, rather than
// writing its own second back.
constexpr size_t kWords = (DateText::kLength + 7) / 8;

class DateCache {
 public:
  DateText Now() {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    while (true) {
      DateText out;
      if (Read(now, &out)) return out;
      Rewrite(now);
    }
  }

  size_t formats() const { return formats_.load(std::memory_order_relaxed); }

 private:
  // The text of second `now` or of a later one; false when the cache holds
  // an earlier second or is being rewritten.
  bool Read(int64_t now, DateText* out) const {
    const uint32_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1) != 0 || second_.load(std::memory_order_relaxed) < now) return false;
    std::array<uint64_t, kWords> words;
    for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != before) return false;
    std::memcpy(out->text.data(), words.data(), DateText::kLength);
    return true;
  }

  void Rewrite(int64_t now) DS_EXCLUDES(rewrite_mu_) {
    base::MutexLock lock(&rewrite_mu_);
    if (second_.load(std::memory_order_relaxed) >= now) return;  // another thread was first
    const std::string text = FormatHTTPDate(now);
    std::array<uint64_t, kWords> words{};
    std::memcpy(words.data(), text.data(), std::min(text.size(), DateText::kLength));
    const uint32_t s = sequence_.load(std::memory_order_relaxed);
    sequence_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    second_.store(now, std::memory_order_relaxed);
    sequence_.store(s + 2, std::memory_order_release);
    formats_.fetch_add(1, std::memory_order_relaxed);
  }

  // One rewriter at a time. It guards no member for the analysis: the
  // readers load the atomics below without it, under the sequence count.
  base::Mutex rewrite_mu_;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<int64_t> second_{-1};
  std::array<std::atomic<uint64_t>, kWords> words_{};
  std::atomic<size_t> formats_{0};
};

DateCache& Cache() {
  static DateCache* const cache = new DateCache;
  return *cache;
}

}  // namespace

DateText CurrentReplyDate() { return Cache().Now(); }

size_t ReplyDateFormats() { return Cache().formats(); }

}  // namespace web::internal
