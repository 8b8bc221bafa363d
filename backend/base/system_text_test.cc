/*
 * Checks that SystemReason lower-cases the first letter unless the second letter is also a
 * capital, keeps an empty text empty, and maps null to "unknown". Also checks that ErrnoText and
 * the SIGKILL description come out in that form.
 */
#include "base/system_text.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

namespace base {
namespace {

TEST(SystemTextTest, ReasonsInTheServiceForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"Input/output error", "input/output error"},
      {"RPC struct is bad", "RPC struct is bad"},  // an acronym stays
      {"killed", "killed"},
      {"", ""},
      {nullptr, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemReason(c.in), c.want) << (c.in ? c.in : "null");
}

TEST(SystemTextTest, ErrnoAndSignalTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(SystemReason(sigdescr_np(SIGKILL)), "killed");
}

}  // namespace
}  // namespace base
