// A global test environment that moves the test process into a mount
// namespace of its own before any test (and so before any thread) runs: the
// tmpfs mounts of the tests, and the service processes they start, live
// there, and the mounts vanish with the process.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "harness/kill_checks.h"

namespace testing_harness {

class PrivateMountNamespace : public ::testing::Environment {
 public:
  void SetUp() override { error = EnterPrivateMountNamespace(); }
  static inline std::string error;  // "" once entered
};
inline ::testing::Environment* const kPrivateMountNamespace =
    ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace);

}  // namespace testing_harness
