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
      // A "%" without two hexadecimal digits after it, and a tab, are read
      // as they are: the quoted form alone.
      {"100%.iso", "attachment; filename=\"100%.iso\""},
      {"50%off%g1.iso", "attachment; filename=\"50%off%g1.iso\""},
      {"tab\there.iso", "attachment; filename=\"tab\there.iso\""},
      // Escaped-looking and control bytes: the plain name with them replaced,
      // and the whole name in the extended form.
      {"per%cent.iso", "attachment; filename=\"per_cent.iso\"; filename*=UTF-8''per%25cent.iso"},
      {"%%41.iso", "attachment; filename=\"%_41.iso\"; filename*=UTF-8''%25%2541.iso"},
      {"a\x01"
       "b\x7f\\\".iso",
       "attachment; filename=\"a_b_\\\\\\\".iso\"; filename*=UTF-8''a%01b%7F%5C%22.iso"},
      {"line\r\nbreak.iso",
       "attachment; filename=\"line__break.iso\"; filename*=UTF-8''line%0D%0Abreak.iso"},
      // A non-ASCII name keeps the extended form alone, which encodes them.
      {"é%41\x01.iso", "attachment; filename*=UTF-8''%C3%A9%2541%01.iso"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(buildAttachmentContentDisposition(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace handlers
