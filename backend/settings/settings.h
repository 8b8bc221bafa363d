// The platform's fixed paths and the listen address, read through one object.
//
// Production uses the fixed "/kvbapp/..." values and ":3000". For development
// and tests two environment variables relocate them:
//   DISCSHELF_PLATFORM_ROOT  the "/kvbapp" tree is taken below this directory
//                            ("/tmp/x" makes "/kvbapp/media" "/tmp/x/kvbapp/media")
//   DISCSHELF_LISTEN_ADDR    "host:port", ":port" or "[v6]:port" (default ":3000")
// A variable the service cannot read is never replaced by its default: the
// service refuses to start instead (see FromEnvironment).
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace settings {

struct Settings {
  std::string platform_root;  // empty in production
  std::string listen_host;    // empty means every interface
  int listen_port = 3000;
  // The kernel's mount table, read by the legacy mount endpoint (a file of
  // the same format in tests).
  std::string mount_table_path = "/proc/mounts";

  // Maps a fixed platform path ("/kvbapp/...") below platform_root.
  std::string PlatformPath(std::string_view fixed) const;

  std::string HomeRoot() const { return PlatformPath("/kvbapp/run/mnt/home"); }
  std::string MediaRoot() const { return PlatformPath("/kvbapp/media"); }
  std::string VarDir() const { return PlatformPath("/kvbapp/var"); }
  std::string DefaultDBPath() const { return PlatformPath("/kvbapp/var/discshelf.db"); }
  std::string CAPath() const { return PlatformPath("/kvbapp/run/certs/box.crt"); }
  std::string AppCertPath() const { return PlatformPath("/kvbapp/run/certs/app.crt"); }
  std::string AppKeyPath() const { return PlatformPath("/kvbapp/run/certs/app.key"); }
  // gRPC target of the platform's API gateway.
  std::string GatewaySocketTarget() const {
    return "unix://" + PlatformPath("/kvbapp/run/sys/kvb-apis.socket");
  }
};

// The accepted forms of DISCSHELF_LISTEN_ADDR, as the refusal names them.
inline constexpr char kListenAddrForms[] = "host:port, :port or [v6]:port";

// Parses "host:port", ":port" (every interface) or "[v6]:port", the port a
// decimal number up to 65535; false for any other text. A host holding ":"
// must be bracketed, and brackets stand nowhere else. The brackets are not
// part of *host.
bool ParseListenAddr(std::string_view addr, std::string* host, int* port);

// Builds settings from the environment (the two variables above). A variable
// that is set but cannot be read is a kInvalid error whose one-line message
// names the variable, its value and the accepted forms:
//   DISCSHELF_LISTEN_ADDR                  not of kListenAddrForms;
//   DISCSHELF_AUTO_DELETE_DUPLICATE_REPOS  none of 1, true, yes, on, 0, false,
//                                          no, off (any case, blanks around
//                                          ignored) nor empty.
// The switch is acted on by the start-up audit, which reads it itself; it is
// checked here so that a misspelt value refuses the start like an address.
base::StatusOr<Settings> FromEnvironment();

// The process-wide settings, read from the environment on first use. main
// checks FromEnvironment before anything else; should the environment be
// unreadable all the same, Get writes the error and ends the process with
// status 2.
const Settings& Get();

// Tests only: makes Get() return a copy of `s` from now on (a temporary
// platform root, for instance). Call it before the code under test runs;
// references returned by earlier Get() calls stay valid.
void OverrideForTesting(const Settings& s);

}  // namespace settings
