#include "base/system_text.h"

#include <cstring>

#include "base/strings.h"

namespace base {

std::string SystemReason(const char* text) {
  std::string s = text != nullptr ? text : "unknown";
  const bool acronym = s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z';
  if (!s.empty() && !acronym) s[0] = ToLowerASCII(s[0]);
  return s;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be `buf`.
  return SystemReason(strerror_r(err, buf, sizeof(buf)));
}

}  // namespace base
