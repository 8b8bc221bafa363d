// The one global environment of the rule book provider's tests.
#include "normalization/testing/rulebook_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "normalization/rulebook_provider.h"
#include "normalization/rulebook_search_path.h"
#include "normalization/rulebook_status.h"

namespace normalization::testing {
namespace {

RuleBookLoadStatus& StartUpStatus() {
  static RuleBookLoadStatus status;
  return status;
}

// Every test process loads the default engine from the shipped books first,
// as the service does at start, before any test points the lookup elsewhere.
class ShippedDefaultEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv(kRuleBookDirEnv, ShippedRulesDir().c_str(), 1);
    InitRuleBookProvider();
    StartUpStatus() = GetDefaultRuleBookLoadStatus();
    ::unsetenv(kRuleBookDirEnv);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ShippedDefaultEnvironment);

}  // namespace

const RuleBookLoadStatus& StatusAfterStartUp() { return StartUpStatus(); }

}  // namespace normalization::testing
