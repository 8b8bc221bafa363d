// Reading and writing the "flags_json" text of RepoInfo: a JSON object whose
// keys are owned by several writers; a writer of some keys keeps all others.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace models {

// Nesting deeper than this (the top object is depth 1) reads as text that is
// not valid JSON. The flags the service writes are flat; a text a folder
// brings with its repo.db may nest without end, and writing the object back
// copies and prints it recursively (a few hundred bytes of stack a level).
inline constexpr int kMaxFlagsDepth = 1000;

// The object held by `text`. A blank text, text that is not valid JSON (or
// nested deeper than kMaxFlagsDepth), and any JSON value that is not an
// object (the literal null included) read as an empty object. Integers stay
// exact (64-bit signed/unsigned).
nlohmann::json ReadFlagsObject(std::string_view text);

// Decodes `existing_text` as ReadFlagsObject does, sets every key of
// `updates` (an object; anything else changes nothing) to its value, and
// returns the whole object as compact JSON text with keys in ascending byte
// order. A key whose update value is null is removed. Keys not in `updates`
// keep their values; integers are written exactly, never via double.
std::string WriteFlagsObject(std::string_view existing_text, const nlohmann::json& updates);

}  // namespace models
