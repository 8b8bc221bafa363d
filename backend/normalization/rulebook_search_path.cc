/*
 * Resolves a rule book name and version to a file path and picks the glob the catalogue lists.
 * Each call rebuilds the candidate list: it reads the environment variable again, but computes the
 * program directory only once per process. BuildRuleBookFilePath validates the name and version,
 * then probes the candidates in order. ValidateRuleBookSpec adds loading on top and reports the
 * chosen path through its out-parameter.
 */
#include "normalization/rulebook_search_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "normalization/rulebook/loader.h"
#include "normalization/rulebook/text.h"
#include "normalization/rulebook_spec.h"

namespace normalization {
namespace {

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory of the running program, when /proc/self/exe can be read.
const std::optional<std::string>& ProgramDirectory() {
  // The lambda runs once, on the first call. Its result is kept for the life of the process, and
  // that includes nullopt, so a failed readlink is never retried.
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink writes no terminating NUL and silently truncates. A length equal to the buffer size
    // may therefore be cut off, so it is treated as failure.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return base::Dir(buf);
  }();
  return dir;
}

// $DISCSHELF_RULEBOOK_DIR trimmed; empty when unset or blank.
std::string RuleBookDirFromEnv() {
  const char* value = std::getenv(kRuleBookDirEnv);
  // Read on every call, so a setenv between calls takes effect at once, as the test relies on.
  if (value == nullptr) return "";
  return base::TrimUnicodeSpace(value);
}

}  // namespace

std::vector<std::string> BuildRuleBookPathCandidates(std::string_view relative_path) {
  std::vector<std::string> candidates;
  if (std::string dir = RuleBookDirFromEnv(); !dir.empty()) {
    // Only the file name is kept: "normalization/rules/a.v1.json" becomes "<dir>/a.v1.json".
    candidates.push_back(base::Join({dir, base::Base(relative_path)}));
  }
  if (const auto& program_dir = ProgramDirectory(); program_dir.has_value()) {
    candidates.push_back(base::Join({*program_dir, relative_path}));
  }
  // Always appended, so the vector never comes back empty; the front() call in
  // BuildRuleBookFilePath depends on this.
  candidates.emplace_back(relative_path);
  return candidates;
}

base::StatusOr<std::string> BuildRuleBookFilePath(std::string_view name, std::string_view version) {
  // Trimming and lower-casing come before the pattern checks, so " A " and " V1 " become "a" and
  // "v1".
  const std::string n = rulebook::LowerTrim(name);
  const std::string v = rulebook::LowerTrim(version);
  // The name is checked before the version, so when both are bad only the name error is reported.
  if (!IsSafeBookName(n)) return base::InvalidError("invalid rulebook_name");
  if (!IsBookVersion(v)) return base::InvalidError("invalid rulebook_version");
  // For "a" and "v1" this gives "normalization/rules/a.v1.json".
  const std::string relative = base::Join({kRuleBookRelativeDir, n + "." + v + ".json"});
  const std::vector<std::string> candidates = BuildRuleBookPathCandidates(relative);
  for (const std::string& candidate : candidates) {
    // stat follows links and accepts any kind of entry, a directory included.
    if (PathExists(candidate)) return candidate;
  }
  // With nothing found, the caller's load then fails on the highest-priority location.
  return candidates.front();
}

std::string GetRuleBookSearchGlob() {
  // The environment branch does not check that the directory exists; the program-directory branch
  // below does.
  if (std::string dir = RuleBookDirFromEnv(); !dir.empty()) return base::Join({dir, "*.json"});
  if (const auto& program_dir = ProgramDirectory(); program_dir.has_value()) {
    const std::string dir = base::Join({*program_dir, kRuleBookRelativeDir});
    if (IsDirectory(dir)) return base::Join({dir, "*.json"});
  }
  return base::Join({kRuleBookRelativeDir, "*.json"});
}

base::StatusOr<rulebook::RuleBook> ValidateRuleBookSpec(std::string_view name,
                                                        std::string_view version,
                                                        std::string* path) {
  // Cleared first, so an invalid spec leaves it empty rather than holding a stale value.
  path->clear();
  auto file = BuildRuleBookFilePath(name, version);
  if (!file.ok()) return file.status();
  *path = *file;
  return rulebook::LoadRuleBookFromFile(*file);
}

}  // namespace normalization
