#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "base/double_format.h"
#include "base/utf8.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(unsigned code, std::string* out) {
  out->append("\\u");
  out->push_back(kHex[(code >> 12) & 0xF]);
  out->push_back(kHex[(code >> 8) & 0xF]);
  out->push_back(kHex[(code >> 4) & 0xF]);
  out->push_back(kHex[code & 0xF]);
}

// Quoted string with the escapes replies use. Characters that are safe are
// copied in runs; everything else goes through the switch below.
void WriteString(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out->append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:  // other control characters and the HTML-sensitive < > &
          AppendUnicodeEscape(c, out);
          break;
      }
      start = ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeUtf8(s.substr(i));
    if (!r.valid) {
      // Each invalid byte becomes one replacement character, written as an
      // escape so the reply stays valid UTF-8 whatever was stored.
      flush();
      AppendUnicodeEscape(base::kReplacementChar, out);
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      flush();
      AppendUnicodeEscape(r.rune, out);
      i += r.width;
      start = i;
      continue;
    }
    i += r.width;
  }
  flush();
  out->push_back('"');
}

void WriteValue(const Value& v, std::string* out) {
  switch (v.type()) {
    case Value::value_t::null:
      out->append("null");
      return;
    case Value::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case Value::value_t::number_integer:
      out->append(std::to_string(v.get<int64_t>()));
      return;
    case Value::value_t::number_unsigned:
      out->append(std::to_string(v.get<uint64_t>()));
      return;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // Not representable in JSON; replies never carry them, write null
      // rather than invalid text.
      out->append(std::isfinite(d) ? base::FormatDouble(d) : "null");
      return;
    }
    case Value::value_t::string:
      WriteString(v.get_ref<const Value::string_t&>(), out);
      return;
    case Value::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const Value& item : v) {
        if (!first) out->push_back(',');
        first = false;
        WriteValue(item, out);
      }
      out->push_back(']');
      return;
    }
    case Value::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
        if (!first) out->push_back(',');
        first = false;
        WriteString(key, out);
        out->push_back(':');
        WriteValue(item, out);
      }
      out->push_back('}');
      return;
    }
    case Value::value_t::binary:     // never built by this service
    case Value::value_t::discarded:  // only a parser callback makes these
      out->append("null");
      return;
  }
}

}  // namespace

std::string Serialize(const Value& v) {
  std::string out;
  WriteValue(v, &out);
  return out;
}

Value Map(std::initializer_list<std::pair<const std::string, Value>> members) {
  Value object = Value::object();
  // A key given twice keeps the later value, as assigning into a map would.
  for (const auto& [key, value] : members) object[key] = value;
  return SortedKeys(std::move(object));
}

Value SortedKeys(Value object) {
  if (!object.is_object()) return object;
  auto& members = object.get_ref<Value::object_t&>();
  std::vector<std::pair<std::string, Value>> sorted;
  sorted.reserve(members.size());
  for (auto& [key, value] : members) sorted.emplace_back(key, std::move(value));
  // std::string compares as unsigned bytes (char_traits<char>), which is the
  // order wanted: "B" < "_" < "a".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  auto& out_members = out.get_ref<Value::object_t&>();
  // Keys are unique already; append directly instead of the map's linear
  // duplicate check.
  out_members.reserve(sorted.size());
  for (auto& [key, value] : sorted) {
    out_members.Container::emplace_back(std::move(key), std::move(value));
  }
  return out;
}

Value SortedKeysDeep(Value v) {
  if (v.is_array()) {
    for (Value& item : v) item = SortedKeysDeep(std::move(item));
    return v;
  }
  if (!v.is_object()) return v;
  for (auto& [key, item] : v.get_ref<Value::object_t&>()) item = SortedKeysDeep(std::move(item));
  return SortedKeys(std::move(v));
}

}  // namespace json
