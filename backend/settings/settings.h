// The platform's fixed paths and the listen address, read through one object.
//
// Production uses the fixed "/kvbapp/..." values and ":3000". For development
// and tests two environment variables relocate them:
//   DISCSHELF_PLATFORM_ROOT  the "/kvbapp" tree is taken below this directory
//                            ("/tmp/x" makes "/kvbapp/media" "/tmp/x/kvbapp/media")
//   DISCSHELF_LISTEN_ADDR    "host:port" or ":port" (default ":3000")
#pragma once

#include <string>
#include <string_view>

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

// Parses "host:port" / ":port"; false when the text is not of that form.
bool ParseListenAddr(std::string_view addr, std::string* host, int* port);

// Builds settings from the environment (the two variables above).
Settings FromEnvironment();

// The process-wide settings, read from the environment on first use.
const Settings& Get();

// Tests only: makes Get() return a copy of `s` from now on (a temporary
// platform root, for instance). Call it before the code under test runs;
// references returned by earlier Get() calls stay valid.
void OverrideForTesting(const Settings& s);

}  // namespace settings
