// The rule book loader on arbitrary file contents: decoding never crashes,
// a decoded book validates or not, and a book that builds an engine
// evaluates the file names found in the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "normalization/rulebook/engine.h"
#include "normalization/rulebook/loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  auto book = rulebook::DecodeRuleBook(contents);
  if (!book.ok()) {
    // A failure is always of the invalid kind and says why.
    if (book.status().kind() != base::ErrorKind::kInvalid || book.status().message().empty()) {
      std::abort();
    }
    return 0;
  }
  (void)rulebook::Validate(*book);
  auto engine = rulebook::NewEngine(*book);
  if (!engine.ok()) return 0;
  // Engine order: priorities ascending.
  const auto& rules = engine->rules();
  if (rules.size() != book->Rules.size()) std::abort();
  for (size_t i = 1; i < rules.size(); ++i) {
    if (rules[i - 1].Priority > rules[i].Priority) std::abort();
  }
  for (const auto& rule : book->Rules) {
    for (const auto& keyword : rule.Match.FileNameContains) {
      for (bool is_os : {false, true}) {
        rulebook::EvalInput input{
            .FileName = "  X " + keyword + ".ISO ", .IsOS = is_os, .IsEntertainment = !is_os};
        auto result = engine->Evaluate(input);
        if (!result.ok()) std::abort();
        if (result->RuleBook != engine->name()) std::abort();
      }
    }
  }
  return 0;
}
