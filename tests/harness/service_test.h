// Black-box test fixture: one run of the service (service.h) on a fresh
// platform root for each test, started before the test's body.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "harness/service.h"

namespace testing_harness {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<ServiceProcess>(dir_.path());
    service_->Start({});
    ASSERT_TRUE(service_->Running()) << service_->Stderr();
  }

  int port() const { return service_->port(); }

  TempDir dir_;
  std::unique_ptr<ServiceProcess> service_;
};

}  // namespace testing_harness
