// The query string of a request target as handlers read it (Context::Query,
// QueryValues, HasQuery), on arbitrary targets and on queries built from
// arbitrary keys and values. Invariants: keys and values of any bytes,
// written with "%XX" (either case), "+" for a blank or as themselves where
// that is plain, read back as they were, each key's values in their order,
// and a pair with a bad escape or a ";" in its key is dropped; no value read
// is longer than the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input_pieces.h"
#include "web/context.h"
#include "web/internal/exchange.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Writes `text` for a query, each byte in one of the forms that read as it:
// as itself where it is plain, "+" for a blank, else "%XX"; `choice` picks.
std::string Escape(std::string_view text, bool is_key, uint8_t choice) {
  std::string out;
  for (unsigned char c : text) {
    choice = static_cast<uint8_t>(choice * 33 + c + 1);
    const bool reserved =
        c == '%' || c == '&' || c == '=' || c == '+' || c == '#' || (is_key && c == ';');
    if (c == ' ' && (choice & 1) != 0) {
      out += '+';
    } else if (!reserved && c != ' ' && (choice & 2) != 0) {
      out += static_cast<char>(c);
    } else {
      const char* hex = (choice & 4) != 0 ? kLowerHex : kUpperHex;
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Pieces of `text` cut at each NUL byte.
std::vector<std::string> Pieces(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto [piece, rest] = fuzz::CutAtFirstNul(text);
    out.emplace_back(piece);
    if (piece.size() == text.size()) return out;
    text = rest;
  }
}

// A request with the target, as a handler sees it. The context reads the
// query when it is made, so it is made once the target is set.
class Request {
 public:
  explicit Request(std::string target) {
    exchange_.request.method = "GET";
    exchange_.request.target = std::move(target);
    context_.emplace(exchange_, "/q", std::vector<std::pair<std::string, std::string>>{});
  }
  web::Context& context() { return *context_; }

 private:
  web::internal::Exchange exchange_;
  std::optional<web::Context> context_;
};

// The target as it is: any answer, none longer than the target.
void CheckRawTarget(std::string_view text, const std::vector<std::string>& pieces) {
  Request request("/q?" + std::string(text));
  for (const std::string& key : pieces) {
    const std::vector<std::string> values = request.context().QueryValues(key);
    if (request.context().HasQuery(key) != !values.empty()) std::abort();
    if (!values.empty() && request.context().Query(key) != values.front()) std::abort();
    for (const std::string& v : values) {
      if (v.size() > text.size()) std::abort();
    }
  }
}

// Keys and values from the pieces, alternately; the query written from
// them reads back each key's values in order, a pair with a bad escape
// and one with a ";" in its key dropped.
void CheckRoundTrip(const std::vector<std::string>& pieces, uint8_t choice) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i < pieces.size(); i += 2) {
    pairs.emplace_back(pieces[i], i + 1 < pieces.size() ? pieces[i + 1] : "");
  }
  std::string query;
  for (const auto& [key, value] : pairs) {
    query += Escape(key, true, choice) + "=" + Escape(value, false, choice) + "&";
    query += Escape(key, true, choice) + "=%" + (value.empty() ? "" : "g") + "&";  // bad escape
    query += Escape(key, true, choice) + ";=" + Escape(value, false, choice) + "&&";
    choice = static_cast<uint8_t>(choice + 1);
  }
  Request request("/q?" + query);
  for (const auto& [key, unused] : pairs) {
    std::vector<std::string> want;
    for (const auto& [k, v] : pairs) {
      if (k == key) want.push_back(v);
    }
    if (request.context().QueryValues(key) != want) std::abort();
    if (request.context().HasQuery(key + ";")) {
      // Only a key of the input that ends in ";" may read so.
      bool listed = false;
      for (const auto& [k, v] : pairs) listed = listed || k == key + ";";
      if (!listed) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<std::string> pieces = Pieces(text);
  CheckRawTarget(text, pieces);
  CheckRoundTrip(pieces, size > 0 ? data[0] : 0);
  return 0;
}
