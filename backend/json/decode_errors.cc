/*
 * Builds member paths and decode error messages in two wordings: the default "json:" style and the
 * file wording chosen through DecodeOptions. EnterKey and EnterItem grow the shared path in
 * DecodeContext and return its old length, so the caller can cut back to it. The error builders
 * read that path. NodeOf turns a value the library has already parsed into the same node tree the
 * decoder walks.
 */
#include "json/decode_errors.h"

#include "base/quote.h"

namespace json::internal {
namespace {

// A number literal with a fraction or an exponent.
bool IsFractionalLiteral(std::string_view literal) {
  return literal.find_first_of(".eE") != std::string_view::npos;
}

// How the file wording names the JSON value.
std::string FileKindName(const Node& node, const FileWording& wording) {
  if (node.kind == Node::Kind::kBool) return "boolean";
  if (node.kind == Node::Kind::kNumber && wording.fractional_numbers &&
      IsFractionalLiteral(node.text)) {
    return "fractional number";
  }
  return KindName(node);
}

// Where the file wording says the error is: the member path or the document.
std::string FilePlace(const DecodeContext& ctx) {
  // At the top level the path is empty, so the error names the document the way the wording calls
  // it.
  return ctx.path.empty() ? std::string(ctx.options.file_wording->document) : ctx.path;
}

}  // namespace

// Keys join with dots: entering "name" under "repo" makes "repo.name", and the returned length
// restores "repo".
size_t EnterKey(DecodeContext* ctx, std::string_view key) {
  const size_t len = ctx->path.size();
  if (len > 0) ctx->path += '.';
  ctx->path += key;
  return len;
}

size_t EnterItem(DecodeContext* ctx, size_t index) {
  const size_t len = ctx->path.size();
  // Indexes enter the path only under file wording, so default messages name an array element by
  // its key path alone.
  if (ctx->file_wording()) ctx->path += "[" + std::to_string(index) + "]";
  return len;
}

base::Status TypeError(const Node& node, const DecodeContext& ctx, std::string_view type) {
  if (!ctx.file_wording()) return UnmarshalError(node, ctx.path, type);
  return base::InvalidError("cannot decode " + FileKindName(node, *ctx.options.file_wording) +
                            " into " + FilePlace(ctx) + " of type " + std::string(type));
}

base::Status RangeError(const Node& node, const DecodeContext& ctx, std::string_view type) {
  // A fractional literal such as 1.5 going into an integer is reported as a type error, not an
  // overflow; the default wording never says overflow.
  if (!ctx.file_wording() || IsFractionalLiteral(node.text)) return TypeError(node, ctx, type);
  return base::InvalidError("number " + node.text + " overflows " + FilePlace(ctx) + " of type " +
                            std::string(type));
}

base::Status UnknownKeyError(const DecodeContext& ctx, std::string_view key) {
  // The default wording quotes the full dotted path with the key; the file wording quotes the key
  // alone and names its parent after "in".
  if (!ctx.file_wording()) {
    const std::string path =
        ctx.path.empty() ? std::string(key) : ctx.path + "." + std::string(key);
    return base::InvalidError("json: unknown field " + base::Quote(path));
  }
  std::string msg = "unknown field " + base::Quote(key);
  if (!ctx.path.empty()) msg += " in " + ctx.path;
  return base::InvalidError(msg);
}

Node NodeOf(const nlohmann::json& value) {
  Node node;
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      node.kind = Node::Kind::kBool;
      node.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      node.kind = Node::Kind::kNumber;
      // Numbers keep the library's printed text, so IsFractionalLiteral and the range checks work
      // on that text.
      node.text = value.dump();
      break;
    case nlohmann::json::value_t::string:
      node.kind = Node::Kind::kString;
      node.text = value.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      node.kind = Node::Kind::kArray;
      for (const nlohmann::json& item : value) node.items.push_back(NodeOf(item));
      break;
    case nlohmann::json::value_t::object:
      node.kind = Node::Kind::kObject;
      for (const auto& [key, item] : value.items()) node.members.push_back({key, NodeOf(item)});
      break;
    // These cases leave the node as default-constructed.
    default:  // null, and the binary and discarded values JSON text cannot hold
      break;
  }
  return node;
}

}  // namespace json::internal
