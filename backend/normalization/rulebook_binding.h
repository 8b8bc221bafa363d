// The binding of a repository to a rule book: two keys of its metadata
// row's "flags_json", or without them its "auto_normalize" switch.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "models/repo_info.h"
#include "normalization/rulebook_spec.h"

namespace orm {
class Conn;
}

namespace normalization {

// Keys of the binding inside "flags_json".
inline constexpr char kFlagRuleBookName[] = "rulebook_name";
inline constexpr char kFlagRuleBookVersion[] = "rulebook_version";

// The effective binding of a repository.
struct ResolvedRuleBookBinding {
  std::string Name = kNoopBookName;
  std::string Version = kDefaultBookVersion;
  // "explicit", "invalid-flags-fallback", "invalid-binding-fallback",
  // "legacy-auto-normalize" or "default-noop".
  std::string Source = "default-noop";
  bool Explicit = false;       // only for "explicit"
  std::string RawFlagsJSON;    // the row's "flags_json" as stored
  std::string ResolutionNote;  // why a fallback was taken
};

// Decides the book of a metadata row from its "flags_json" binding keys and,
// without a binding, its "auto_normalize" switch. Reads nothing else; never
// fails (a broken binding resolves to the noop book with a note).
ResolvedRuleBookBinding ResolveEffectiveRuleBookBinding(const models::RepoInfo& info);

// The book of a stored repository: reads the metadata row (id 1) of `repo_db`
// and resolves it. No row gives noop/v1 silently; a failed query gives
// noop/v1 and a log line; a binding that is not explicit logs the derived
// binding (on every call).
RuleBookSpec ResolveRepoRuleBookBinding(uint64_t repo_id, orm::Conn& repo_db);
// The same from the outcome of a read of that row already made.
RuleBookSpec ResolveRepoRuleBookBindingOf(uint64_t repo_id,
                                          const base::StatusOr<models::RepoInfo>& row);

}  // namespace normalization
