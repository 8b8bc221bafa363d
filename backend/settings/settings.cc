#include "settings/settings.h"

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace settings {

std::string Settings::PlatformPath(std::string_view fixed) const {
  if (platform_root.empty()) return std::string(fixed);
  std::string root = platform_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + std::string(fixed);
}

bool ParseListenAddr(std::string_view addr, std::string* host, int* port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  if (p.empty() || p.size() > 5) return false;
  int value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = value;
  return true;
}

Settings FromEnvironment() {
  Settings s;
  if (const char* root = std::getenv("DISCSHELF_PLATFORM_ROOT"); root && *root) {
    s.platform_root = root;
  }
  if (const char* addr = std::getenv("DISCSHELF_LISTEN_ADDR"); addr && *addr) {
    std::string host;
    int port = 0;
    if (ParseListenAddr(addr, &host, &port)) {
      s.listen_host = host;
      s.listen_port = port;
    }
  }
  return s;
}

namespace {

// Every override stays allocated for the life of the process, so a reference
// handed out before a later override never dangles.
struct Overrides {
  std::mutex mu;
  std::deque<Settings> kept;
  std::atomic<const Settings*> current{nullptr};
};

Overrides& TestOverrides() {
  static Overrides overrides;
  return overrides;
}

}  // namespace

const Settings& Get() {
  if (const Settings* overridden = TestOverrides().current.load(std::memory_order_acquire)) {
    return *overridden;
  }
  static const Settings instance = FromEnvironment();
  return instance;
}

void OverrideForTesting(const Settings& s) {
  Overrides& overrides = TestOverrides();
  std::lock_guard<std::mutex> lock(overrides.mu);
  overrides.kept.push_back(s);
  overrides.current.store(&overrides.kept.back(), std::memory_order_release);
}

}  // namespace settings
