// Decoding request bodies and strict JSON files into records.
//
// A record lists its members once, by JSON key:
//
//   struct CreateRepoRequest {
//     std::optional<std::string> name;
//     std::optional<bool> is_internal;
//     std::string path;
//     static constexpr auto JsonMembers() {
//       return std::make_tuple(json::Member("name", &CreateRepoRequest::name),
//                              json::Member("is_internal", &CreateRepoRequest::is_internal),
//                              json::Member("path", &CreateRepoRequest::path));
//     }
//   };
//   CreateRepoRequest req;
//   base::Status st = json::DecodeBody(body, &req);
//
// Rules:
// - The text must be exactly one JSON value with only white space around
//   it: an empty body, text that is not JSON and text after the value are
//   errors. Into a record the value must be an object (null included: not an
//   object, an error).
// - Object keys are matched to members by exact JSON key; a key matching no
//   member is ignored, or an error with DecodeOptions::reject_unknown_keys.
//   A key given twice is decoded twice, in document order.
// - Member kinds and what each accepts:
//     std::string                 a string
//     bool                        true / false
//     int, int64_t, uint64_t, ... an integer literal in the type's range (no
//                                 fraction or exponent; no minus sign for
//                                 unsigned types)
//     double                      any number that does not overflow
//     std::optional<T>            null resets it to nullopt, a value as T
//     json::Presence<T>           absent / null / a value, all three told apart
//     std::vector<T>              an array (replacing the contents); null clears
//     std::map<std::string, T>    an object (keys added or overwritten); null clears
//     a record with JsonMembers   an object, decoded member by member
//     json::Value                 any JSON value as is (null gives null)
//   For std::string, bool, numbers and records a JSON null leaves the member
//   unchanged; an absent key always leaves the member unchanged.
// - Any other JSON type is an error such as
//   json: cannot unmarshal string into field "is_internal" of type bool
//   (nested members are named by their dotted path, "repo.name"), or
//   worded as DecodeOptions::file_wording says.
// - Invalid UTF-8 inside strings is accepted; each invalid byte becomes
//   U+FFFD. So do \u escapes of lone surrogates.
// All errors are kInvalid. On error *out may be partly filled in.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/status.h"
#include "json/decode_options.h"
#include "json/json.h"
#include "json/member.h"
#include "json/presence.h"

namespace json {

// Decodes text into *out, which is usually a record (see above) but may be
// any of the member kinds (a vector of records, a json::Value, ...).
template <typename T>
base::Status DecodeBody(std::string_view body, T* out, const DecodeOptions& options = {});

// Decodes a value the JSON library has already parsed, by the rules above
// (its numbers are taken as the library prints them; its objects hold their
// keys in byte order, a repeated key once with its last value). For formats
// whose parse errors are those of the library.
template <typename T>
base::Status DecodeParsed(const nlohmann::json& value, T* out, const DecodeOptions& options = {});

// Parses text into a generic tree (the rules above for json::Value members:
// integers exact when they fit int64 or uint64, other numbers as double).
base::Status DecodeValue(std::string_view text, Value* out);

}  // namespace json

#include "json/decode_inl.h"  // template definitions
