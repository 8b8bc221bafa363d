/*
 * Lays out a test platform in a temporary folder, starts the service on its own database, and
 * afterwards reads what its runs wrote or kills and restarts it.
 */
#include "harness/checked_platform.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace testing_harness {

// Members are built in declaration order, so tmp_ exists before svc and canary use its path; the
// canary gets four files in a folder beside the service's.
CheckedPlatform::CheckedPlatform() : svc(tmp_.path()), canary(tmp_.path() + "/outside", 4) {
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
}

std::vector<std::string> CheckedPlatform::LogLinesHolding(const std::string& text,
                                                          size_t limit) const {
  std::vector<std::string> outputs;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("service-", 0) == 0) outputs.push_back(entry.path().string());
  }
  // Sorted by name so the lines come in one fixed order on every call.
  std::sort(outputs.begin(), outputs.end());
  std::vector<std::string> lines;
  for (const std::string& output : outputs) {
    std::istringstream in(ReadFile(output));
    // The limit is tested before each read, so once `limit` lines are held nothing more is added,
    // though later files are still opened.
    for (std::string line; std::getline(in, line) && lines.size() < limit;) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
  }
  return lines;
}

bool CheckedPlatform::KillAndRestart() {
  svc.Kill(SIGKILL);
  svc.Wait();
  // Restarts with the same arguments, so the service comes back on the database it had before the
  // kill.
  svc.Start({.args = {"-db", svc.DBPath()}, .env = {}});
  return svc.Running();
}

}  // namespace testing_harness
