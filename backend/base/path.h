// Lexical helpers on "/"-separated paths. Nothing here touches the file
// system: ".." is resolved by text alone, and symbolic links are not followed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace base {

// The shortest equivalent path: repeated slashes become one, "." elements go,
// "x/.." pairs go, ".." right after the root goes ("/.." is "/"), and a
// trailing slash goes (except for "/" itself). An empty result is ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elements);
std::string Join(const std::vector<std::string_view>& elements);
std::string Join(const std::vector<std::string>& elements);

// A relative path that, joined to `base`, is lexically equal to `target`
// (both are cleaned first). Fails (kInvalid) when one is absolute and the
// other is not, or when reaching `target` needs knowing what a ".." left in
// `base` stands for.
StatusOr<std::string> Rel(std::string_view base, std::string_view target);

// The last element, trailing slashes removed: "" gives ".", "/" and "///" give "/".
std::string Base(std::string_view path);

// All but the last element, cleaned: "a/b" gives "a", "a" gives ".", "/a" gives "/".
std::string Dir(std::string_view path);

// The extension of the last element: from its last dot to the end, dot
// included ("a/b.tar.gz" gives ".gz"); "" when the last element has no dot.
std::string Ext(std::string_view path);

// Whether the path begins at the root.
inline bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace base
