/*
 * Decides from one request head how its body is framed and whether its connection persists. Note
 * is called for each field line and records flags from Content-Length, Transfer-Encoding and
 * Connection. Decide then turns those flags into a body kind, a length, a refusal status or
 * keep-alive. DecideReplyEnd separately decides how the reply ends its connection, from the
 * version, the request's keep-alive and the loop's state.
 */
#include "web/internal/framing.h"

#include <limits>

#include "base/strings.h"
#include "web/internal/head_grammar.h"

namespace web::internal {
namespace {

// The value of a run of decimal digits; the largest value past 64 bits.
uint64_t ValueOf(std::string_view digits) {
  // The value saturates rather than wrapping. The check stops before v * 10 + d would exceed 64
  // bits, so "99999999999999999999" yields the maximum.
  uint64_t v = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::numeric_limits<uint64_t>::max();
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void FramingFields::Note(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = base::TrimSpaceAndTab(line.substr(colon + 1));
  // has_length_ is set even when the value holds only empty elements, so "Content-Length: ," still
  // counts as a length field.
  if (base::EqualFoldASCII(name, "Content-Length")) {
    has_length_ = true;
    ForEachListElement(value, [this](std::string_view e) { NoteLength(e); });
  } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
    has_coding_field_ = true;
    ForEachListElement(value, [this](std::string_view e) { NoteCoding(e); });
  } else if (base::EqualFoldASCII(name, "Connection")) {
    ForEachListElement(value, [this](std::string_view e) { NoteConnectionOption(e); });
  }
}

RequestFraming FramingFields::Decide(bool http10, uint64_t max_body) const {
  RequestFraming f;
  // "close" always wins. Under HTTP/1.0 the connection persists only with a "keep-alive" option.
  f.keep_alive = !close_ && (!http10 || keep_alive_);
  if (has_coding_field_) {
    // codings_ stays 0 when every element is empty, for example "Transfer-Encoding: ,", which is
    // refused with 400.
    if (has_length_ || http10 || codings_ == 0) {
      f.refusal = 400;
    } else if (codings_ != 1 || other_coding_) {
      f.refusal = 501;
    } else {
      f.body = RequestFraming::Body::kChunked;
    }
    return f;
  }
  // Without either field, the request has no body.
  if (!has_length_) return f;
  if (length_malformed_ || length_differs_) {
    f.refusal = 400;
  } else if (length_digits_.size() > 19 || ValueOf(length_digits_) > max_body) {
    f.refusal = 413;
  } else {
    f.body = RequestFraming::Body::kLength;
    f.length = ValueOf(length_digits_);
  }
  return f;
}

void FramingFields::NoteLength(std::string_view e) {
  if (e.empty() || e.find_first_not_of("0123456789") != std::string_view::npos) {
    length_malformed_ = true;
    return;
  }
  // Compared and measured without leading zeros, so that any number of
  // digits is read without overflow.
  const size_t first = e.find_first_not_of('0');
  // An all-zero element such as "000" becomes "0", so it compares equal to "0".
  const std::string_view digits = first == std::string_view::npos ? "0" : e.substr(first);
  if (!seen_length_) {
    seen_length_ = true;
    length_digits_ = std::string(digits);
  } else if (digits != length_digits_) {
    length_differs_ = true;
  }
}

void FramingFields::NoteCoding(std::string_view e) {
  // Empty elements are passed over and are not counted as codings.
  if (e.empty()) return;
  ++codings_;
  if (!base::EqualFoldASCII(e, "chunked")) other_coding_ = true;
}

void FramingFields::NoteConnectionOption(std::string_view e) {
  // Options are compared whole, so "closed" matches neither.
  if (base::EqualFoldASCII(e, "close")) close_ = true;
  if (base::EqualFoldASCII(e, "keep-alive")) keep_alive_ = true;
}

ReplyEnd DecideReplyEnd(int version_minor, bool keep_alive, bool last, bool streamed) {
  // HTTP/1.0 has no chunked coding. A streamed 1.0 reply must close, and only a persistent 1.0
  // reply announces keep-alive. For example, 1.0 with keep-alive, not last and streamed gives
  // close true and announce false.
  const bool http10 = version_minor == 0;
  ReplyEnd end;
  end.chunked = !http10;
  end.close = last || !keep_alive || (streamed && !end.chunked);
  end.announce_keep_alive = http10 && !end.close;
  return end;
}

}  // namespace web::internal
