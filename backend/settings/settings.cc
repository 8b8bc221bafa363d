/*
 * Reads the service's settings from the environment once and serves them process-wide, with a hook
 * for tests to replace them. FromEnvironment checks the listen address with ParseListenAddr and
 * the spelling of the duplicate-deletion switch, and returns an error naming the variable, its
 * value and the accepted forms. Get looks at the test override pointer first, and only otherwise
 * builds a function-local static from FromEnvironment, exiting with status 2 if that fails.
 * OverrideForTesting appends copies to a deque under a mutex and publishes the newest one through
 * an atomic pointer.
 */
#include "settings/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "base/format.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace settings {

// Puts the root, without its trailing slashes, in front of the fixed path: root "/tmp/x/" and
// "/kvbapp/media" give "/tmp/x/kvbapp/media". An empty root returns the fixed path unchanged.
std::string Settings::PlatformPath(std::string_view fixed) const {
  if (platform_root.empty()) return std::string(fixed);
  std::string root = platform_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + std::string(fixed);
}

namespace {

constexpr char kListenAddrEnv[] = "DISCSHELF_LISTEN_ADDR";
constexpr char kAutoDeleteDuplicatesEnv[] = "DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS";
constexpr char kSwitchForms[] = "1, true, yes, on, 0, false, no or off (any case)";

bool HasBracket(std::string_view s) { return s.find_first_of("[]") != std::string_view::npos; }

// Whether a switch's value is one of the words the start-up audit reads as on
// or as off; empty counts as off.
bool IsSwitchValue(std::string_view raw) {
  // Blanks around the value and letter case are ignored, so " Off " matches "off".
  const std::string v = base::ToLowerASCII(base::TrimUnicodeSpace(raw));
  for (const char* word : {"", "1", "true", "yes", "on", "0", "false", "no", "off"}) {
    if (v == word) return true;
  }
  return false;
}

base::Status Unreadable(const char* variable, std::string_view value, const char* forms) {
  return base::InvalidError("invalid value " + base::Quote(value) + " for " + variable +
                            ": accepted forms are " + forms);
}

}  // namespace

bool ParseListenAddr(std::string_view addr, std::string* host, int* port) {
  // The last colon splits host from port, so the colons of an IPv6 literal stay in the host:
  // "[::1]:9" gives "[::1]" and "9".
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  std::string_view p = addr.substr(colon + 1);
  // At most five digits keeps the value below 100000, so the loop cannot overflow before the 65535
  // check. Port 0 passes.
  if (p.empty() || p.size() > 5) return false;
  int value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  // A bracketed host needs at least one character inside: "[]" fails the size check, and "[[::1]]"
  // fails because brackets remain after stripping.
  if (!h.empty() && h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (HasBracket(h)) return false;
  } else if (HasBracket(h) || h.find(':') != std::string_view::npos) {
    return false;
  }
  *host = std::string(h);
  *port = value;
  return true;
}

base::StatusOr<Settings> FromEnvironment() {
  Settings s;
  if (const char* root = std::getenv("DISCSHELF_PLATFORM_ROOT"); root && *root) {
    s.platform_root = root;
  }
  // Set but empty keeps the default, as an unset variable does.
  if (const char* addr = std::getenv(kListenAddrEnv); addr && *addr) {
    if (!ParseListenAddr(addr, &s.listen_host, &s.listen_port)) {
      return Unreadable(kListenAddrEnv, addr, kListenAddrForms);
    }
  }
  // Only the spelling is checked here, and the value is not stored in Settings. A set but empty
  // value passes.
  if (const char* value = std::getenv(kAutoDeleteDuplicatesEnv); value && !IsSwitchValue(value)) {
    return Unreadable(kAutoDeleteDuplicatesEnv, value, kSwitchForms);
  }
  return s;
}

namespace {

// Every override stays allocated for the life of the process, so a reference
// handed out before a later override never dangles.
struct Overrides {
  // The mutex orders writers only; Get reads current without taking it.
  base::Mutex mu;
  std::deque<Settings> kept DS_GUARDED_BY(mu);
  std::atomic<const Settings*> current{nullptr};
};

Overrides& TestOverrides() {
  static Overrides overrides;
  return overrides;
}

}  // namespace

const Settings& Get() {
  // Once set, an override wins on every call; if it is set before the first call, the environment
  // is never read.
  if (const Settings* overridden = TestOverrides().current.load(std::memory_order_acquire)) {
    return *overridden;
  }
  // Built once, on the first call made without an override. The function-local static is
  // initialised only once, even with concurrent callers.
  static const Settings instance = [] {
    base::StatusOr<Settings> read = FromEnvironment();
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", read.status().message().c_str());
      // _Exit runs no exit handlers and need not flush stdio streams, so the message is flushed
      // first.
      std::fflush(stderr);
      std::_Exit(2);
    }
    return *std::move(read);
  }();
  return instance;
}

void OverrideForTesting(const Settings& s) {
  Overrides& overrides = TestOverrides();
  base::MutexLock lock(&overrides.mu);
  overrides.kept.push_back(s);
  // The release store pairs with Get's acquire load, so a reader that sees the new pointer also
  // sees the finished copy.
  overrides.current.store(&overrides.kept.back(), std::memory_order_release);
}

}  // namespace settings
