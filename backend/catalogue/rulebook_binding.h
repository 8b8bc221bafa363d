// The rule book a repository is bound to (GET and PUT
// /repos/:id/rulebook-binding) below the handler: the repository's metadata
// row read, and the binding keys written into its flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/step_outcome.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "repository/registry.h"

namespace catalogue {

// A requested book name and version: lower-cased and trimmed, empty name
// "noop", empty version "v1"; kInvalid "invalid rulebook_name" /
// "invalid rulebook_version" when they fail their patterns.
struct BindingInput {
  std::string name;
  std::string version;
};
base::StatusOr<BindingInput> normalizeBindingInput(std::string_view name, std::string_view version);

// Why reading or binding stopped, in the order the steps run.
enum class BindingStep {
  kOpenDB,        // the repository database could not be opened
  kRepoInfo,      // the metadata row could not be read or made
  kInvalidBody,   // the request's body could not be read
  kInvalidInput,  // normalizeBindingInput refused the name or version (cause: its message)
  kBookInvalid,   // the book's file is missing or not a valid book (cause; `input`, `book_path`)
  kUpdateFlags,   // the flags could not be stored
};

// The metadata row as read; for a binding also the normalized request, the
// book's file and what it holds, and the flags as stored.
struct RuleBookBinding {
  std::optional<base::StepFailure<BindingStep>> failure;
  models::RepoInfo info;
  BindingInput input;
  std::string book_path;
  std::string book_name;
  int64_t rule_count = 0;
  std::string flags_json;
};

// Opens the database of `repo` and ensures its metadata row.
RuleBookBinding ReadRuleBookBinding(repository::Registry& registry, const models::Repository& repo);

// ReadRuleBookBinding, then binds the book `requested` names (nullopt: the
// body could not be read) when its file holds a valid book: the binding keys
// go into the stored flags, every other key kept, and the engines built
// from rule books are dropped.
RuleBookBinding BindRuleBook(repository::Registry& registry, const models::Repository& repo,
                             const std::optional<BindingInput>& requested);

}  // namespace catalogue
