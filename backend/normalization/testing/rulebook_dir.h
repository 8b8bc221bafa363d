// Test helper of the rule book provider's tests: a rule book directory and a
// working directory of the test's own, the lookup pointed at them, the engine
// cache empty at the start and the end of each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_search_path.h"
#include "normalization/rulebook_status.h"

namespace normalization::testing {

// The rule book files shipped in the source tree.
inline std::filesystem::path ShippedRulesDir() { return DISCSHELF_SHIPPED_RULES_DIR; }

// The load status as the start-up load left it, before any test ran (the
// status itself is that of whichever load came last).
const RuleBookLoadStatus& StatusAfterStartUp();

// A valid book "b" "v9" of one rule.
inline constexpr const char* kBookB =
    R"({"name":"b","version":"v9","rules":[{"id":"r1","enabled":true,)"
    R"("match":{"file_name_contains":["foo"]},"action":{"target_dir":"T","rule_type":"t"}}]})";

// A temporary rule book directory named by DISCSHELF_RULEBOOK_DIR and a
// temporary working directory, so neither the build tree nor the caller's
// working directory holds books the test does not know of.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("rulebook_provider_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    rules_ = root_ / "rules";
    work_ = root_ / "work";
    std::filesystem::create_directories(rules_);
    std::filesystem::create_directories(work_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
    ::setenv(kRuleBookDirEnv, rules_.c_str(), 1);
    InvalidateRuleBookEngineCache();
  }
  void TearDown() override {
    ::unsetenv(kRuleBookDirEnv);
    InvalidateRuleBookEngineCache();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }

  static void WriteFile(const std::filesystem::path& p, const std::string& contents) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
  }

  std::filesystem::path root_, rules_, work_, old_cwd_;
};

}  // namespace normalization::testing
