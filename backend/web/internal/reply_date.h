// The Date field every reply carries (an origin server with a clock sends one),
// the current second as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"). The
// text is formatted at most once a second for the whole process and read by
// every thread without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace web::internal {

struct DateText {
  static constexpr size_t kLength = 29;
  std::array<char, kLength> text{};
  std::string_view view() const { return {text.data(), text.size()}; }
};

// The date of the current second.
DateText CurrentReplyDate();

// How many times the date has been formatted since the process started (for
// tests of the once-a-second bound).
size_t ReplyDateFormats();

}  // namespace web::internal
