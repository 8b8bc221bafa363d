// Names of enum numbers, defined and undefined.
#include "platform-api/enum_name.h"

#include <gtest/gtest.h>

#include <climits>

#include "common/box.pb.h"
#include "common/security_context.pb.h"
#include "common/users.pb.h"
#include "localdevice/permission.pb.h"

namespace platform_api {
namespace {

namespace common = cloud::corvane::apis::common;
namespace localdevice = cloud::corvane::apis::localdevice;

TEST(EnumNameTest, DefinedNumbersByNameOthersInDecimal) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {EnumName(common::ROLE_NORMAL), "ROLE_NORMAL"},
      {EnumName(common::ROLE_ADMIN), "ROLE_ADMIN"},
      {EnumName(static_cast<common::Role>(7)), "7"},
      {EnumName(static_cast<common::Role>(-3)), "-3"},
      {EnumName(static_cast<common::Role>(INT_MAX)), "2147483647"},
      {EnumName(static_cast<common::Role>(INT_MIN)), "-2147483648"},
      // Numbers that are not consecutive: the gap between 2 and 1000 is undefined.
      {EnumName(common::ENDDEVICE_PHOTOLIBRARY), "ENDDEVICE_PHOTOLIBRARY"},
      {EnumName(static_cast<common::Permission>(500)), "500"},
      {EnumName(static_cast<common::Permission>(3)), "3"},
      // A nested enum, and the namesake of another package.
      {EnumName(common::ShutdownRequest_Action_SoftReboot), "SoftReboot"},
      {EnumName(static_cast<common::ShutdownRequest_Action>(99)), "99"},
      {EnumName(static_cast<localdevice::Permission>(12345)), "12345"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// For a defined number the name is the generated one; for every other number
// the generated function gives an empty text, which is what EnumName replaces.
TEST(EnumNameTest, AgreesWithTheGeneratedNameWhereThatHasOne) {
  const google::protobuf::EnumDescriptor* role = common::Role_descriptor();
  for (int i = 0; i < role->value_count(); ++i) {
    const int number = role->value(i)->number();
    EXPECT_EQ(EnumName(static_cast<common::Role>(number)),
              common::Role_Name(static_cast<common::Role>(number)));
  }
  EXPECT_EQ(common::Role_Name(static_cast<common::Role>(7)), "");
  EXPECT_EQ(EnumValueName(*common::Permission_descriptor(), 1001), "ENDDEVICE_CLIPBOARD");
  EXPECT_EQ(EnumValueName(*common::Permission_descriptor(), 1004), "1004");
}

// A decoded field holding an undefined number keeps it, and its name is the
// number.
TEST(EnumNameTest, UndefinedNumberOfADecodedField) {
  common::UserInfo sent;
  sent.set_role(static_cast<common::Role>(7));
  common::UserInfo got;
  ASSERT_TRUE(got.ParseFromString(sent.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(got.role()), 7);
  EXPECT_EQ(EnumName(got.role()), "7");
}

}  // namespace
}  // namespace platform_api
