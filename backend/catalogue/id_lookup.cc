/*
 * Turns id texts from a request path into unsigned keys and looks up a registry row or a catalogue
 * record by them. A text that does not parse gives the same kNotFound "record not found" as an
 * absent row.
 */
#include "catalogue/id_lookup.h"

#include "records/catalogue_queries.h"
#include "repository/registry_listing.h"

namespace catalogue {

std::optional<uint64_t> parseUnsignedID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects a digit before v * 10 + d can pass UINT64_MAX: with v = 1844674407370955161, the
    // digit 5 still fits (18446744073709551615) but 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

base::StatusOr<models::Repository> FindRepositoryByIDText(repository::Registry& registry,
                                                          std::string_view id_text) {
  std::optional<uint64_t> id = parseUnsignedID(id_text);
  if (!id) return base::NotFoundError("record not found");
  return repository::FindRegistryRow(registry, *id);
}

base::StatusOr<models::RepoISO> FindRecordByIDText(const repository::RepoDatabase& repo_db,
                                                   std::string_view id_text) {
  std::optional<uint64_t> id = parseUnsignedID(id_text);
  if (!id) return base::NotFoundError("record not found");
  return records::FindRecordByID(*repo_db.db, *id);
}

}  // namespace catalogue
