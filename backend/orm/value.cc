/*
 * Converts between the mapper's Value variant and record member types. ReadValue fills a member
 * from whatever type the database returned, and ToValue wraps a member for binding.
 * ParseDefaultLiteral turns a column's DEFAULT text back into a Value, and FormatValueForLog
 * renders one for the statement log. The integer, boolean and string readings go through AsInt64.
 */
#include "orm/value.h"

#include <cstdlib>

#include "base/format.h"

namespace orm {
namespace {

// Integer view of a stored value: integers as they are, doubles truncated,
// texts parsed as decimal (0 when they are not a number).
int64_t AsInt64(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  // A uint64_t above INT64_MAX becomes negative here; ReadValue for uint64_t casts it back to the
  // same bits.
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* s = std::get_if<std::string>(&v)) {
    // A leading minus takes the signed parse; otherwise strtoull parses, so a text such as
    // 18446744073709551615 survives the cast back to uint64_t.
    if (!s->empty() && (*s)[0] == '-') return std::strtoll(s->c_str(), nullptr, 10);
    return static_cast<int64_t>(std::strtoull(s->c_str(), nullptr, 10));
  }
  return 0;
}

}  // namespace

void ReadValue(const Value& v, uint64_t* out) { *out = static_cast<uint64_t>(AsInt64(v)); }
void ReadValue(const Value& v, int64_t* out) { *out = AsInt64(v); }

void ReadValue(const Value& v, bool* out) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    *out = *s == "true" || *s == "TRUE" || *s == "t" || *s == "T" || AsInt64(v) != 0;
    return;
  }
  if (const auto* d = std::get_if<double>(&v)) {
    *out = *d != 0;
    return;
  }
  *out = AsInt64(v) != 0;
}

void ReadValue(const Value& v, std::optional<bool>* out) {
  // SQL NULL gives an empty optional; any other value is read as a plain bool.
  if (std::holds_alternative<Null>(v)) {
    out->reset();
    return;
  }
  bool b = false;
  ReadValue(v, &b);
  *out = b;
}

void ReadValue(const Value& v, std::string* out) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    *out = *s;
  } else if (std::holds_alternative<Null>(v)) {
    // NULL reads as an empty string.
    out->clear();
  } else if (const auto* d = std::get_if<double>(&v)) {
    *out = base::FormatDouble(*d);
  } else {
    *out = std::to_string(AsInt64(v));
  }
}

void ReadValue(const Value& v, base::Time* out) {
  *out = base::Time();
  if (const auto* t = std::get_if<base::Time>(&v)) {
    *out = *t;
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    if (!base::ParseDBTime(*s, out)) *out = base::Time();
  }
}

Value ToValue(uint64_t v) { return Value(std::in_place_type<uint64_t>, v); }
Value ToValue(int64_t v) { return Value(std::in_place_type<int64_t>, v); }
Value ToValue(bool v) { return Value(std::in_place_type<bool>, v); }
Value ToValue(const std::optional<bool>& v) { return v ? ToValue(*v) : Value(Null{}); }
Value ToValue(const std::string& v) { return Value(std::in_place_type<std::string>, v); }
Value ToValue(const base::Time& v) { return Value(std::in_place_type<base::Time>, v); }

Value ParseDefaultLiteral(std::string_view sql) {
  if (sql == "true" || sql == "TRUE") return ToValue(true);
  if (sql == "false" || sql == "FALSE") return ToValue(false);
  if (sql.size() >= 2 && sql.front() == '\'' && sql.back() == '\'') {
    std::string text;
    std::string_view body = sql.substr(1, sql.size() - 2);
    for (size_t i = 0; i < body.size(); ++i) {
      text += body[i];
      // Inside a quoted literal a doubled quote stands for one, so 'it''s' gives it's.
      if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
    }
    return ToValue(text);
  }
  // Anything else is read as a decimal integer, so -1 gives -1 and text that strtoll cannot parse
  // gives 0.
  return ToValue(static_cast<int64_t>(std::strtoll(std::string(sql).c_str(), nullptr, 10)));
}

std::string FormatValueForLog(const Value& v) {
  struct Visitor {
    std::string operator()(Null) const { return "NULL"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return base::FormatDouble(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // Texts and times are quoted for the log; numbers, booleans and NULL appear bare.
    std::string operator()(const std::string& s) const { return base::Quote(s); }
    std::string operator()(const base::Time& t) const { return base::Quote(base::FormatDBTime(t)); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace orm
