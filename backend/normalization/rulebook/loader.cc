/*
 * Reads a rule book file whole, parses its first JSON value, decodes it strictly into the RuleBook
 * records and checks the required texts. LoadRuleBookFromFile runs these steps in that order and
 * stops at the first failure, prefixing the message with the stage and the cleaned path.
 * DecodeRuleBook and Validate can also be called on their own.
 */
#include "normalization/rulebook/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/path.h"
#include "base/quote.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "json/decode.h"
#include "normalization/rulebook/errors.h"

namespace rulebook {
namespace {

// Strict decoding: unknown keys are refused at every level of the book.
constexpr json::DecodeOptions kRuleBookDecoding{
    .reject_unknown_keys = true,
    .file_wording = json::FileWording{.document = "rule book", .fractional_numbers = true}};

// Keeps reading until read returns 0, so the whole file is returned even when it arrives in
// several pieces.
base::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    // errno is saved before ErrnoText or the Status builders can overwrite it.
    const int err = errno;
    std::string msg = "open " + path + ": " + base::ErrnoText(err);
    // A missing file is kNotFound; any other open failure is kIO.
    return err == ENOENT ? base::NotFoundError(msg) : base::IOError(msg);
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      const int err = errno;
      return base::IOError("read " + path + ": " + base::ErrnoText(err));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

std::string JsonErrorText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // Strips a leading "[tag] " up to the first "] ", so "[x.y] parse error" becomes "parse error".
  // Text without that shape is kept whole.
  if (!what.empty() && what.front() == '[') {
    const size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

base::StatusOr<RuleBook> DecodeRuleBook(std::string_view contents) {
  nlohmann::json value;
  try {
    // Stream extraction reads one JSON value and leaves whatever follows.
    std::istringstream in{std::string(contents)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return base::InvalidError(JsonErrorText(e));
  }
  RuleBook book;
  // A null document is a book with nothing set (Validate refuses it).
  if (value.is_null()) return book;
  RETURN_IF_ERROR(json::DecodeParsed(value, &book, kRuleBookDecoding));
  return book;
}

base::Status Validate(const RuleBook& book) {
  if (book.Name.empty()) return ErrInvalidRuleBook("rule book name required");
  if (book.Version.empty()) return ErrInvalidRuleBook("rule book version required");
  for (const Rule& rule : book.Rules) {
    if (rule.ID.empty()) return ErrInvalidRuleBook("rule id required");
    if (rule.Action.TargetDir.empty()) return ErrInvalidRuleBook("rule action target_dir required");
    if (rule.Action.RuleType.empty()) return ErrInvalidRuleBook("rule action rule_type required");
  }
  return base::Status::Ok();
}

base::StatusOr<RuleBook> LoadRuleBookFromFile(std::string_view path) {
  const std::string clean = base::Clean(path);
  const std::string quoted = base::Quote(clean);
  auto data = ReadWholeFile(clean);
  if (!data.ok()) return data.status().Wrap("read rule book file " + quoted);
  auto book = DecodeRuleBook(*data);
  if (!book.ok()) return book.status().Wrap("decode rule book file " + quoted);
  RETURN_IF_ERROR(Validate(*book).Wrap("validate rule book file " + quoted));
  return book;
}

}  // namespace rulebook
