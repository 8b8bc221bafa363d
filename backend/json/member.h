// The member list of a record decoded from JSON (see json/decode.h): kept
// apart so that a record type can list its members without the decoder.
#pragma once

#include <string_view>

namespace json {

// A member of a record: its JSON key, the data member it fills and, when not
// empty, how errors name the member's type instead of the name its C++ type
// gives ("array of rules" rather than "array of objects").
template <typename R, typename T>
struct MemberDesc {
  std::string_view name;
  T R::*field;
  std::string_view type_name = {};
};

template <typename R, typename T>
constexpr MemberDesc<R, T> Member(std::string_view name, T R::*field,
                                  std::string_view type_name = {}) {
  return {name, field, type_name};
}

}  // namespace json
