// The path part of a "file://" URL, parsed by the generic URL grammar:
//
//   "file:" "//" authority path ["?" query] ["#" fragment]
//
// The authority is up to the first "/" after "//" (so "file://a.iso" is a URL
// with host "a.iso" and an empty path, and "file://u/a.iso" one with host "u"
// and path "/a.iso"); "file:///x" has an empty host. The query and the
// fragment are cut off. The path is percent-decoded ("%20" is a blank, "%2F"
// a "/"; "+" stays "+").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fs {

// The decoded path of `url`, which must begin with "file://" in any letter
// case. nullopt when the URL does not parse: a control character (below
// 0x20, or 0x7f) anywhere; a malformed percent escape in the path, the
// fragment or the user information; user information with characters not
// allowed there; a host with characters not allowed in a host (blanks,
// backslashes, "{", "|" ...), a percent escape of an ASCII character in the
// host other than "%25", a bad port after ":" or a "[" without "]".
std::optional<std::string> parseFileURLPath(std::string_view url);

}  // namespace fs
