#include "normalization/rulebook_provider.h"

#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "json/decode.h"
#include "normalization/rulebook/default_books.h"
#include "normalization/rulebook/loader.h"
#include "normalization/rulebook/text.h"
#include "normalization/rulebook_status.h"
#include "orm/db.h"

namespace normalization {
namespace {

using EnginePtr = std::shared_ptr<const rulebook::Engine>;

const RE2& bookNameSafePattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9-]*$");
  return pattern;
}

const RE2& bookVersionPattern() {
  static const RE2 pattern("^v[0-9]+$");
  return pattern;
}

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
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return base::Dir(buf);
  }();
  return dir;
}

// $DISCSHELF_RULEBOOK_DIR trimmed; empty when unset or blank.
std::string RuleBookDirFromEnv() {
  const char* value = std::getenv(kRuleBookDirEnv);
  if (value == nullptr) return "";
  return base::TrimUnicodeSpace(value);
}

// The noop engine, built once; shared by every fallback.
const EnginePtr& NoopEngine() {
  static const EnginePtr engine = std::make_shared<const rulebook::Engine>(
      rulebook::MustNewEngine(rulebook::DefaultNoopRuleBook()));
  return engine;
}

std::string CacheKey(std::string_view name, std::string_view version) {
  std::string key(name);
  key += '@';
  key += version;
  return key;
}

std::shared_mutex ruleBookEngineCacheMu;
std::map<std::string, EnginePtr> ruleBookEngineCache;  // guarded by ruleBookEngineCacheMu

// The binding keys of "flags_json" (repoRuleBookFlags): each, when present
// and not null, must be a string; other keys are left to their owners.
struct repoRuleBookFlags {
  std::string RuleBookName;
  std::string RuleBookVersion;

  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member(kFlagRuleBookName, &repoRuleBookFlags::RuleBookName),
                           json::Member(kFlagRuleBookVersion, &repoRuleBookFlags::RuleBookVersion));
  }
};

constexpr json::DecodeOptions kBindingFlagsDecoding{
    .file_wording = json::FileWording{.document = "flags_json"}};

base::StatusOr<repoRuleBookFlags> DecodeBindingFlags(std::string_view text) {
  repoRuleBookFlags flags;
  if (base::TrimUnicodeSpace(text).empty()) return flags;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::InvalidError(rulebook::JsonErrorText(e));
  }
  if (value.is_null()) return flags;
  RETURN_IF_ERROR(json::DecodeParsed(value, &flags, kBindingFlagsDecoding));
  return flags;
}

void RecordFallback(const std::string& path, const std::string& error) {
  RuleBookLoadStatus status;
  status.Source = "embedded";
  status.FilePath = path;
  status.UsingFallback = true;
  status.LastError = error;
  status.BookName = kNoopBookName;
  status.BookVersion = kDefaultBookVersion;
  status.RuleCount = 0;
  status.UpdatedAt = base::Time::Now();
  setDefaultRuleBookLoadStatus(status);
}

}  // namespace

bool IsSafeBookName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), bookNameSafePattern());
}

bool IsBookVersion(std::string_view version) {
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), bookVersionPattern());
}

std::vector<std::string> buildRuleBookPathCandidates(std::string_view relative_path) {
  std::vector<std::string> candidates;
  if (std::string dir = RuleBookDirFromEnv(); !dir.empty()) {
    candidates.push_back(base::Join({dir, base::Base(relative_path)}));
  }
  if (const auto& program_dir = ProgramDirectory(); program_dir.has_value()) {
    candidates.push_back(base::Join({*program_dir, relative_path}));
  }
  candidates.emplace_back(relative_path);
  return candidates;
}

base::StatusOr<std::string> buildRuleBookFilePath(std::string_view name, std::string_view version) {
  const std::string n = rulebook::LowerTrim(name);
  const std::string v = rulebook::LowerTrim(version);
  if (!IsSafeBookName(n)) return base::InvalidError("invalid rulebook_name");
  if (!IsBookVersion(v)) return base::InvalidError("invalid rulebook_version");
  const std::string relative = base::Join({kRuleBookRelativeDir, n + "." + v + ".json"});
  const std::vector<std::string> candidates = buildRuleBookPathCandidates(relative);
  for (const std::string& candidate : candidates) {
    if (PathExists(candidate)) return candidate;
  }
  return candidates.front();
}

