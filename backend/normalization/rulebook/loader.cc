#include "normalization/rulebook/loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/system_text.h"
#include "normalization/rulebook/errors.h"

namespace rulebook {
namespace {

using nlohmann::json;

base::StatusOr<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    std::string msg = "open " + path + ": " + base::ErrnoText(err);
    return err == ENOENT ? base::NotFoundError(msg) : base::IOError(msg);
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::IOError("read " + path + ": " + base::ErrnoText(err));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

const char* JsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::number_float:
      return "fractional number";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

base::Status TypeError(const json& v, const std::string& where, const char* want) {
  return base::InvalidError(std::string("cannot decode ") + JsonTypeName(v) + " into " + where +
                            " of type " + want);
}

std::string Member(const std::string& where, const char* key) {
  return where.empty() ? std::string(key) : where + "." + key;
}

// Every key of `obj` must be one of `known`.
base::Status RejectUnknownKeys(const json& obj, const std::string& where,
                               std::initializer_list<const char*> known) {
  for (const auto& [key, value] : obj.items()) {
    bool found = false;
    for (const char* k : known) found = found || key == k;
    if (!found) {
      std::string msg = "unknown field " + base::Quote(key);
      if (!where.empty()) msg += " in " + where;
      return base::InvalidError(msg);
    }
  }
  return base::Status::Ok();
}

// Field decoders: an absent key or null leaves `out` untouched.
base::Status DecodeString(const json& obj, const char* key, const std::string& where,
                          std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Status::Ok();
  if (!it->is_string()) return TypeError(*it, Member(where, key), "string");
  out = it->get<std::string>();
  return base::Status::Ok();
}

base::Status DecodeBool(const json& obj, const char* key, const std::string& where, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Status::Ok();
  if (!it->is_boolean()) return TypeError(*it, Member(where, key), "boolean");
  out = it->get<bool>();
  return base::Status::Ok();
}

base::Status DecodeOptionalBool(const json& obj, const char* key, const std::string& where,
                                std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Status::Ok();
  if (!it->is_boolean()) return TypeError(*it, Member(where, key), "boolean");
  out = it->get<bool>();
  return base::Status::Ok();
}

base::Status DecodeInt64(const json& obj, const char* key, const std::string& where, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Status::Ok();
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return base::Status::Ok();
  }
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return base::Status::Ok();
    }
    return base::InvalidError("number " + it->dump() + " overflows " + Member(where, key) +
                              " of type signed 64-bit integer");
  }
  return TypeError(*it, Member(where, key), "signed 64-bit integer");
}

base::Status DecodeStringList(const json& obj, const char* key, const std::string& where,
                              std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Status::Ok();
  const std::string at = Member(where, key);
  if (!it->is_array()) return TypeError(*it, at, "array of strings");
  for (size_t i = 0; i < it->size(); ++i) {
    const json& item = (*it)[i];
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return TypeError(item, at + "[" + std::to_string(i) + "]", "string");
    }
  }
  return base::Status::Ok();
}

base::Status DecodeCondition(const json& v, const std::string& where, Condition& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return TypeError(v, where, "object");
  RETURN_IF_ERROR(RejectUnknownKeys(v, where, {"is_os", "is_entertainment", "file_name_contains"}));
  RETURN_IF_ERROR(DecodeOptionalBool(v, "is_os", where, out.IsOS));
  RETURN_IF_ERROR(DecodeOptionalBool(v, "is_entertainment", where, out.IsEntertainment));
  return DecodeStringList(v, "file_name_contains", where, out.FileNameContains);
}

base::Status DecodeAction(const json& v, const std::string& where, Action& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return TypeError(v, where, "object");
  RETURN_IF_ERROR(RejectUnknownKeys(v, where, {"target_dir", "rule_type", "infer_is_os"}));
  RETURN_IF_ERROR(DecodeString(v, "target_dir", where, out.TargetDir));
  RETURN_IF_ERROR(DecodeString(v, "rule_type", where, out.RuleType));
  return DecodeBool(v, "infer_is_os", where, out.InferIsOS);
}

base::Status DecodeRule(const json& v, const std::string& where, Rule& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return TypeError(v, where, "object");
  RETURN_IF_ERROR(RejectUnknownKeys(v, where, {"id", "priority", "enabled", "match", "action"}));
  RETURN_IF_ERROR(DecodeString(v, "id", where, out.ID));
  RETURN_IF_ERROR(DecodeInt64(v, "priority", where, out.Priority));
  RETURN_IF_ERROR(DecodeBool(v, "enabled", where, out.Enabled));
  if (auto it = v.find("match"); it != v.end()) {
    RETURN_IF_ERROR(DecodeCondition(*it, Member(where, "match"), out.Match));
  }
  if (auto it = v.find("action"); it != v.end()) {
    RETURN_IF_ERROR(DecodeAction(*it, Member(where, "action"), out.Action));
  }
  return base::Status::Ok();
}

base::Status DecodeBook(const json& v, RuleBook& out) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return TypeError(v, "rule book", "object");
  RETURN_IF_ERROR(RejectUnknownKeys(v, "", {"name", "version", "rules"}));
  RETURN_IF_ERROR(DecodeString(v, "name", "", out.Name));
  RETURN_IF_ERROR(DecodeString(v, "version", "", out.Version));
  auto it = v.find("rules");
  if (it == v.end() || it->is_null()) return base::Status::Ok();
  if (!it->is_array()) return TypeError(*it, "rules", "array of rules");
  out.Rules.resize(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    RETURN_IF_ERROR(DecodeRule((*it)[i], "rules[" + std::to_string(i) + "]", out.Rules[i]));
  }
  return base::Status::Ok();
}

}  // namespace

std::string JsonErrorText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what.front() == '[') {
    const size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

base::StatusOr<RuleBook> DecodeRuleBook(std::string_view contents) {
  json value;
  try {
    // Stream extraction reads one JSON value and leaves whatever follows.
    std::istringstream in{std::string(contents)};
    in >> value;
  } catch (const json::exception& e) {
    return base::InvalidError(JsonErrorText(e));
  }
  RuleBook book;
  RETURN_IF_ERROR(DecodeBook(value, book));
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
