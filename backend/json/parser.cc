/*
 * Parses JSON text into a Node tree by recursive descent over a byte view, keeping numbers as
 * their literal text. Parser holds one position, pos_, and the first error, error_. Each Parse
 * method records a message through Fail, returns false, and every caller passes that false
 * straight up, so ParseDocument can return error_. Strings are decoded as they are read, with
 * invalid UTF-8 and unpaired surrogates turned into U+FFFD. Later, ToValue converts the tree into
 * a Value, using ParseInt64, ParseUint64 and ParseDouble to turn number text into the narrowest
 * type that fits.
 */
#include "json/parser.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace json::internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A byte as error texts show it: 'x', '\n', '\x01', or the byte taken as a
// Latin-1 character.
std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  std::string out = "'";
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else if (c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (c <= 0xA0 || c == 0xAD) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    base::AppendUtf8(c, &out);
  }
  out += "'";
  return out;
}

// Only these four bytes count as whitespace, so a form feed between tokens is reported as an
// invalid character.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  // Only a view is stored, so the text must outlive the parser.
  explicit Parser(std::string_view s) : s_(s) {}

  // Only whitespace may follow the value: "1 2" fails with invalid character '2' after top-level
  // value.
  base::Status ParseDocument(Node* out) {
    SkipSpace();
    if (!ParseValue(out, 0)) return error_;
    SkipSpace();
    if (pos_ < s_.size()) return Invalid("after top-level value");
    return base::Status::Ok();
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // Peek does not check bounds, so every caller tests AtEnd first.
  char Peek() const { return s_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
  }

  // The error for the byte at pos_ (or for the end of input).
  base::Status Invalid(std::string_view context) {
    if (AtEnd()) return base::InvalidError("unexpected end of JSON input");
    return base::InvalidError("invalid character " + QuoteByte(static_cast<unsigned char>(Peek())) +
                              " " + std::string(context));
  }
  // Records that error and returns false, for `return Fail(...)`.
  bool Fail(std::string_view context) {
    error_ = Invalid(context);
    return false;
  }

  // depth counts open containers: a top-level array is parsed at depth 1. The first byte picks the
  // parser, and scalar values leave depth unchanged.
  bool ParseValue(Node* out, int depth) {
    if (AtEnd()) return Fail("looking for beginning of value");
    switch (Peek()) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"':
        out->kind = Node::Kind::kString;
        return ParseString(&out->text);
      case 't':
        out->kind = Node::Kind::kBool;
        out->boolean = true;
        return ParseLiteral("true");
      case 'f':
        out->kind = Node::Kind::kBool;
        out->boolean = false;
        return ParseLiteral("false");
      case 'n':
        out->kind = Node::Kind::kNull;
        return ParseLiteral("null");
      default:
        if (Peek() == '-' || IsDigit(Peek())) return ParseNumber(out);
        return Fail("looking for beginning of value");
    }
  }

  // If "tru" ends the input, the error is the end-of-input message; "trux" gives invalid character
  // 'x' in literal true (expecting 'e').
  bool ParseLiteral(std::string_view word) {
    ++pos_;  // first letter already matched
    for (size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (AtEnd() || Peek() != word[i]) {
        return Fail("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    return true;
  }

  // Checks the JSON number grammar without converting the number. The raw text is stored for the
  // later ParseInt64/ParseUint64/ParseDouble step.
  bool ParseNumber(Node* out) {
    const size_t start = pos_;
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Fail("in numeric literal");
    }
    // A leading zero ends the integer part, so in "01" the '1' is left for the caller, which then
    // reports it (after top-level value, for example).
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Fail("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Fail("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    out->kind = Node::Kind::kNumber;
    out->text.assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Four hex digits after "\u" at pos_; -1 (and the error set) otherwise.
  int ParseHex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const int h = AtEnd() ? -1 : base::HexDigitValue(Peek());
      if (h < 0) {
        Fail("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  // "\uXXXX" at pos_ (the backslash not yet consumed) that is a low
  // surrogate; consumes it only when it is.
  bool TakeLowSurrogate(char32_t* low) {
    if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    int v = 0;
    for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      const int h = base::HexDigitValue(s_[i]);
      if (h < 0) return false;
      v = v * 16 + h;
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    *low = static_cast<char32_t>(v);
    pos_ += 6;
    return true;
  }

  // Raw bytes below 0x20 are rejected. Raw non-ASCII bytes are checked as UTF-8, and an invalid
  // one is replaced by U+FFFD, moving ahead by the width DecodeUtf8 reports.
  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    out->clear();
    while (true) {
      if (AtEnd()) return Fail("in string literal");
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail("in string escape code");
        const char e = Peek();
        ++pos_;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out->push_back(e);
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'u': {
            const int v = ParseHex4();
            if (v < 0) return false;
            char32_t rune = static_cast<char32_t>(v);
            if (rune >= 0xD800 && rune <= 0xDBFF) {
              char32_t low;
              rune = TakeLowSurrogate(&low) ? 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00)
                                            : base::kReplacementChar;
            } else if (rune >= 0xDC00 && rune <= 0xDFFF) {
              rune = base::kReplacementChar;  // a low surrogate on its own
            }
            base::AppendUtf8(rune, out);
            break;
          }
          default:
            // Steps back so the error names the escape letter, for example "\x" gives invalid
            // character 'x' in string escape code.
            --pos_;
            return Fail("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const base::DecodedRune r = base::DecodeUtf8(s_.substr(pos_));
      if (r.valid) {
        out->append(s_.substr(pos_, r.width));
      } else {
        base::AppendUtf8(base::kReplacementChar, out);
      }
      pos_ += r.width;
    }
  }

  bool ParseArray(Node* out, int depth) {
    // Depth is checked before '[' is consumed, and this error names no character.
    if (depth > kMaxDepth) {
      error_ = base::InvalidError("exceeded max depth");
      return false;
    }
    ++pos_;  // '['
    out->kind = Node::Kind::kArray;
    SkipSpace();
    // Only an immediate ']' closes the array. In "[1,]" the ']' reaches ParseValue and fails as
    // the start of a value.
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      // The element is appended first so it can be parsed in place.
      out->items.emplace_back();
      if (!ParseValue(&out->items.back(), depth)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("after array element");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return true;
      }
      return Fail("after array element");
    }
  }

  bool ParseObject(Node* out, int depth) {
    if (depth > kMaxDepth) {
      error_ = base::InvalidError("exceeded max depth");
      return false;
    }
    ++pos_;  // '{'
    out->kind = Node::Kind::kObject;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      // Keys must be strings, so "{,}" or an unquoted key fails here.
      if (AtEnd() || Peek() != '"') return Fail("looking for beginning of object key string");
      // Repeated keys are kept as separate members in text order; ToValue decides which one is
      // kept.
      out->members.emplace_back();
      auto& member = out->members.back();
      if (!ParseString(&member.key)) return false;
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail("after object key");
      ++pos_;
      SkipSpace();
      if (!ParseValue(&member.value, depth)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("after object key:value pair");
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return true;
      }
      return Fail("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  base::Status error_;
};

// The literal is assumed to have passed ParseNumber already, so any '.', 'e' or 'E' marks a
// non-integer.
bool IsIntegerLiteral(std::string_view literal) {
  return literal.find_first_of(".eE") == std::string_view::npos;
}

// Decimal magnitude of a valid literal: > 0 when |value| >= 1. Used only to
// tell overflow from underflow when the conversion reports a range error.
bool MagnitudeAtLeastOne(std::string_view literal) {
  size_t i = literal[0] == '-' ? 1 : 0;
  int64_t mag = 0;
  bool seen_nonzero = false;
  for (; i < literal.size() && IsDigit(literal[i]); ++i) {
    if (literal[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++mag;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && IsDigit(literal[i]); ++i) {
      if (seen_nonzero) continue;
      if (literal[i] != '0') {
        seen_nonzero = true;
      } else {
        --mag;
      }
    }
  }
  // All digits are zero, so the value is zero and cannot have overflowed.
  if (!seen_nonzero) return false;
  int64_t exp = 0;
  bool neg = false;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    if (literal[i] == '+' || literal[i] == '-') neg = literal[i++] == '-';
    for (; i < literal.size(); ++i) {
      // The exponent is capped so that the int64 sum cannot overflow, however long the digit run.
      if (exp < 1'000'000'000) exp = exp * 10 + (literal[i] - '0');
    }
  }
  return mag + (neg ? -exp : exp) > 0;
}

}  // namespace

// out is reset first so nothing from an earlier parse is left behind. On error it may hold a
// partly built tree.
base::Status Parse(std::string_view text, Node* out) {
  *out = Node();
  return Parser(text).ParseDocument(out);
}

const char* KindName(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "bool";
    case Node::Kind::kNumber:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

// Fraction and exponent forms are refused, so "1.0" and "1e2" are not taken as integers.
// from_chars fails on 9223372036854775808, which leaves that value to ParseUint64. The whole
// literal must be consumed.
bool ParseInt64(std::string_view literal, int64_t* out) {
  if (!IsIntegerLiteral(literal)) return false;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), *out);
  return ec == std::errc() && end == literal.data() + literal.size();
}

bool ParseUint64(std::string_view literal, uint64_t* out) {
  if (!IsIntegerLiteral(literal) || literal.empty() || literal[0] == '-') return false;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), *out);
  return ec == std::errc() && end == literal.data() + literal.size();
}

// from_chars reports range errors for both overflow and underflow, so the magnitude decides:
// "1e400" is refused, "1e-400" becomes 0.0 and "-1e-400" becomes -0.0.
bool ParseDouble(std::string_view literal, double* out) {
  const char* end_want = literal.data() + literal.size();
  const auto [end, ec] = std::from_chars(literal.data(), end_want, *out);
  if (end != end_want) return false;
  if (ec == std::errc()) return std::isfinite(*out);
  if (ec != std::errc::result_out_of_range) return false;
  if (MagnitudeAtLeastOne(literal)) return false;  // overflow
  *out = literal[0] == '-' ? -0.0 : 0.0;           // underflow
  return true;
}

// A number node also shows its text. An empty path gives "into value of type ..."; otherwise the
// path is quoted by base::Quote after the word "field".
base::Status UnmarshalError(const Node& node, std::string_view path, std::string_view type) {
  std::string what = KindName(node);
  if (node.kind == Node::Kind::kNumber) what += " " + node.text;
  std::string target = path.empty() ? "value" : "field " + base::Quote(path);
  return base::InvalidError("json: cannot unmarshal " + what + " into " + target + " of type " +
                            std::string(type));
}

// Numbers try int64, then uint64, then double: "-5" becomes int64, "18446744073709551615" becomes
// uint64, "1.5" becomes double, and "1e400" fits none and gives a float64 unmarshal error.
// Children receive the same path, so errors name the path given here.
base::Status ToValue(const Node& node, Value* out, std::string_view path) {
  switch (node.kind) {
    case Node::Kind::kNull:
      *out = nullptr;
      return base::Status::Ok();
    case Node::Kind::kBool:
      *out = node.boolean;
      return base::Status::Ok();
    case Node::Kind::kString:
      *out = node.text;
      return base::Status::Ok();
    case Node::Kind::kNumber: {
      int64_t i;
      uint64_t u;
      double d;
      if (ParseInt64(node.text, &i)) {
        *out = i;
      } else if (ParseUint64(node.text, &u)) {
        *out = u;
      } else if (ParseDouble(node.text, &d)) {
        *out = d;
      } else {
        return UnmarshalError(node, path, "float64");
      }
      return base::Status::Ok();
    }
    case Node::Kind::kArray: {
      *out = Value::array();
      for (const Node& item : node.items) {
        Value v;
        RETURN_IF_ERROR(ToValue(item, &v, path));
        out->push_back(std::move(v));
      }
      return base::Status::Ok();
    }
    case Node::Kind::kObject: {
      *out = Value::object();
      for (const auto& [key, item] : node.members) {
        Value v;
        RETURN_IF_ERROR(ToValue(item, &v, path));
        (*out)[key] = std::move(v);
      }
      return base::Status::Ok();
    }
  }
  // Reached only if kind holds a value outside the enumerators listed above.
  return base::InternalError("json: unknown node kind");
}

}  // namespace json::internal
