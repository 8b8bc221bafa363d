/*
 * Checks normalizeBindingInput in both directions. One table covers lower-casing, trimming and the
 * noop and v1 defaults. The other covers names or versions that must be refused with kInvalid and
 * the matching message.
 */
#include "catalogue/rulebook_binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/testing/status_matchers.h"

namespace catalogue {
namespace {

using base::ErrorKind;
using base::testing::IsOk;
using base::testing::StatusIs;

TEST(NormalizeBindingInputTest, LowerCasesTrimsAndFillsInTheDefaults) {
  const struct {
    std::string name, version, want_name, want_version;
  } cases[] = {
      {"  Test-BOOK ", " V2 ", "test-book", "v2"},
      {"", "", "noop", "v1"},
      {"lib", "", "lib", "v1"},
  };
  for (const auto& c : cases) {
    // The trace names the failing case, since one test runs the whole table.
    SCOPED_TRACE(c.name + "/" + c.version);
    base::StatusOr<BindingInput> got = normalizeBindingInput(c.name, c.version);
    ASSERT_THAT(got.status(), IsOk());
    EXPECT_EQ(got->name, c.want_name);
    EXPECT_EQ(got->version, c.want_version);
  }
}

TEST(NormalizeBindingInputTest, RefusesNamesAndVersionsOutsideTheirPatterns) {
  const struct {
    std::string name, version, error;
  } cases[] = {
      {"../etc", "v1", "invalid rulebook_name"},
      {"a/b", "v1", "invalid rulebook_name"},
      {"lib", "2", "invalid rulebook_version"},
      {"lib", "v1/..", "invalid rulebook_version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + c.version);
    const base::Status st = normalizeBindingInput(c.name, c.version).status();
    EXPECT_THAT(st, StatusIs(ErrorKind::kInvalid));
    // The message is compared too, so a name fault is told apart from a version fault; for example
    // "lib" with "2" fails on the version.
    EXPECT_EQ(st.message(), c.error);
  }
}

}  // namespace
}  // namespace catalogue
