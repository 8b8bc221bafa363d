// The pure pieces of the one-time copy of the legacy flat list ("is_os" of the
// main database) into the basic repository: the "legacy_base_iso_" keys of
// the basic repository's "flags_json" with their reading rules, the legacy
// path normalization, and the catalogue record built from a legacy row.
//
// The start-up step that runs the copy and hands the copied records to the
// metadata backfill lives above, in startup/legacy_migration.h, because the
// backfill belongs to the normalization layer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/time.h"
#include "legacy/isos.h"
#include "models/repoiso.h"

namespace legacy {

// Keys of the basic repository's "flags_json" written by the migration.
inline constexpr char kLegacyMigratedKey[] = "legacy_base_iso_to_repoisos_migrated";
inline constexpr char kLegacyMigratedAtKey[] = "legacy_base_iso_to_repoisos_migrated_at";
inline constexpr char kLegacyMigratedCountKey[] = "legacy_base_iso_to_repoisos_migrated_count";
inline constexpr char kLegacySkippedCountKey[] = "legacy_base_iso_to_repoisos_skipped_count";
inline constexpr char kLegacySourceKey[] = "legacy_base_iso_to_repoisos_source";
// The value of kLegacySourceKey.
inline constexpr char kLegacySourceValue[] = "legacy_base_isos_table";
// Keys written by the migration notice when it is first shown.
inline constexpr char kLegacyNoticeShownKey[] = "legacy_base_iso_to_repoisos_notice_shown";
inline constexpr char kLegacyNoticeShownAtKey[] = "legacy_base_iso_to_repoisos_notice_shown_at";
// Keys written when the basic repository's records were handed to the
// metadata backfill.
inline constexpr char kLegacyBackfillDoneKey[] = "legacy_base_iso_repoisos_metadata_backfill_done";
inline constexpr char kLegacyBackfillAtKey[] = "legacy_base_iso_repoisos_metadata_backfill_at";
inline constexpr char kLegacyBackfillCountKey[] =
    "legacy_base_iso_repoisos_metadata_backfill_count";

// Reading rules of these keys on an object read by models::ReadFlagsObject:
// a flag is set only when its value is the JSON literal true; a text is the
// value when it is a JSON string, else ""; a count is any JSON number
// truncated toward zero (clamped to the 64-bit range), anything else or an
// absent key 0.
bool legacyFlagIsSet(const nlohmann::json& flags, std::string_view key);
std::string legacyFlagText(const nlohmann::json& flags, std::string_view key);
int64_t legacyFlagCount(const nlohmann::json& flags, std::string_view key);

// The time stamp written into these keys: `t` in UTC, whole seconds, as
// "2006-01-02T15:04:05Z".
std::string legacyFlagTimestamp(const base::Time& t);

// A legacy path made relative to the basic repository's absolute root
// (`basic_root`, clean): trimmed, backslashes taken as "/", cleaned
// lexically. An absolute path must lie strictly below the root; a relative
// one is taken as relative to the root and must not climb out of it. The
// result is clean, "/"-separated and never "." or "..".
// Errors (kInvalid): "empty legacy path", "legacy absolute path out of basic
// repo root", "invalid legacy relative path".
base::StatusOr<std::string> normalizeLegacyISOPathForRepo(std::string_view basic_root,
                                                          std::string_view legacy_path);

// The catalogue record copied from a legacy row whose path normalized to
// `rel_path`: UUID, mount path, MD5 and mounted flag as stored; the file name
// trimmed, or the last element of `rel_path` when blank; the tags trimmed, or
// ExtractTagsFromFileName of that file name when blank; size -1 (not
// measured); not missing, not classified; no id.
models::RepoISO buildRepoISOFromLegacy(const legacy::ISOs& legacy, const std::string& rel_path);

}  // namespace legacy
