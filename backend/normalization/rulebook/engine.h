// The rule engine: one book's rules in evaluation order, matched against the
// file name and flags of one record at a time.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "normalization/rulebook/types.h"

namespace rulebook {

// Immutable after construction, so any number of threads may call Evaluate
// on one engine at once. Holds owned copies; never refers back to the book.
class Engine {
 public:
  const std::string& name() const { return name_; }        // the book's name, untrimmed
  const std::string& version() const { return version_; }  // the book's version, untrimmed
  // The rules sorted by Priority ascending; equal priorities keep file order.
  const std::vector<Rule>& rules() const { return rules_; }

  // The first enabled rule, in engine order, whose condition holds for the
  // input decides. The file name is trimmed and lower-cased (Unicode) before
  // keywords, likewise trimmed and lower-cased, are searched in it as plain
  // substrings; blank keywords are skipped. The returned status is always ok;
  // callers treat a failure as a failure of their step.
  base::StatusOr<EvalResult> Evaluate(const EvalInput& input) const;

 private:
  friend base::StatusOr<Engine> NewEngine(const RuleBook& book);
  Engine(std::string name, std::string version, std::vector<Rule> rules)
      : name_(std::move(name)), version_(std::move(version)), rules_(std::move(rules)) {}

  std::string name_;
  std::string version_;
  std::vector<Rule> rules_;
};

// Builds an engine from a copy of the book. Fails (kInvalid, plain messages)
// with "rule book name required" when the trimmed name is empty and with
// "rule id required" for the first rule whose trimmed id is empty. The
// version is not tested.
base::StatusOr<Engine> NewEngine(const RuleBook& book);

// NewEngine for a book known to be buildable (the noop book); a failure ends
// the process as a programming error.
Engine MustNewEngine(const RuleBook& book);

}  // namespace rulebook
