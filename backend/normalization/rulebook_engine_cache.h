// The rule engines handed out to repositories: built from their books on
// first use and kept in one cache shared by all repositories, with the noop
// engine as every failure's fallback.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "normalization/rulebook/engine.h"

namespace orm {
class Conn;
}

namespace normalization {

// The engine for a repository: ResolveRepoRuleBookBinding, then the cache.
// Always returns an engine (the noop engine when the book cannot be used).
// The engine stays valid for the holder after the cache is invalidated.
std::shared_ptr<const rulebook::Engine> getRuleEngineForRepo(uint64_t repo_id, orm::Conn& repo_db);

// The cached engine of the book "<name>@<version>", loaded with
// loadRuleEngineByBookSpec on a miss (outside the lock; the later store wins).
std::shared_ptr<const rulebook::Engine> getRuleEngineForBook(uint64_t repo_id,
                                                             std::string_view name,
                                                             std::string_view version);

// Loads a book into a new engine, recording the load status and logging one
// "RuleBook: ..." line; falls back to the noop engine on any failure. The
// repository id only appears in the log line.
std::shared_ptr<const rulebook::Engine> loadRuleEngineByBookSpec(uint64_t repo_id,
                                                                 std::string_view name,
                                                                 std::string_view version);

// Forgets every cached engine. Engines already handed out stay usable.
void InvalidateRuleBookEngineCache();

// The engine of "default-os-relocation" "v1" (or the noop engine when that
// failed), loaded once on first use and never replaced; not part of the
// cache. Start-up calls InitRuleBookProvider() (rulebook_provider.h) so that
// the load, its status and its log line happen before requests are served.
const std::shared_ptr<const rulebook::Engine>& DefaultOSRelocationRuleEngine();

}  // namespace normalization
