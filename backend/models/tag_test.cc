/*
 * Checks ExtractTagsFromFileName against a table of base names and their exact expected tag
 * strings. The cases cover special-word pairs in any case, dropped digit and iso tokens, empty
 * input, non-ASCII bytes and runs of separators. Each failure prints the name that caused it.
 */
#include "models/tag.h"

#include <gtest/gtest.h>

namespace models {
namespace {

TEST(ExtractTagsFromFileNameTest, Table) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"CentOS-7-x86_64-DVD-2009.iso", "CentOS,CentOS-7,x86_64,DVD"},
      {"ubuntu-22.04-desktop-amd64.iso", "ubuntu,ubuntu-22,desktop,amd64"},
      {"Ubuntu_20.04.iso", "Ubuntu_20"},
      {"win10.iso", "win10"},
      {"ubuntu ubuntu.iso", "ubuntu,ubuntu"},
      {"", ""},
      {"2009.iso", ""},
      {".iso", ""},
      {"ISO.Iso.iso", ""},
      {"centos", "centos"},
      {"centos-7_9.iso", "centos,7_9"},
      {"\xe7\xb3\xbb\xe7\xbb\x9f-ubuntu-20.iso", "ubuntu,ubuntu-20"},  // 系统-ubuntu-20.iso
      {"CENTOS 007 (final).ISO", "CENTOS,CENTOS-007,final"},
      {"a..b--c", "a,b,c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractTagsFromFileName(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace models
