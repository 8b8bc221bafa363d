// Test fixture: a platform root in a temporary directory (certificate and
// socket folders made, settings pointed at it, no gateway override) and one
// set of certificates made with openssl for the whole test suite.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform-api/testing/test_pki.h"
#include "settings/settings.h"

namespace platform_api::testing {

class GatewayPlatformTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/gateway-pki-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    pki_dir_ = new std::string(dir);
    pki_ = new TestPKI();
    ASSERT_EQ(MakeTestPKI(*pki_dir_, pki_), "");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (pki_dir_ != nullptr) std::filesystem::remove_all(*pki_dir_, ec);
    delete pki_dir_;
    delete pki_;
    pki_dir_ = nullptr;
    pki_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    char dir[] = "/tmp/gateway-root-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    std::filesystem::create_directories(root_ + "/kvbapp/run/certs");
    std::filesystem::create_directories(root_ + "/kvbapp/run/sys");
    settings::Settings s;
    s.platform_root = root_;
    settings::OverrideForTesting(s);
    unsetenv("KVBAPP_API_GATEWAY_ADDRESS");
  }
  void TearDown() override {
    unsetenv("KVBAPP_API_GATEWAY_ADDRESS");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static inline std::string* pki_dir_ = nullptr;
  static inline TestPKI* pki_ = nullptr;
  std::string root_;
};

}  // namespace platform_api::testing
