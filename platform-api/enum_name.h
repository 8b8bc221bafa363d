// Names of enum numbers of the platform definitions, also of numbers that an
// enum does not define (an enum field keeps any number it was sent). The
// generated <Enum>_Name functions give an empty text for those; these give
// the number in decimal digits.
//
//   platform_api::EnumName(common::ROLE_ADMIN)            // "ROLE_ADMIN"
//   platform_api::EnumName(static_cast<common::Role>(7))  // "7"
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace platform_api {

// The name of the first value of `type` declared with `number`; for a number
// that no value has, the number in decimal digits ("-3", "500").
std::string EnumValueName(const google::protobuf::EnumDescriptor& type, int number);

// EnumValueName for a generated enum type.
template <typename E>
std::string EnumName(E value) {
  static_assert(google::protobuf::is_proto_enum<E>::value, "a generated enum type");
  return EnumValueName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace platform_api
