#include "platform-api/enum_name.h"

namespace platform_api {

std::string EnumValueName(const google::protobuf::EnumDescriptor& type, int number) {
  // FindValueByNumber gives the first value declared with the number, as the
  // generated name functions do for aliases.
  if (const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number)) {
    return value->name();
  }
  return std::to_string(number);
}

}  // namespace platform_api
