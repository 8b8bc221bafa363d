// Template definitions of json.h; include json/json.h instead.
#pragma once

#include <type_traits>
#include <variant>

#include "base/format.h"
#include "base/record.h"
#include "json/json.h"

namespace json {

template <typename R>
Value ToJson(const R& record) {
  Value object = Value::object();
  auto& members = object.get_ref<Value::object_t&>();
  for (const base::FieldDesc<R>& field : R::Fields()) {
    if (field.json_key == nullptr) continue;  // a column of the service's own
    Value item = std::visit(
        [&record](auto member) -> Value {
          using T = std::remove_cvref_t<decltype(record.*member)>;
          const T& v = record.*member;
          if constexpr (std::is_same_v<T, std::optional<bool>>) {
            // A stored NULL of a nullable boolean column reads as false.
            return Value(v.value_or(false));
          } else if constexpr (std::is_same_v<T, base::Time>) {
            return Value(base::FormatRFC3339(v));
          } else {
            return Value(v);
          }
        },
        field.member);
    // Field keys are distinct; append in declaration order.
    members.Container::emplace_back(field.json_key, std::move(item));
  }
  return object;
}

template <typename R>
Value ToJsonList(const std::vector<R>& records, bool null_when_empty) {
  if (records.empty()) return null_when_empty ? Value(nullptr) : Value::array();
  Value list = Value::array();
  for (const R& record : records) list.push_back(ToJson(record));
  return list;
}

}  // namespace json
