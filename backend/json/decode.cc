/*
 * Parses text into a node tree, then converts it to a generic value.
 */
#include "json/decode.h"

namespace json {

base::Status DecodeValue(std::string_view text, Value* out) {
  internal::Node root;
  RETURN_IF_ERROR(internal::Parse(text, &root));
  return internal::ToValue(root, out);
}

}  // namespace json
