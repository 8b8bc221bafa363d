/*
 * Merges `updates` into one metadata row's flags_json: the current text is read and the merged
 * text written inside the same transaction, so keys changed by other writers in between are not
 * overwritten. The merged text is captured by reference out of the lambda and handed back only
 * when the transaction reports success.
 */
#include "repository/repo_info_flags.h"

#include "base/time.h"
#include "models/flags_json.h"
#include "models/repo_info.h"
#include "orm/tx.h"
#include "orm/value.h"

namespace repository {

base::StatusOr<std::string> UpdateRepoInfoFlags(orm::DB& repo_db, uint64_t info_id,
                                                const nlohmann::json& updates) {
  std::string new_text;
  base::Status st = repo_db.Transaction([&](orm::Tx& tx) -> base::Status {
    base::StatusOr<std::string> current =
        tx.QueryText("SELECT flags_json FROM repo_info WHERE id = ?", {orm::ToValue(info_id)});
    // NotFound is not an error here; the merge then starts from an empty text. Any other query
    // failure aborts the transaction unchanged.
    if (!current.ok() && !current.status().IsNotFound()) return current.status();
    const std::string existing = current.ok() ? *current : std::string();
    new_text = models::WriteFlagsObject(existing, updates);
    // The affected-row count is deliberately ignored, so zero rows updated still counts as
    // success.
    ASSIGN_OR_RETURN(
        int64_t affected,
        tx.Update<models::RepoInfo>(info_id, {{"flags_json", orm::ToValue(new_text)},
                                              {"updated_at", orm::ToValue(base::Time::Now())}}));
    (void)affected;
    return base::Status::Ok();
  });
  if (!st.ok()) return st;
  return new_text;
}

}  // namespace repository
