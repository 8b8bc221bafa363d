// Template definitions of decode.h; include json/decode.h instead.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "json/decode.h"
#include "json/decode_errors.h"
#include "json/parser.h"

namespace json::internal {

// Any type with a static JsonMembers() is decoded as a record; DecodeNode tests this only after
// the wrapper, container and scalar cases, so those types never reach DecodeRecord.
template <typename T>
concept JsonRecord = requires {
  T::JsonMembers();
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsPresence : std::false_type {};
template <typename T>
struct IsPresence<Presence<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename T>
struct DependentFalse : std::false_type {};

// How errors name the member's type: as request bodies do ("bool",
// "int64", "[]string") or as the file formats do ("boolean", "signed
// 64-bit integer", "array of strings").
template <typename T>
std::string TypeName(bool file_wording) {
  // Branch order matters: bool is tested before is_integral_v because bool is itself an integral
  // type and would otherwise be given an integer name.
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return file_wording ? "boolean" : "bool";
  } else if constexpr (std::is_integral_v<T>) {
    // The width comes from sizeof, so int64_t is named "int64" in request wording and "signed
    // 64-bit integer" in file wording.
    const std::string bits = std::to_string(sizeof(T) * 8);
    if (file_wording) {
      return std::string(std::is_signed_v<T> ? "signed " : "unsigned ") + bits + "-bit integer";
    }
    // Plain int is named "int" without its width, as the Errors test expects for the count member.
    if constexpr (std::is_same_v<T, int>) return "int";
    return std::string(std::is_signed_v<T> ? "int" : "uint") + bits;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (file_wording) return "number";
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (IsOptional<T>::value || IsPresence<T>::value) {
    // Wrappers are named by what they hold, so a wrong value for optional<bool> reads "of type
    // bool".
    return TypeName<typename T::value_type>(file_wording);
  } else if constexpr (IsVector<T>::value) {
    const std::string item = TypeName<typename T::value_type>(file_wording);
    // The plural is just an appended "s": vector<string> becomes "array of strings", while
    // vector<Item> in request wording becomes "[]object".
    return file_wording ? "array of " + item + "s" : "[]" + item;
  } else if constexpr (IsStringMap<T>::value) {
    if (file_wording) return "object";
    // map<string, int> is "map[string]int" for request bodies; file wording calls every map
    // "object".
    return "map[string]" + TypeName<typename T::mapped_type>(file_wording);
  } else if constexpr (JsonRecord<T>) {
    return "object";
  } else {
    return "value";
  }
}

// Decodes `node` into *out. `type_name`, when not empty, names the type in
// errors about the node itself (a member's MemberDesc::type_name).
template <typename T>
base::Status DecodeNode(const Node& node, T* out, DecodeContext& ctx,
                        std::string_view type_name = {});

// TypeError naming the type `type_name`, or by T when that is empty.
template <typename T>
base::Status MemberTypeError(const Node& node, const DecodeContext& ctx,
                             std::string_view type_name) {
  // A member's explicit type_name is used only here; items, map values and RangeError go by
  // TypeName, so Doc's leaves reads "array of leaves" at the array but "object" at a bad item.
  return TypeError(node, ctx,
                   type_name.empty() ? TypeName<T>(ctx.file_wording()) : std::string(type_name));
}

// Decodes the node into the member if the key is the member's.
template <typename R, typename Desc>
bool DecodeIfNamed(const Desc& member, std::string_view key, const Node& value, R* out,
                   DecodeContext& ctx, base::Status* status) {
  // Plain string equality, so key matching is case-sensitive and "PATH" never matches "path".
  if (member.name != key) return false;
  *status = DecodeNode(value, &(out->*member.field), ctx, member.type_name);
  return true;
}

// Request body order: the keys in document order, each into the first
// member with that key.
template <typename R>
base::Status DecodeRecordInDocumentOrder(const Node& node, R* out, DecodeContext& ctx) {
  static constexpr auto kMembers = R::JsonMembers();
  for (const auto& entry : node.members) {
    // Named references rather than structured bindings: lambdas below use them.
    const std::string& key = entry.key;
    const Node& value = entry.value;
    bool matched = false;
    base::Status status;
    // The key is pushed onto the path before decoding so that nested errors read "inner.size", and
    // it is popped before UnknownKeyError, which adds the key itself ("inner.colour").
    const size_t path_len = EnterKey(&ctx, key);
    std::apply(
        [&](const auto&... member) {
          // The || fold stops at the first member with this key, so when two members share a key
          // only the earlier listed one is filled.
          matched = (DecodeIfNamed(member, key, value, out, ctx, &status) || ...);
        },
        kMembers);
    ctx.path.resize(path_len);
    // Without reject_unknown_keys an unknown key is skipped and status stays ok.
    if (!matched && ctx.options.reject_unknown_keys) status = UnknownKeyError(ctx, key);
    // The first failing key ends the walk; members decoded from earlier keys stay written to *out,
    // and a repeated key is decoded each time, so the last one wins.
    if (!status.ok()) return status;
  }
  return base::Status::Ok();
}

// Whether some member of R has this key.
template <typename R>
bool IsMemberKey(std::string_view key) {
  static constexpr auto kMembers = R::JsonMembers();
  return std::apply([&](const auto&... member) { return ((member.name == key) || ...); }, kMembers);
}

// File order: every key checked first, then the members as listed, each
// from every occurrence of its key in document order.
template <typename R>
base::Status DecodeRecordInListedOrder(const Node& node, R* out, DecodeContext& ctx) {
  // All keys are vetted before any member is decoded, so an unknown key is reported even when a
  // type error appears earlier in the document.
  if (ctx.options.reject_unknown_keys) {
    for (const auto& entry : node.members) {
      if (!IsMemberKey<R>(entry.key)) return UnknownKeyError(ctx, entry.key);
    }
  }
  static constexpr auto kMembers = R::JsonMembers();
  base::Status status;
  // For one member, scans every entry in document order and decodes each one whose key matches,
  // returning false once status holds an error; the cost is members times keys.
  const auto decode_member = [&](const auto& member) {
    for (const auto& entry : node.members) {
      const size_t path_len = EnterKey(&ctx, entry.key);
      // The match result is ignored: entries for other members leave status untouched, so it
      // changes only when a matching key is decoded.
      DecodeIfNamed(member, entry.key, entry.value, out, ctx, &status);
      ctx.path.resize(path_len);
      if (!status.ok()) return false;
    }
    return true;
  };
  // The && fold stops after the first member that failed, which yields the first error in listed
  // order.
  std::apply([&](const auto&... member) { (void)(decode_member(member) && ...); }, kMembers);
  return status;
}

template <typename R>
base::Status DecodeRecord(const Node& node, R* out, DecodeContext& ctx) {
  return ctx.file_wording() ? DecodeRecordInListedOrder(node, out, ctx)
                            : DecodeRecordInDocumentOrder(node, out, ctx);
}

template <typename T>
base::Status DecodeNode(const Node& node, T* out, DecodeContext& ctx, std::string_view type_name) {
  using Kind = Node::Kind;
  // A Value member takes the node whole through ToValue, which gets the path for its own errors,
  // such as 1e400 at "extra".
  if constexpr (std::is_same_v<T, Value>) {
    return ToValue(node, out, ctx.path);
  } else if constexpr (IsOptional<T>::value) {
    if (node.kind == Kind::kNull) {
      out->reset();
      return base::Status::Ok();
    }
    // An existing value is kept and decoded into, so an object merges into a present optional
    // record instead of replacing it.
    if (!out->has_value()) out->emplace();
    return DecodeNode(node, &**out, ctx, type_name);
  } else if constexpr (IsPresence<T>::value) {
    // Presence records an explicit null as distinct from absence; an absent key never reaches
    // DecodeNode, so the member stays absent.
    if (node.kind == Kind::kNull) {
      out->SetNull();
      return base::Status::Ok();
    }
    return DecodeNode(node, &out->Emplace(), ctx, type_name);
  } else if constexpr (IsVector<T>::value) {
    if (node.kind == Kind::kNull) {
      out->clear();
      return base::Status::Ok();
    }
    if (node.kind != Kind::kArray) return MemberTypeError<T>(node, ctx, type_name);
    // Items are built in a fresh vector and moved in only on success, so a bad item leaves *out
    // unchanged; each item starts value-initialized and is decoded without type_name, so errors
    // name the item type.
    T items(node.items.size());
    for (size_t i = 0; i < node.items.size(); ++i) {
      // EnterItem adds "[i]" only in file wording, so request errors name the array itself
      // ("items.name").
      const size_t path_len = EnterItem(&ctx, i);
      RETURN_IF_ERROR(DecodeNode(node.items[i], &items[i], ctx));
      ctx.path.resize(path_len);
    }
    *out = std::move(items);
    return base::Status::Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (node.kind == Kind::kNull) {
      out->clear();
      return base::Status::Ok();
    }
    if (node.kind != Kind::kObject) return MemberTypeError<T>(node, ctx, type_name);
    // Entries are added to the existing map or overwrite its keys; no key is pushed on the path,
    // so a bad value is reported at the map with the value type ("counts", int); entries decoded
    // before a failure stay inserted.
    for (const auto& [key, item] : node.members) {
      typename T::mapped_type v{};
      RETURN_IF_ERROR(DecodeNode(item, &v, ctx));
      (*out)[key] = std::move(v);
    }
    return base::Status::Ok();
  } else {
    // Plain members: null leaves them as they are.
    if (node.kind == Kind::kNull) return base::Status::Ok();
    if constexpr (std::is_same_v<T, std::string>) {
      if (node.kind != Kind::kString) return MemberTypeError<T>(node, ctx, type_name);
      *out = node.text;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (node.kind != Kind::kBool) return MemberTypeError<T>(node, ctx, type_name);
      *out = node.boolean;
    } else if constexpr (std::is_integral_v<T>) {
      if (node.kind != Kind::kNumber) return MemberTypeError<T>(node, ctx, type_name);
      // Signed targets go through int64: text that does not parse, such as "1.5" or "1e2", and a
      // value outside T's range, such as 2147483648 for int, both become a RangeError.
      if constexpr (std::is_signed_v<T>) {
        int64_t v;
        if (!ParseInt64(node.text, &v) || v < std::numeric_limits<T>::min() ||
            v > std::numeric_limits<T>::max()) {
          // In request wording this reads like a type error ("cannot unmarshal number 1.5 into
          // field "count" of type int"); in file wording the tests show "fractional number" or
          // "overflows".
          return RangeError(node, ctx, TypeName<T>(ctx.file_wording()));
        }
        *out = static_cast<T>(v);
      } else {
        // Unsigned targets parse as uint64, and the tests show that any minus sign is refused,
        // "-0" included.
        uint64_t v;
        if (!ParseUint64(node.text, &v) || v > std::numeric_limits<T>::max()) {
          return RangeError(node, ctx, TypeName<T>(ctx.file_wording()));
        }
        *out = static_cast<T>(v);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      // Among floating types only double reaches here, since float falls through to the
      // static_assert; a text ParseDouble refuses, such as 1e400, is reported as a type error.
      if (node.kind != Kind::kNumber) return MemberTypeError<T>(node, ctx, type_name);
      if (!ParseDouble(node.text, out)) return MemberTypeError<T>(node, ctx, type_name);
    } else if constexpr (JsonRecord<T>) {
      if (node.kind != Kind::kObject) return MemberTypeError<T>(node, ctx, type_name);
      // Records merge: members whose keys are absent keep their current values.
      return DecodeRecord(node, out, ctx);
    } else {
      static_assert(DependentFalse<T>::value, "json: unsupported member type");
    }
    return base::Status::Ok();
  }
}

}  // namespace json::internal

namespace json::internal {

// Decodes a whole document; into a record it must be an object (a bare null
// is refused too).
template <typename T>
base::Status DecodeDocument(const Node& root, T* out, const DecodeOptions& options) {
  DecodeContext ctx{options, ""};
  if constexpr (JsonRecord<T>) {
    // Only records demand an object root, and a bare null is caught here before the plain-member
    // rule that null leaves a value as it is; other T, such as a vector, accept an array or null.
    if (root.kind != Node::Kind::kObject) return TypeError(root, ctx, "object");
  }
  return DecodeNode(root, out, ctx);
}

}  // namespace json::internal

namespace json {

template <typename T>
base::Status DecodeBody(std::string_view body, T* out, const DecodeOptions& options) {
  // Text goes through this library's own Parser; DecodeParsed instead converts an already parsed
  // library value with NodeOf, and both share DecodeDocument, so their decoding errors match.
  internal::Node root;
  RETURN_IF_ERROR(internal::Parse(body, &root));
  return internal::DecodeDocument(root, out, options);
}

template <typename T>
base::Status DecodeParsed(const nlohmann::json& value, T* out, const DecodeOptions& options) {
  return internal::DecodeDocument(internal::NodeOf(value), out, options);
}

}  // namespace json
