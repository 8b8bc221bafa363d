// The path mapping of the legacy home-root endpoints (download, mount, the
// legacy flat list's stored paths).
#pragma once

#include <string>
#include <string_view>

namespace legacy {

// The home root (settings HomeRoot()) joined with `sub_path` and cleaned
// lexically. An absolute sub-path is placed below the home root as well
// ("/a/b.iso" becomes "<home>/a/b.iso"). Nothing is checked: ".." may still
// lead out of the home root, so callers test the result themselves.
std::string GetFullPathFromDBSubPath(std::string_view sub_path);

}  // namespace legacy
