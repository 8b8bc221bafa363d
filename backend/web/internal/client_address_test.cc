#include "web/internal/client_address.h"

#include <gtest/gtest.h>

#include <string>

namespace web {
namespace {

TEST(ClientAddressTest, Table) {
  const struct {
    const char* xff;
    const char* real_ip;
    const char* peer;
    const char* want;
  } cases[] = {
      {"", "", "10.0.0.9", "10.0.0.9"},
      {"1.2.3.4", "", "10.0.0.9", "1.2.3.4"},
      {"1.2.3.4, 5.6.7.8", "", "10.0.0.9", "1.2.3.4"},
      {" 1.2.3.4 ,5.6.7.8 ", "", "10.0.0.9", "1.2.3.4"},
      {"2001:db8::1, 1.2.3.4", "", "10.0.0.9", "2001:db8::1"},
      {"::ffff:1.2.3.4", "", "10.0.0.9", "::ffff:1.2.3.4"},
      // One entry that is not an address spoils the whole header.
      {"1.2.3.4, unknown", "", "10.0.0.9", "10.0.0.9"},
      {"1.2.3.4,", "", "10.0.0.9", "10.0.0.9"},
      {"1.2.3.4, unknown", "7.7.7.7", "10.0.0.9", "7.7.7.7"},
      {"", "7.7.7.7", "10.0.0.9", "7.7.7.7"},
      {"", " 7.7.7.7 ", "10.0.0.9", "7.7.7.7"},
      {"", "not-an-ip", "10.0.0.9", "10.0.0.9"},
      {"", "1.2.3.4:80", "10.0.0.9", "10.0.0.9"},
      {"", "[::1]", "10.0.0.9", "10.0.0.9"},
      {"", "fe80::1%eth0", "10.0.0.9", "10.0.0.9"},
      {"01.2.3.4", "", "10.0.0.9", "10.0.0.9"},
      {"1.2.3", "", "10.0.0.9", "10.0.0.9"},
      {"256.1.1.1", "", "10.0.0.9", "10.0.0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("xff=") + c.xff + " real=" + c.real_ip);
    EXPECT_EQ(ClientAddress(c.xff, c.real_ip, c.peer), c.want);
  }
}

// A NUL byte ends the text that the system's address parser reads: what
// follows it must not ride along in an address taken as valid.
TEST(ClientAddressTest, TextAfterANulByteIsNoAddress) {
  using std::string_literals::operator""s;
  for (const std::string& text : {"1.2.3.4\0"s, "1.2.3.4\0\n2099/01/01 FORGED"s, "::1\0x"s}) {
    EXPECT_FALSE(IsIPAddress(text));
    EXPECT_EQ(ClientAddress(text, "", "10.0.0.9"), "10.0.0.9");
    EXPECT_EQ(ClientAddress("", text, "10.0.0.9"), "10.0.0.9");
  }
  EXPECT_TRUE(IsIPAddress("1.2.3.4"));
}

}  // namespace
}  // namespace web
