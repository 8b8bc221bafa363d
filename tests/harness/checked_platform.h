// A platform root for the concurrency tests: the service running on it, the
// contents the test places, what the test's requests allow the checks to
// find, and a canary folder outside every root.
#pragma once

#include <string>
#include <vector>

#include "harness/invariants.h"
#include "harness/service.h"

namespace testing_harness {

class CheckedPlatform {
 public:
  // Lays out the platform and starts the service (check started()).
  CheckedPlatform();

  bool started() { return svc.Running(); }
  // The absolute path of `rel` below the home root.
  std::string Home(const std::string& rel) const { return svc.HomeRoot() + "/" + rel; }
  // The absolute path of `rel` in a folder outside the platform's roots.
  std::string Outside(const std::string& rel) const { return tmp_.path() + "/away/" + rel; }
  // Every invariant over the whole platform (see invariants.h).
  std::vector<std::string> Check() { return CheckInvariants(svc, placed, allowed, &canary); }
  // The lines of every run's output (stdout and stderr, in the order of the
  // runs) that hold `text`, at most `limit`: what the service logged about a
  // file a check found at fault.
  std::vector<std::string> LogLinesHolding(const std::string& text, size_t limit) const;
  // Kills the service (SIGKILL) and starts it again on the same platform;
  // false when it does not come back.
  bool KillAndRestart();

 private:
  TempDir tmp_;

 public:
  ServiceProcess svc;
  PlacedContents placed;
  Allowances allowed;
  Canary canary;
};

}  // namespace testing_harness
