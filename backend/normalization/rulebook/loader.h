// Reading rule book files: strict decoding of the JSON format and the checks
// a book must pass before an engine is built from it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/status.h"
#include "normalization/rulebook/types.h"

namespace rulebook {

// Reads, decodes and validates one rule book file. The path is cleaned
// lexically first; the messages name the cleaned path:
//   "read rule book file %q: <cause>"      (kind kNotFound for a missing file, else kIO)
//   "decode rule book file %q: <cause>"    (kInvalid)
//   "validate rule book file %q: invalid rule book: <reason>"  (kInvalid)
base::StatusOr<RuleBook> LoadRuleBookFromFile(std::string_view path);

// Decodes the first JSON value of `contents` into a book. Text after that
// value is not examined. A key the format does not define (at any level,
// compared exactly, letter case included), a value of the wrong JSON type (a
// fractional, out-of-range or quoted "priority" included), malformed JSON and
// empty contents fail with kInvalid. A null value, or an absent key, leaves
// the field at its zero value. Does not validate.
base::StatusOr<RuleBook> DecodeRuleBook(std::string_view contents);

// The checks of a decoded book, the first failure ending them, each an
// InvalidRuleBookError: "rule book name required", "rule book version
// required", then per rule in file order "rule id required", "rule action
// target_dir required", "rule action rule_type required". Texts are tested
// for emptiness as they stand, without trimming.
base::Status Validate(const RuleBook& book);

// The JSON library's parse error text without its "[json.exception...] "
// tag, e.g. "parse error at line 1, column 1: syntax error while parsing
// value - unexpected end of input; expected '[', '{', or a literal".
std::string JsonErrorText(const nlohmann::json::exception& e);

}  // namespace rulebook
