/*
 * Hands out shared, read-only rule engines keyed by book name and version. getRuleEngineForRepo
 * resolves a repository's binding to a name and version. getRuleEngineForBook looks the
 * "name@version" key up in a process-wide map guarded by a shared mutex, and on a miss calls
 * loadRuleEngineByBookSpec to validate the book file and build the engine. Every load, good or
 * failed, overwrites the global load status and writes one log line. A failure yields the single
 * shared noop engine, which is then cached like any other result. DefaultOSRelocationRuleEngine is
 * a function-local static kept outside the map, and it is forced before any cache lookup.
 */
#include "normalization/rulebook_engine_cache.h"

#include <cinttypes>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "normalization/rulebook/default_books.h"
#include "normalization/rulebook_binding.h"
#include "normalization/rulebook_search_path.h"
#include "normalization/rulebook_spec.h"
#include "normalization/rulebook_status.h"

namespace normalization {
namespace {

using EnginePtr = std::shared_ptr<const rulebook::Engine>;

// The noop engine, built once; shared by every fallback.
const EnginePtr& NoopEngine() {
  // Built from the embedded noop book on the first call. The function-local static initialises
  // once, even with concurrent callers, so every fallback hands out this same pointer and fallback
  // results compare equal.
  static const EnginePtr engine = std::make_shared<const rulebook::Engine>(
      rulebook::MustNewEngine(rulebook::DefaultNoopRuleBook()));
  return engine;
}

// Joins the parts without trimming or lowering: name "a" and version "v1" give "a@v1", while "A"
// and "a" give two separate keys.
std::string CacheKey(std::string_view name, std::string_view version) {
  std::string key(name);
  key += '@';
  key += version;
  return key;
}

// Hits take the reader lock and run concurrently. The writer lock is taken only to store a freshly
// loaded engine or to clear the map.
base::SharedMutex ruleBookEngineCacheMu;
std::map<std::string, EnginePtr> ruleBookEngineCache DS_GUARDED_BY(ruleBookEngineCacheMu);

// Status for a fallback: source "embedded", zero rules, the noop book's name and the default
// version. It also holds the path that was tried and the error; the tests show that path is empty
// when the spec is rejected before any path is built.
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
  SetDefaultRuleBookLoadStatus(status);
}

}  // namespace

std::shared_ptr<const rulebook::Engine> getRuleEngineForRepo(uint64_t repo_id, orm::Conn& repo_db) {
  const RuleBookSpec spec = ResolveRepoRuleBookBinding(repo_id, repo_db);
  // The repository id travels on only so that a fresh load can put it in its log line.
  return getRuleEngineForBook(repo_id, spec.Name, spec.Version);
}

std::shared_ptr<const rulebook::Engine> getRuleEngineForBook(uint64_t repo_id,
                                                             std::string_view name,
                                                             std::string_view version) {
  // The start-up load comes first, so its status never overwrites a later one.
  DefaultOSRelocationRuleEngine();
  const std::string key = CacheKey(name, version);
  {
    base::ReaderMutexLock lock(&ruleBookEngineCacheMu);
    auto it = ruleBookEngineCache.find(key);
    // A hit returns the cached pointer without touching the load status and without logging.
    if (it != ruleBookEngineCache.end()) return it->second;
  }
  // Runs with no lock held, so concurrent callers that miss on the same key each load the book,
  // log, set the status and keep the engine they built.
  EnginePtr engine = loadRuleEngineByBookSpec(repo_id, name, version);
  {
    base::WriterMutexLock lock(&ruleBookEngineCacheMu);
    // operator[] inserts the key or overwrites a store made meanwhile by another caller.
    ruleBookEngineCache[key] = engine;
  }
  return engine;
}

std::shared_ptr<const rulebook::Engine> loadRuleEngineByBookSpec(uint64_t repo_id,
                                                                 std::string_view name,
                                                                 std::string_view version) {
  std::string path;
  auto book = ValidateRuleBookSpec(name, version, &path);
  // ValidateRuleBookSpec fills path with the file it chose, and both the status and the quoted log
  // field carry it.
  if (!book.ok()) {
    RecordFallback(path, book.status().message());
    base::Log(base::StrFormat("RuleBook: load file failed repo_id=%" PRIu64
                              " path=%s error=%s fallback=embedded",
                              repo_id, base::Quote(path).c_str(), book.status().message().c_str()));
    return NoopEngine();
  }
  // The book decoded but the engine rejected it; in the tests, a blank name inside the file fails
  // here with "rule book name required".
  auto engine = rulebook::NewEngine(*book);
  if (!engine.ok()) {
    RecordFallback(path, engine.status().message());
    base::Log(base::StrFormat(
        "RuleBook: build engine failed repo_id=%" PRIu64 " path=%s error=%s fallback=embedded",
        repo_id, base::Quote(path).c_str(), engine.status().message().c_str()));
    return NoopEngine();
  }
  // Name and version come from inside the file, not from the request: a.v1.json declaring name b
  // and version v9 records b and v9.
  RuleBookLoadStatus status;
  status.Source = "file";
  status.FilePath = path;
  status.UsingFallback = false;
  status.BookName = book->Name;
  status.BookVersion = book->Version;
  status.RuleCount = static_cast<int64_t>(book->Rules.size());
  status.UpdatedAt = base::Time::Now();
  SetDefaultRuleBookLoadStatus(status);
  base::Log(base::StrFormat(
      "RuleBook: loaded file repo_id=%" PRIu64 " path=%s name=%s version=%s rules=%zu", repo_id,
      base::Quote(path).c_str(), book->Name.c_str(), book->Version.c_str(), book->Rules.size()));
  // The built engine is moved into a new shared object, so each successful load yields a pointer
  // distinct from every earlier load of the same key.
  return std::make_shared<const rulebook::Engine>(std::move(engine).value());
}

void InvalidateRuleBookEngineCache() {
  // Only the cache's references go; holders keep their engines alive.
  base::WriterMutexLock lock(&ruleBookEngineCacheMu);
  ruleBookEngineCache.clear();
}

const std::shared_ptr<const rulebook::Engine>& DefaultOSRelocationRuleEngine() {
  // Logged with repo id 0. It goes through the loader but never through the map, so invalidation
  // cannot replace it.
  static const EnginePtr engine =
      loadRuleEngineByBookSpec(0, kDefaultOSRelocationBookName, kDefaultBookVersion);
  return engine;
}

}  // namespace normalization
