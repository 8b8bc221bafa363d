#include "harness/checked_platform.h"

#include <signal.h>

namespace testing_harness {

CheckedPlatform::CheckedPlatform() : svc(tmp_.path()), canary(tmp_.path() + "/outside", 4) {
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
}

bool CheckedPlatform::KillAndRestart() {
  svc.Kill(SIGKILL);
  svc.Wait();
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  return svc.Running();
}

}  // namespace testing_harness
