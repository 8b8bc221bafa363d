/*
 * Decides which rule book a repository uses. DecodeBindingFlags pulls the two binding keys from
 * flags_json. ResolveEffectiveRuleBookBinding turns them, or auto_normalize, into a name, version,
 * source and note. ResolveRepoRuleBookBindingOf reduces that to a RuleBookSpec and logs any
 * binding that is not explicit.
 */
#include "normalization/rulebook_binding.h"

#include <cinttypes>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "json/decode.h"
#include "normalization/rulebook/loader.h"
#include "normalization/rulebook/text.h"
#include "orm/db.h"

namespace normalization {
namespace {

// The binding keys of "flags_json" (RepoRuleBookFlags): each, when present
// and not null, must be a string; other keys are left to their owners.
struct RepoRuleBookFlags {
  std::string RuleBookName;
  std::string RuleBookVersion;

  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member(kFlagRuleBookName, &RepoRuleBookFlags::RuleBookName),
                           json::Member(kFlagRuleBookVersion, &RepoRuleBookFlags::RuleBookVersion));
  }
};

// Unlike rule book decoding, unknown keys are accepted here, since flags_json also carries other
// keys.
constexpr json::DecodeOptions kBindingFlagsDecoding{
    .file_wording = json::FileWording{.document = "flags_json"}};

base::StatusOr<RepoRuleBookFlags> DecodeBindingFlags(std::string_view text) {
  RepoRuleBookFlags flags;
  // Empty or blank flags_json means no binding rather than a parse error.
  if (base::TrimUnicodeSpace(text).empty()) return flags;
  nlohmann::json value;
  try {
    // parse takes the whole text, so anything after the first value, as in "{} x", is an error.
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::InvalidError(rulebook::JsonErrorText(e));
  }
  if (value.is_null()) return flags;
  RETURN_IF_ERROR(json::DecodeParsed(value, &flags, kBindingFlagsDecoding));
  return flags;
}

}  // namespace

ResolvedRuleBookBinding ResolveEffectiveRuleBookBinding(const models::RepoInfo& info) {
  ResolvedRuleBookBinding out;
  out.RawFlagsJSON = info.FlagsJSON;
  auto flags = DecodeBindingFlags(info.FlagsJSON);
  if (!flags.ok()) {
    out.Source = "invalid-flags-fallback";
    out.ResolutionNote = flags.status().message();
    return out;
  }
  // Values are trimmed and lower-cased first, so " V7 " becomes "v7" and blank values count as
  // absent.
  const std::string name = rulebook::LowerTrim(flags->RuleBookName);
  std::string version = rulebook::LowerTrim(flags->RuleBookVersion);
  if (!name.empty()) {
    const bool version_was_empty = version.empty();
    // A name with no version, or with a blank one, binds to the default version.
    if (version_was_empty) version = kDefaultBookVersion;
    if (IsSafeBookName(name) && IsBookVersion(version)) {
      out.Name = name;
      out.Version = version;
      out.Source = "explicit";
      out.Explicit = true;
      return out;
    }
    // An unacceptable name or version keeps noop/v1, and the note quotes the normalized values,
    // e.g. name "bad_name" version "v1".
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
  // auto_normalize chooses the default OS relocation book only when there are no binding keys at
  // all. Otherwise the defaults give the source default-noop.
  if (info.AutoNormalize) {
    out.Name = kDefaultOSRelocationBookName;
    out.Version = kDefaultBookVersion;
    out.Source = "legacy-auto-normalize";
    out.ResolutionNote = "missing explicit binding, inferred from auto_normalize=true";
  }
  return out;
}

RuleBookSpec ResolveRepoRuleBookBinding(uint64_t repo_id, orm::Conn& repo_db) {
  // The row with id 1 is read whatever repo_id is; repo_id only labels the log lines.
  return ResolveRepoRuleBookBindingOf(
      repo_id, repo_db.First<models::RepoInfo>("id = ?", {int64_t{1}}, "id"));
}

RuleBookSpec ResolveRepoRuleBookBindingOf(uint64_t repo_id,
                                          const base::StatusOr<models::RepoInfo>& row) {
  if (!row.ok()) {
    // A missing row is the ordinary no-binding case and is not logged.
    if (!row.status().IsNotFound()) {
      base::Log(base::StrFormat(
          "RuleBook: query repo_info failed repo_id=%" PRIu64 " error=%s fallback=%s@%s", repo_id,
          row.status().message().c_str(), kNoopBookName, kDefaultBookVersion));
    }
    return {kNoopBookName, kDefaultBookVersion};
  }
  ResolvedRuleBookBinding binding = ResolveEffectiveRuleBookBinding(*row);
  // Every source that is not explicit, default-noop included, logs a line on each call, because
  // nothing is cached here.
  if (binding.Source != "explicit") {
    base::Log(base::StrFormat(
        "RuleBook: derived binding repo_id=%" PRIu64 " source=%s name=%s version=%s note=%s",
        repo_id, binding.Source.c_str(), binding.Name.c_str(), binding.Version.c_str(),
        base::Quote(binding.ResolutionNote).c_str()));
  }
  return {binding.Name, binding.Version};
}

}  // namespace normalization
