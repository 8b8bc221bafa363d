/*
 * Serves the rule book endpoints: the list of book files with a count of valid ones, the default
 * engine's load status, and reading or changing one repository's binding. Reading and binding both
 * go through catalogue functions that hand back a RuleBookBinding. When its failure is set,
 * answerBindingFailure turns the step that stopped into a status and text; otherwise the handler
 * answers from the binding's fields. The update decodes its body itself but leaves any refusal of
 * it to BindRuleBook, so a bad body is answered in step order, after the repository's database and
 * metadata row.
 */
#include "handlers/rulebooks.h"

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/step_outcome.h"
#include "catalogue/rulebook_binding.h"
#include "handlers/request_helpers.h"
#include "json/decode.h"
#include "json/json.h"
#include "models/flags_json.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "normalization/rulebook/text.h"
#include "normalization/rulebook_binding.h"
#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_listing.h"
#include "normalization/rulebook_search_path.h"
#include "normalization/rulebook_spec.h"
#include "normalization/rulebook_status.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kPrepareDBFailed[] = "prepare repo db failed: ";
constexpr char kLoadInfoFailed[] = "load repo_info failed: ";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kBookInvalid[] = "rulebook spec invalid or file unreadable";
constexpr char kUpdateInfoFailed[] = "update repo_info failed: ";
constexpr char kBindingUpdated[] = "repo rulebook binding updated";
}  // namespace answers

// The PUT body, where JsonMembers maps each JSON key to its field for json::DecodeBody. A key of
// the wrong type fails the decode, an unknown key is ignored, and an absent key leaves its field
// empty.
struct repoRuleBookBindingPayload {
  std::string RuleBookName;
  std::string RuleBookVersion;
  static constexpr auto JsonMembers() {
    return std::make_tuple(
        json::Member("rulebook_name", &repoRuleBookBindingPayload::RuleBookName),
        json::Member("rulebook_version", &repoRuleBookBindingPayload::RuleBookVersion));
  }
};

// The answer of a read or a binding that stopped.
void answerBindingFailure(web::Context& ctx, const catalogue::RuleBookBinding& done) {
  using catalogue::BindingStep;
  // Callers reach here only when failure is set, so it is dereferenced without a check.
  const base::StepFailure<BindingStep>& f = *done.failure;
  const std::string& cause = f.cause.message();
  switch (f.step) {
    case BindingStep::kOpenDB:
      return ctx.JSONError(400, answers::kPrepareDBFailed + cause);
    case BindingStep::kRepoInfo:
      return ctx.JSONError(500, answers::kLoadInfoFailed + cause);
    case BindingStep::kInvalidBody:
      return ctx.JSONError(400, answers::kInvalidRequest);
    case BindingStep::kInvalidInput:
      // The cause text is the whole answer, such as "invalid rulebook_name".
      return ctx.JSONError(400, cause);
    // Echoes the input as normalized and the file path tried. A name "ABSENT" with version " V2 "
    // comes back as "absent", "v2" and a path ending in absent.v2.json, with the load error in
    // "details".
    case BindingStep::kBookInvalid:
      return ctx.JSON(400, json::Map({{"error", answers::kBookInvalid},
                                      {"rulebook_name", done.input.name},
                                      {"rulebook_version", done.input.version},
                                      {"path", done.book_path},
                                      {"details", cause}}));
    case BindingStep::kUpdateFlags:
      return ctx.JSONError(500, answers::kUpdateInfoFailed + cause);
  }
}

}  // namespace

void ListRuleBooks(web::Context& ctx) {
  const std::vector<normalization::AvailableRuleBook> books =
      normalization::ListAvailableRuleBooks();
  json::Value items = json::Value::array();
  int64_t valid = 0;
  // Counts the valid books in the same pass that builds the items; invalid books are still listed
  // and still counted in "total".
  for (const auto& book : books) {
    if (book.Valid) ++valid;
    items.push_back(normalization::AvailableRuleBookToJson(book));
  }
  ctx.JSON(200, json::Map({{"total", static_cast<int64_t>(books.size())},
                           {"valid_count", valid},
                           {"items", std::move(items)}}));
}

void GetRuleBookStatus(web::Context& ctx) {
  ctx.JSON(200, json::ToJson(normalization::GetDefaultRuleBookLoadStatus()));
}

void GetRepoRuleBookBinding(web::Context& ctx, const Services& services) {
  // On a missing id or an unknown repository the helper has already answered, so the handler only
  // returns.
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx, services);
  if (!repo) return;
  const catalogue::RuleBookBinding read = catalogue::ReadRuleBookBinding(*services.registry, *repo);
  if (read.failure) return answerBindingFailure(ctx, read);
  // Resolves what the stored flags mean. A name that breaks the naming rules falls back to the
  // noop book with a note, while "raw_flags_json" still shows the text as stored.
  const normalization::ResolvedRuleBookBinding binding =
      normalization::ResolveEffectiveRuleBookBinding(read.info);
  ctx.JSON(200, json::Map({{"repo_id", repo->ID},
                           {"rulebook_name", binding.Name},
                           {"rulebook_version", binding.Version},
                           {"binding_source", binding.Source},
                           {"explicit_binding", binding.Explicit},
                           {"resolution_note", binding.ResolutionNote},
                           {"raw_flags_json", read.info.FlagsJSON}}));
}

void UpdateRepoRuleBookBinding(web::Context& ctx, const Services& services) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx, services);
  if (!repo) return;
  // Decoded here, answered in its turn: after the metadata row.
  repoRuleBookBindingPayload payload;
  std::optional<catalogue::BindingInput> requested;
  // A body that fails to decode leaves `requested` empty, and BindRuleBook refuses it as
  // kInvalidBody only after opening the database and reading the metadata row.
  if (json::DecodeBody(ctx.Body(), &payload).ok()) {
    requested = catalogue::BindingInput{payload.RuleBookName, payload.RuleBookVersion};
  }
  const catalogue::RuleBookBinding done =
      catalogue::BindRuleBook(*services.registry, *repo, requested);
  if (done.failure) return answerBindingFailure(ctx, done);
  // The answer reports the book actually bound after normalization, its file, its rule count and
  // the full flags text as now stored.
  ctx.JSON(200, json::Map({{"message", answers::kBindingUpdated},
                           {"repo_id", repo->ID},
                           {"rulebook_name", done.input.name},
                           {"rulebook_version", done.input.version},
                           {"path", done.book_path},
                           {"book_name", done.book_name},
                           {"rule_count", done.rule_count},
                           {"flags_json", done.flags_json}}));
}

}  // namespace handlers
