#include "handlers/content_disposition.h"

#include <gtest/gtest.h>

#include <string>

namespace handlers {
namespace {

struct NameCase {
  std::string name;
  std::string want;
};

TEST(BuildAttachmentContentDispositionTest, EncodesNames) {
  const NameCase cases[] = {
      {"plain.iso", "attachment; filename=\"plain.iso\""},
      {"with space.iso", "attachment; filename=\"with space.iso\""},
      {"a\"b\\c.iso", "attachment; filename=\"a\\\"b\\\\c.iso\""},
      {"", "attachment; filename=\"\""},
      {"中文.iso", "attachment; filename*=UTF-8''%E4%B8%AD%E6%96%87.iso"},
      // One non-ASCII byte switches the whole name to the encoded form; a
      // space is %20, reserved characters are encoded too.
      {"my 光盘 v1+2.iso", "attachment; filename*=UTF-8''my%20%E5%85%89%E7%9B%98%20v1%2B2.iso"},
      {"é\"~-_.x", "attachment; filename*=UTF-8''%C3%A9%22~-_.x"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(buildAttachmentContentDisposition(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace handlers
