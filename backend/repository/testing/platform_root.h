// Test helper: the process settings pointed at a platform tree of the
// test's own.
#pragma once

#include <string>

#include "settings/settings.h"

namespace repository::testing {

// Makes the settings place the platform tree below `root`; gives the home root.
inline std::string UsePlatformRoot(const std::string& root) {
  settings::Settings s;
  s.platform_root = root;
  settings::OverrideForTesting(s);
  return s.HomeRoot();
}

}  // namespace repository::testing