std::string getRuleBookSearchGlob() {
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
  path->clear();
  auto file = buildRuleBookFilePath(name, version);
  if (!file.ok()) return file.status();
  *path = *file;
  return rulebook::LoadRuleBookFromFile(*file);
}

nlohmann::ordered_json AvailableRuleBookToJson(const AvailableRuleBook& entry) {
  nlohmann::ordered_json out = {
      {"name", entry.Name},   {"version", entry.Version},    {"path", entry.Path},
      {"valid", entry.Valid}, {"book_name", entry.BookName}, {"rule_count", entry.RuleCount},
  };
  if (!entry.Error.empty()) out["error"] = entry.Error;
  return out;
}

std::vector<AvailableRuleBook> ListAvailableRuleBooks() {
  const std::string pattern = getRuleBookSearchGlob();
  std::vector<AvailableRuleBook> entries;
  // GLOB_PERIOD: "*" also matches a leading dot, so ".json" is listed (and
  // reported as a bad file name) like any other file.
  glob_t matches{};
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &matches);
  if (rc == GLOB_NOSPACE) {
    ::globfree(&matches);
    AvailableRuleBook entry;
    entry.Path = pattern;
    entry.Error = "glob " + pattern + ": out of memory";
    entries.push_back(std::move(entry));
    return entries;
  }
  std::vector<std::string> paths;
  if (rc == 0) paths.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  ::globfree(&matches);
  std::sort(paths.begin(), paths.end());

  for (const std::string& path : paths) {
    AvailableRuleBook entry;
    entry.Path = path;
    std::string stem = base::Base(path);
    if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
    const size_t dot = stem.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot == stem.size() - 1) {
      entry.Error = "invalid filename, expected <name>.<version>.json";
      entries.push_back(std::move(entry));
      continue;
    }
    entry.Name = rulebook::LowerTrim(std::string_view(stem).substr(0, dot));
    entry.Version = rulebook::LowerTrim(std::string_view(stem).substr(dot + 1));
    std::string tried;
    auto book = ValidateRuleBookSpec(entry.Name, entry.Version, &tried);
    if (!book.ok()) {
      entry.Error = book.status().message();
    } else {
      entry.Valid = true;
      entry.BookName = book->Name;
      entry.RuleCount = static_cast<int64_t>(book->Rules.size());
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

ResolvedRuleBookBinding ResolveEffectiveRuleBookBinding(const models::RepoInfo& info) {
  ResolvedRuleBookBinding out;
  out.RawFlagsJSON = info.FlagsJSON;
  auto flags = DecodeBindingFlags(info.FlagsJSON);
  if (!flags.ok()) {
    out.Source = "invalid-flags-fallback";
    out.ResolutionNote = flags.status().message();
    return out;
  }
  const std::string name = rulebook::LowerTrim(flags->RuleBookName);
  std::string version = rulebook::LowerTrim(flags->RuleBookVersion);
  if (!name.empty()) {
    const bool version_was_empty = version.empty();
    if (version_was_empty) version = kDefaultBookVersion;
    if (IsSafeBookName(name) && IsBookVersion(version)) {
      out.Name = name;
      out.Version = version;
      out.Source = "explicit";
      out.Explicit = true;
      return out;
    }
    out.Source = "invalid-binding-fallback";
    out.ResolutionNote =
        "invalid binding name=" + base::Quote(name) + " version=" + base::Quote(version);
    return out;
  }
  if (!version.empty()) {
    out.Source = "invalid-binding-fallback";
    out.ResolutionNote = "missing rulebook_name";
    return out;
  }
  if (info.AutoNormalize) {
    out.Name = kDefaultOSRelocationBookName;
    out.Version = kDefaultBookVersion;
    out.Source = "legacy-auto-normalize";
    out.ResolutionNote = "missing explicit binding, inferred from auto_normalize=true";
  }
  return out;
}

RuleBookSpec resolveRepoRuleBookBinding(uint64_t repo_id, orm::Conn& repo_db) {
  return resolveRepoRuleBookBindingOf(
      repo_id, repo_db.First<models::RepoInfo>("id = ?", {int64_t{1}}, "id"));
}

RuleBookSpec resolveRepoRuleBookBindingOf(uint64_t repo_id,
                                          const base::StatusOr<models::RepoInfo>& row) {
  if (!row.ok()) {
    if (!row.status().IsNotFound()) {
      base::Log(base::StrFormat(
          "RuleBook: query repo_info failed repo_id=%" PRIu64 " error=%s fallback=%s@%s", repo_id,
          row.status().message().c_str(), kNoopBookName, kDefaultBookVersion));
    }
    return {kNoopBookName, kDefaultBookVersion};
  }
  ResolvedRuleBookBinding binding = ResolveEffectiveRuleBookBinding(*row);
  if (binding.Source != "explicit") {
    base::Log(base::StrFormat(
        "RuleBook: derived binding repo_id=%" PRIu64 " source=%s name=%s version=%s note=%s",
        repo_id, binding.Source.c_str(), binding.Name.c_str(), binding.Version.c_str(),
        base::Quote(binding.ResolutionNote).c_str()));
  }
  return {binding.Name, binding.Version};
}

std::shared_ptr<const rulebook::Engine> getRuleEngineForRepo(uint64_t repo_id, orm::Conn& repo_db) {
  const RuleBookSpec spec = resolveRepoRuleBookBinding(repo_id, repo_db);
  return getRuleEngineForBook(repo_id, spec.Name, spec.Version);
}

std::shared_ptr<const rulebook::Engine> getRuleEngineForBook(uint64_t repo_id,
                                                             std::string_view name,
                                                             std::string_view version) {
  // The start-up load comes first, so its status never overwrites a later one.
  DefaultOSRelocationRuleEngine();
  const std::string key = CacheKey(name, version);
  {
    std::shared_lock lock(ruleBookEngineCacheMu);
    auto it = ruleBookEngineCache.find(key);
    if (it != ruleBookEngineCache.end()) return it->second;
  }
  EnginePtr engine = loadRuleEngineByBookSpec(repo_id, name, version);
  {
    std::unique_lock lock(ruleBookEngineCacheMu);
    ruleBookEngineCache[key] = engine;
  }
  return engine;
}

std::shared_ptr<const rulebook::Engine> loadRuleEngineByBookSpec(uint64_t repo_id,
                                                                 std::string_view name,
                                                                 std::string_view version) {
  std::string path;
  auto book = ValidateRuleBookSpec(name, version, &path);
  if (!book.ok()) {
    RecordFallback(path, book.status().message());
    base::Log(base::StrFormat("RuleBook: load file failed repo_id=%" PRIu64
                              " path=%s error=%s fallback=embedded",
                              repo_id, base::Quote(path).c_str(), book.status().message().c_str()));
    return NoopEngine();
  }
  auto engine = rulebook::NewEngine(*book);
  if (!engine.ok()) {
    RecordFallback(path, engine.status().message());
    base::Log(base::StrFormat(
        "RuleBook: build engine failed repo_id=%" PRIu64 " path=%s error=%s fallback=embedded",
        repo_id, base::Quote(path).c_str(), engine.status().message().c_str()));
    return NoopEngine();
  }
  RuleBookLoadStatus status;
  status.Source = "file";
  status.FilePath = path;
  status.UsingFallback = false;
  status.BookName = book->Name;
  status.BookVersion = book->Version;
  status.RuleCount = static_cast<int64_t>(book->Rules.size());
  status.UpdatedAt = base::Time::Now();
  setDefaultRuleBookLoadStatus(status);
  base::Log(base::StrFormat(
      "RuleBook: loaded file repo_id=%" PRIu64 " path=%s name=%s version=%s rules=%zu", repo_id,
      base::Quote(path).c_str(), book->Name.c_str(), book->Version.c_str(), book->Rules.size()));
  return std::make_shared<const rulebook::Engine>(std::move(engine).value());
}

void InvalidateRuleBookEngineCache() {
  // Only the cache's references go; holders keep their engines alive.
  std::unique_lock lock(ruleBookEngineCacheMu);
  ruleBookEngineCache.clear();
}

const std::shared_ptr<const rulebook::Engine>& DefaultOSRelocationRuleEngine() {
  static const EnginePtr engine =
      loadRuleEngineByBookSpec(0, kDefaultOSRelocationBookName, kDefaultBookVersion);
  return engine;
}

void InitRuleBookProvider() {
  bookNameSafePattern();
  bookVersionPattern();
  DefaultOSRelocationRuleEngine();
}

}  // namespace normalization
