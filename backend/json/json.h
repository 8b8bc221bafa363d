// JSON replies and request bodies.
//
// A reply is a nlohmann::ordered_json tree; its member order is the order
// written. Records go through ToJson (field declaration order), key-value map
// replies through Map (keys sorted in ascending byte order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/status.h"

namespace json {

using Value = nlohmann::ordered_json;

// Writes v as compact JSON text the way replies are written: "<", ">", "&"
// as \u003c \u003e \u0026 (and U+2028/U+2029 escaped), invalid UTF-8 replaced
// by U+FFFD (the escape \ufffd, one per invalid byte), integers exact,
// doubles by base::FormatDouble (NaN and infinities, never in replies, as null).
std::string Serialize(const Value& v);

// A key-value map reply: the members re-ordered by key in ascending byte order.
// Nested objects keep their own order (records stay in field order).
Value Map(std::initializer_list<std::pair<const std::string, Value>> members);
Value SortedKeys(Value object);
// Every object at every depth re-ordered by key, arrays keeping their order:
// for stored JSON texts written back with sorted keys throughout.
Value SortedKeysDeep(Value v);

// A record as a JSON object with its fields in declaration order
// (times as RFC 3339, an absent optional<bool> as false: a stored NULL of a
// nullable boolean column reads as false). A field whose json_key is null is
// a column of the service's own and is left out.
template <typename R>
Value ToJson(const R& record);

// A list of records; an empty list is [] or, with null_when_empty, null.
template <typename R>
Value ToJsonList(const std::vector<R>& records, bool null_when_empty = false);

}  // namespace json

#include "json/json_inl.h"  // template definitions
