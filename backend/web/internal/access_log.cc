#include "web/internal/access_log.h"

#include <charconv>

#include "base/log.h"

namespace web {
namespace {

// C1 controls (U+0080 to U+009F) in UTF-8: 0xC2 then 0x80 to 0x9F.
bool IsC1At(std::string_view s, size_t i) {
  return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool IsC0OrDel(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// Whether `text` holds a byte WithoutControls would change.
bool HoldsControls(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsC0OrDel(text[i]) || IsC1At(text, i)) return true;
  }
  return false;
}

// `n` in decimal, at least `width` characters wide: zeros in front when
// `zeros`, else blanks (as printf's "%0*lld" and "%*lld" write it).
void AppendNumber(std::string* out, long long n, int width, bool zeros) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), n);
  const auto length = static_cast<int>(end - digits);
  const bool negative = n < 0;
  if (zeros && negative) out->push_back('-');
  if (length < width) out->append(static_cast<size_t>(width - length), zeros ? '0' : ' ');
  out->append(digits + (zeros && negative ? 1 : 0), end);
}

// `text` right-aligned in `width` characters ("%*s"), or left-aligned
// ("%-*s").
void AppendAligned(std::string* out, std::string_view text, size_t width, bool left) {
  const size_t pad = text.size() < width ? width - text.size() : 0;
  if (!left) out->append(pad, ' ');
  out->append(text);
  if (left) out->append(pad, ' ');
}

// `text` up to its first NUL, as printf's "%.*s" writes it.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// The latency as milliseconds with three decimals and "ms" ("1.234ms").
std::string LatencyText(std::chrono::nanoseconds latency) {
  if (latency.count() < 0) {
    return base::StrFormat("%.3fms", static_cast<double>(latency.count()) / 1e6);
  }
  const long long micros = (latency.count() + 500) / 1000;
  std::string out;
  AppendNumber(&out, micros / 1000, 1, false);
  out.push_back('.');
  AppendNumber(&out, micros % 1000, 3, true);
  out.append("ms");
  return out;
}

}  // namespace

std::string WithoutControls(std::string_view text) {
  if (!HoldsControls(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsC1At(text, i)) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(IsC0OrDel(text[i]) ? ' ' : text[i]);
    }
  }
  return out;
}

// Written piece by piece rather than through printf, since every request
// pays for it; the bytes are printf's for the layout
//   "[HTTP] %04lld/%02d/%02d - %02d:%02d:%02d | %3d | %13s | %15.*s | %-8.*s \"%.*s\"",
// the texts ending at a NUL as "%.*s" ends them.
std::string FormatAccessLine(const base::Time& when, int status, std::chrono::nanoseconds latency,
                             std::string_view client, std::string_view method,
                             std::string_view request_url, const std::vector<std::string>& errors) {
  const base::CivilTime c = base::ToCivil(when);
  std::string line;
  line.reserve(80 + client.size() + method.size() + request_url.size());
  line.append("[HTTP] ");
  AppendNumber(&line, static_cast<long long>(c.year), 4, true);
  line.push_back('/');
  AppendNumber(&line, c.month, 2, true);
  line.push_back('/');
  AppendNumber(&line, c.day, 2, true);
  line.append(" - ");
  AppendNumber(&line, c.hour, 2, true);
  line.push_back(':');
  AppendNumber(&line, c.minute, 2, true);
  line.push_back(':');
  AppendNumber(&line, c.second, 2, true);
  line.append(" | ");
  AppendNumber(&line, status, 3, false);
  line.append(" | ");
  AppendAligned(&line, LatencyText(latency), 13, false);
  line.append(" | ");
  AppendAligned(&line, UpToNul(client), 15, false);
  line.append(" | ");
  AppendAligned(&line, UpToNul(method), 8, true);
  line.append(" \"");
  line.append(UpToNul(request_url));
  line.push_back('"');
  if (!errors.empty()) {
    line += " |";
    for (size_t i = 0; i < errors.size(); ++i) {
      line += i == 0 ? " " : "; ";
      line += errors[i];
    }
  }
  if (!HoldsControls(line)) return line;
  return WithoutControls(line);
}

}  // namespace web
