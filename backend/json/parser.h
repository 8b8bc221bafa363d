// Strict JSON text parser behind DecodeBody and DecodeValue.
//
// The parse tree keeps what typed decoding needs and a generic tree loses:
// object members in document order with repeated keys kept, and numbers as
// their literal text (so an integer member can refuse "1.0" or "1e2" and a
// 20-digit number is range-checked against the member's own type).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "json/json.h"

namespace json::internal {

struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  // One "key": value pair of an object. A named type rather than std::pair,
  // which cannot hold a Node while Node is still incomplete under every
  // standard library.
  struct Member;

  Kind kind = Kind::kNull;
  bool boolean = false;
  // kString: the decoded text, valid UTF-8 (invalid input bytes and lone
  // surrogate escapes became U+FFFD). kNumber: the literal as written.
  std::string text;
  std::vector<Node> items;      // kArray
  std::vector<Member> members;  // kObject, document order
};

struct Node::Member {
  std::string key;
  Node value;
};

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr int kMaxDepth = 10000;

// Parses text that must hold exactly one JSON value, with only white space
// (blank, tab, CR, LF) around it. Errors are kInvalid with texts such as
// "unexpected end of JSON input" or
// "invalid character 'x' looking for beginning of value".
base::Status Parse(std::string_view text, Node* out);

// "string", "number", "bool", "array", "object" or "null": how errors name
// the kind of a JSON value.
const char* KindName(const Node& node);

// The error of a value that does not fit the type it is decoded into:
// "json: cannot unmarshal number 1.5 into field \"count\" of type int", or
// "... into value of type object" when path is empty (the whole document).
base::Status UnmarshalError(const Node& node, std::string_view path, std::string_view type);

// The generic tree of a parsed value. Integers that fit int64 or uint64 stay
// exact; every other number becomes a double, and one out of double range is
// an error (reported against path, as UnmarshalError does). A repeated key
// keeps its first position and its last value.
base::Status ToValue(const Node& node, Value* out, std::string_view path = {});

// Number conversions following the JSON literal: integer types accept only
// literals without fraction or exponent within their range ("-0" is 0 for
// signed types and refused for unsigned ones); doubles accept any literal
// whose magnitude does not overflow (underflow gives zero).
bool ParseInt64(std::string_view literal, int64_t* out);
bool ParseUint64(std::string_view literal, uint64_t* out);
bool ParseDouble(std::string_view literal, double* out);

}  // namespace json::internal
