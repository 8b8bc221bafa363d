#include "handlers/rulebooks.h"

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "handlers/request_helpers.h"
#include "json/decode.h"
#include "json/json.h"
#include "models/flags_json.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "normalization/rulebook/text.h"
#include "normalization/rulebook_provider.h"
#include "normalization/rulebook_status.h"
#include "repository/repo_info_flags.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kLoadInfoFailed[] = "load repo_info failed: ";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kBookInvalid[] = "rulebook spec invalid or file unreadable";
constexpr char kUpdateInfoFailed[] = "update repo_info failed: ";
constexpr char kBindingUpdated[] = "repo rulebook binding updated";
}  // namespace answers
}  // namespace

namespace {

struct repoRuleBookBindingPayload {
  std::string RuleBookName;
  std::string RuleBookVersion;
  static constexpr auto JsonMembers() {
    return std::make_tuple(
        json::Member("rulebook_name", &repoRuleBookBindingPayload::RuleBookName),
        json::Member("rulebook_version", &repoRuleBookBindingPayload::RuleBookVersion));
  }
};

// What the binding endpoints work on.
struct LoadedRepoInfo {
  repository::RepoDatabase scoped;
  models::Repository repo;
  models::RepoInfo info;
};

// Loads the registry row, opens the repository database and ensures its
// metadata row; answers the request itself and gives nullopt on failure.
std::optional<LoadedRepoInfo> readRepoInfoByID(web::Context& ctx) {
  std::optional<models::Repository> repo = loadRepositoryOrAnswer(ctx);
  if (!repo) return std::nullopt;
  std::optional<repository::RepoDatabase> scoped = openRepoDBOrAnswer(ctx, *repo);
  if (!scoped) return std::nullopt;
  base::StatusOr<models::RepoInfo> info =
      repository::EnsureRepoInfoFromRepository(*scoped->db, *repo);
  if (!info.ok()) {
    ctx.JSONError(500, answers::kLoadInfoFailed + info.status().message());
    return std::nullopt;
  }
  return LoadedRepoInfo{std::move(*scoped), std::move(*repo), std::move(info).value()};
}

}  // namespace

base::StatusOr<BindingInput> normalizeBindingInput(std::string_view name,
                                                   std::string_view version) {
  BindingInput out;
  out.name = rulebook::LowerTrim(name);
  if (out.name.empty()) out.name = normalization::kNoopBookName;
  if (!normalization::IsSafeBookName(out.name)) {
    return base::InvalidError("invalid rulebook_name");
  }
  out.version = rulebook::LowerTrim(version);
  if (out.version.empty()) out.version = normalization::kDefaultBookVersion;
  if (!normalization::IsBookVersion(out.version)) {
    return base::InvalidError("invalid rulebook_version");
  }
  return out;
}

void ListRuleBooks(web::Context& ctx) {
  const std::vector<normalization::AvailableRuleBook> books =
      normalization::ListAvailableRuleBooks();
  json::Value items = json::Value::array();
  int64_t valid = 0;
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

void GetRepoRuleBookBinding(web::Context& ctx) {
  std::optional<LoadedRepoInfo> loaded = readRepoInfoByID(ctx);
  if (!loaded) return;
  const normalization::ResolvedRuleBookBinding binding =
      normalization::ResolveEffectiveRuleBookBinding(loaded->info);
  ctx.JSON(200, json::Map({{"repo_id", loaded->repo.ID},
                           {"rulebook_name", binding.Name},
                           {"rulebook_version", binding.Version},
                           {"binding_source", binding.Source},
                           {"explicit_binding", binding.Explicit},
                           {"resolution_note", binding.ResolutionNote},
                           {"raw_flags_json", loaded->info.FlagsJSON}}));
}

void UpdateRepoRuleBookBinding(web::Context& ctx) {
  std::optional<LoadedRepoInfo> loaded = readRepoInfoByID(ctx);
  if (!loaded) return;

  repoRuleBookBindingPayload payload;
  if (!json::DecodeBody(ctx.Body(), &payload).ok()) {
    ctx.JSONError(400, answers::kInvalidRequest);
    return;
  }
  base::StatusOr<BindingInput> input =
      normalizeBindingInput(payload.RuleBookName, payload.RuleBookVersion);
  if (!input.ok()) {
    ctx.JSONError(400, input.status().message());
    return;
  }

  std::string book_path;
  base::StatusOr<rulebook::RuleBook> book =
      normalization::ValidateRuleBookSpec(input->name, input->version, &book_path);
  if (!book.ok()) {
    ctx.JSON(400, json::Map({{"error", answers::kBookInvalid},
                             {"rulebook_name", input->name},
                             {"rulebook_version", input->version},
                             {"path", book_path},
                             {"details", book.status().message()}}));
    return;
  }

  // The binding keys go into the stored text, every other key kept.
  base::StatusOr<std::string> flags = repository::UpdateRepoInfoFlags(
      *loaded->scoped.db, loaded->info.ID,
      nlohmann::json{{normalization::kFlagRuleBookName, input->name},
                     {normalization::kFlagRuleBookVersion, input->version}});
  if (!flags.ok()) {
    ctx.JSONError(500, answers::kUpdateInfoFailed + flags.status().message());
    return;
  }
  normalization::InvalidateRuleBookEngineCache();

  ctx.JSON(200, json::Map({{"message", answers::kBindingUpdated},
                           {"repo_id", loaded->repo.ID},
                           {"rulebook_name", input->name},
                           {"rulebook_version", input->version},
                           {"path", book_path},
                           {"book_name", book->Name},
                           {"rule_count", static_cast<int64_t>(book->Rules.size())},
                           {"flags_json", *flags}}));
}

}  // namespace handlers
