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
#include "json/parser.h"

namespace json::internal {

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

// How errors name the member's type.
template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (IsOptional<T>::value || IsPresence<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else if constexpr (JsonRecord<T>) {
    return "object";
  } else {
    return "value";
  }
}

struct DecodeContext {
  const DecodeOptions& options;
  std::string path;  // dotted member path; empty for the whole document
};

template <typename T>
base::Status DecodeNode(const Node& node, T* out, DecodeContext& ctx);

template <typename R>
base::Status DecodeRecord(const Node& node, R* out, DecodeContext& ctx) {
  static constexpr auto kMembers = R::JsonMembers();
  const size_t path_len = ctx.path.size();
  for (const auto& entry : node.members) {
    // Named references rather than structured bindings: lambdas below use them.
    const std::string& key = entry.key;
    const Node& value = entry.value;
    if (path_len > 0) ctx.path += '.';
    ctx.path += key;
    bool matched = false;
    base::Status status;
    // The first member with this key takes the value.
    std::apply(
        [&](const auto&... member) {
          (void)((member.name == key
                      ? (matched = true, status = DecodeNode(value, &(out->*member.field), ctx),
                         true)
                      : false) ||
                 ...);
        },
        kMembers);
    if (!matched && ctx.options.reject_unknown_keys) {
      status = base::InvalidError("json: unknown field " + base::Quote(ctx.path));
    }
    ctx.path.resize(path_len);
    if (!status.ok()) return status;
  }
  return base::Status::Ok();
}

template <typename T>
base::Status DecodeNode(const Node& node, T* out, DecodeContext& ctx) {
  using Kind = Node::Kind;
  if constexpr (std::is_same_v<T, Value>) {
    return ToValue(node, out, ctx.path);
  } else if constexpr (IsOptional<T>::value) {
    if (node.kind == Kind::kNull) {
      out->reset();
      return base::Status::Ok();
    }
    if (!out->has_value()) out->emplace();
    return DecodeNode(node, &**out, ctx);
  } else if constexpr (IsPresence<T>::value) {
    if (node.kind == Kind::kNull) {
      out->SetNull();
      return base::Status::Ok();
    }
    return DecodeNode(node, &out->Emplace(), ctx);
  } else if constexpr (IsVector<T>::value) {
    if (node.kind == Kind::kNull) {
      out->clear();
      return base::Status::Ok();
    }
    if (node.kind != Kind::kArray) return UnmarshalError(node, ctx.path, TypeName<T>());
    T items(node.items.size());
    for (size_t i = 0; i < node.items.size(); ++i) {
      RETURN_IF_ERROR(DecodeNode(node.items[i], &items[i], ctx));
    }
    *out = std::move(items);
    return base::Status::Ok();
  } else if constexpr (IsStringMap<T>::value) {
    if (node.kind == Kind::kNull) {
      out->clear();
      return base::Status::Ok();
    }
    if (node.kind != Kind::kObject) return UnmarshalError(node, ctx.path, TypeName<T>());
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
      if (node.kind != Kind::kString) return UnmarshalError(node, ctx.path, TypeName<T>());
      *out = node.text;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (node.kind != Kind::kBool) return UnmarshalError(node, ctx.path, TypeName<T>());
      *out = node.boolean;
    } else if constexpr (std::is_integral_v<T>) {
      if (node.kind != Kind::kNumber) return UnmarshalError(node, ctx.path, TypeName<T>());
      if constexpr (std::is_signed_v<T>) {
        int64_t v;
        if (!ParseInt64(node.text, &v) || v < std::numeric_limits<T>::min() ||
            v > std::numeric_limits<T>::max()) {
          return UnmarshalError(node, ctx.path, TypeName<T>());
        }
        *out = static_cast<T>(v);
      } else {
        uint64_t v;
        if (!ParseUint64(node.text, &v) || v > std::numeric_limits<T>::max()) {
          return UnmarshalError(node, ctx.path, TypeName<T>());
        }
        *out = static_cast<T>(v);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      if (node.kind != Kind::kNumber) return UnmarshalError(node, ctx.path, TypeName<T>());
      if (!ParseDouble(node.text, out)) return UnmarshalError(node, ctx.path, TypeName<T>());
    } else if constexpr (JsonRecord<T>) {
      if (node.kind != Kind::kObject) return UnmarshalError(node, ctx.path, TypeName<T>());
      return DecodeRecord(node, out, ctx);
    } else {
      static_assert(DependentFalse<T>::value, "json: unsupported member type");
    }
    return base::Status::Ok();
  }
}

}  // namespace json::internal

namespace json {

template <typename T>
base::Status DecodeBody(std::string_view body, T* out, const DecodeOptions& options) {
  internal::Node root;
  RETURN_IF_ERROR(internal::Parse(body, &root));
  if constexpr (internal::JsonRecord<T>) {
    // The document itself must be an object; a bare null is refused too.
    if (root.kind != internal::Node::Kind::kObject) {
      return internal::UnmarshalError(root, "", "object");
    }
  }
  internal::DecodeContext ctx{options, ""};
  return internal::DecodeNode(root, out, ctx);
}

}  // namespace json
