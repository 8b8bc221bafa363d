// Internal to json/decode.h: the decoding walk's place in the document and
// its error texts in the two wordings (request bodies, strict files).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/status.h"
#include "json/decode_options.h"
#include "json/json.h"
#include "json/parser.h"

namespace json::internal {

struct DecodeContext {
  const DecodeOptions& options;
  std::string path;  // dotted member path; empty for the whole document

  bool file_wording() const { return options.file_wording.has_value(); }
};

// Appends a member's key to ctx->path; returns the length to restore.
size_t EnterKey(DecodeContext* ctx, std::string_view key);
// Appends an array item's index ("[2]") to ctx->path in the file wording
// (request bodies name the array itself); returns the length to restore.
size_t EnterItem(DecodeContext* ctx, size_t index);

// A value that does not fit the type named `type`, at ctx.path.
base::Status TypeError(const Node& node, const DecodeContext& ctx, std::string_view type);
// A number that the integer type named `type` cannot hold: in the file
// wording an integer literal "overflows" it; otherwise as TypeError.
base::Status RangeError(const Node& node, const DecodeContext& ctx, std::string_view type);
// A key of the object at ctx.path that matches no member.
base::Status UnknownKeyError(const DecodeContext& ctx, std::string_view key);

// The parse tree of a value the JSON library holds: numbers as it prints
// them ("1.5", "2.0", "9223372036854775808"), members in its order (by key).
Node NodeOf(const nlohmann::json& value);

}  // namespace json::internal
