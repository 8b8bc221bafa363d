// Writing long lists of records as reply text without building a JSON tree:
// the catalogue listing answers with every record of a repository, and a
// json::Value per record (a heap node per member) costs far more than the
// query itself.
//
// The text is byte for byte what json::Serialize(json::ToJsonList(records))
// writes: fields in declaration order, the reply writer's string escapes,
// "[]" for an empty list.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/record.h"
#include "json/json.h"

namespace handlers {

// Appends `s` as a quoted JSON string with the reply writer's escapes.
// Texts of printable ASCII without '"', '\\', '<', '>' and '&' are copied
// as they are; any other text goes through json::Serialize.
void appendJSONString(std::string_view s, std::string* out);

// Whether every field of R is a number, a boolean or a text, the kinds
// written here directly; records with other kinds (times, nullable booleans)
// are written by json::ToJson itself, so that both always agree.
template <typename R>
bool hasOnlyPlainFields() {
  static const bool plain = [] {
    for (const base::FieldDesc<R>& field : R::Fields()) {
      const bool ok = std::visit(
          [](auto member) {
            using T = std::remove_cvref_t<decltype(std::declval<R>().*member)>;
            return std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                   std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>;
          },
          field.member);
      if (!ok) return false;
    }
    return true;
  }();
  return plain;
}

// Appends one record as a JSON object (json::ToJson's member order and values).
template <typename R>
void appendRecordJSON(const R& record, std::string* out) {
  if (!hasOnlyPlainFields<R>()) {
    out->append(json::Serialize(json::ToJson(record)));
    return;
  }
  out->push_back('{');
  bool first = true;
  for (const base::FieldDesc<R>& field : R::Fields()) {
    if (field.json_key == nullptr) continue;  // left out of replies, as json::ToJson does
    if (!first) out->push_back(',');
    first = false;
    appendJSONString(field.json_key, out);
    out->push_back(':');
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(record.*member)>;
          const T& v = record.*member;
          if constexpr (std::is_same_v<T, bool>) {
            out->append(v ? "true" : "false");
          } else if constexpr (std::is_same_v<T, std::string>) {
            appendJSONString(v, out);
          } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
            char buf[24];
            const auto res = std::to_chars(buf, buf + sizeof(buf), v);
            out->append(buf, res.ptr);
          }  // other kinds never get here (hasOnlyPlainFields)
        },
        field.member);
  }
  out->push_back('}');
}

// The whole list as a JSON array.
template <typename R>
std::string recordListJSON(const std::vector<R>& records) {
  std::string out;
  // Catalogue records run to about 250 bytes; one reservation avoids most
  // regrowth of a long reply.
  out.reserve(2 + records.size() * 256);
  out.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendRecordJSON(records[i], &out);
  }
  out.push_back(']');
  return out;
}

}  // namespace handlers
