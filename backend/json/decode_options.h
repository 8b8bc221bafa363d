// How json/decode.h decodes: which keys it refuses and how it words errors.
#pragma once

#include <optional>
#include <string_view>

namespace json {

// The error texts of the strict file formats (rule books, the binding keys
// of "flags_json"), in place of those of request bodies:
//   cannot decode string into rules[0].enabled of type boolean
//   cannot decode array into rule book of type object      (the document)
//   number 9223372036854775808 overflows rules[0].priority of type signed 64-bit integer
//   unknown field "weight" in rules[0]                     ("unknown field \"x\"" at the top)
// Array items are named by their index ("file_name_contains[1]"). Types are
// named "string", "boolean", "signed 64-bit integer", "number" (floating
// point), "array of strings", "object" (records and maps); JSON values
// "string", "boolean", "number", "array", "object", "null". And so that the
// first error of a document is always the same one: an object's keys are all
// matched against its members before any is decoded, then the members are
// decoded in the order JsonMembers lists them.
struct FileWording {
  // How errors name the whole document ("rule book").
  std::string_view document;
  // Numbers with a fraction or an exponent are named "fractional number".
  bool fractional_numbers = false;
};

struct DecodeOptions {
  // Keys that match no member are an error ("json: unknown field \"x\"")
  // instead of being ignored; for strict file formats.
  bool reject_unknown_keys = false;
  // Errors worded as the file formats word them; request body wording when unset.
  std::optional<FileWording> file_wording = std::nullopt;
};

}  // namespace json
