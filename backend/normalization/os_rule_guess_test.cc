/*
 * Tests GuessOSRuleByFileName against the shipped rule books, which a global test environment
 * loads once for the process by pointing the book directory variable at them only while the
 * provider initialises. A table-driven test checks the rule type and target folder for several
 * distribution image names, including padded and upper-case ones, and checks that an unknown or
 * empty name matches nothing. A second test checks that the reported keyword keeps the book's
 * spelling rather than the file name's.
 */
#include "normalization/os_rule_guess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_provider.h"
#include "normalization/rulebook_search_path.h"
#include "normalization/rulebook_spec.h"

namespace normalization {
namespace {

// The default engine is loaded once per process: from the shipped books here.
class ShippedBooks : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv(kRuleBookDirEnv, DISCSHELF_SHIPPED_RULES_DIR, 1);
    // The variable is unset right after, so only this initialisation sees the shipped directory.
    InitRuleBookProvider();
    ::unsetenv(kRuleBookDirEnv);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ShippedBooks);

TEST(GuessOSRuleByFileName, ShippedDefaultBook) {
  // Fails at once if the default engine is not the shipped default book, for example the noop
  // fallback, under which every case would simply find no match.
  ASSERT_EQ(DefaultOSRelocationRuleEngine()->name(), kDefaultOSRelocationBookName);
  const struct {
    const char* file_name;
    bool found;
    const char* type;
    const char* target;
  } cases[] = {
      {"ubuntu-24.04-desktop-amd64.iso", true, "ubuntu", "OS/Linux/Ubuntu"},
      {"  KALI-LINUX-2024.1-installer.ISO ", true, "kali", "OS/Linux/Kali"},
      {"debian-12.5.0-amd64-netinst.iso", true, "debian", "OS/Linux/Debian"},
      {"FreeBSD-14.0-RELEASE-amd64-disc1.iso", true, "freebsd", "OS/BSD/FreeBSD"},
      {"holiday-photos.iso", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    const std::optional<OSRuleMatch> match = GuessOSRuleByFileName(c.file_name);
    ASSERT_EQ(match.has_value(), c.found);
    if (!match) continue;
    EXPECT_EQ(match->TypeName, c.type);
    EXPECT_EQ(match->TargetDir, c.target);
    EXPECT_FALSE(match->Keyword.empty());
  }
}

TEST(GuessOSRuleByFileName, KeywordIsReportedAsWrittenInTheBook) {
  // Upper-case input must still report the keyword in the book's lower case.
  const std::optional<OSRuleMatch> match = GuessOSRuleByFileName("UBUNTU.iso");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->Keyword, "ubuntu");
}

}  // namespace
}  // namespace normalization
