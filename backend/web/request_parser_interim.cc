// Interim RequestParser over the request assembler, until the parser of its
// own lands: the assembled request is read back into its parts.
#include <string>

#include "base/strings.h"
#include "web/connection.h"
#include "web/request_framing.h"
#include "web/request_parser.h"

namespace web::internal {

// The interim parser's state is just the limits, one assembler, and the last request read back
// from the assembler's rewritten bytes.
struct RequestParser::State {
  explicit State(const FramingLimits& l) : limits(l), assembler(l) {}
  // The limits are kept so that a fresh assembler with the same limits can be built after each
  // request.
  FramingLimits limits;
  RequestAssembler assembler;
  ParsedRequest request;
};

RequestParser::RequestParser(const FramingLimits& limits)
    : state_(std::make_unique<State>(limits)) {}
RequestParser::~RequestParser() = default;

RequestParser::Progress RequestParser::Feed(std::string_view in, size_t* used, bool peer_closed) {
  // The assembler consumes bytes from the front of its string, so it is given a copy. The number
  // of bytes it removed is what is reported through *used.
  std::string rest(in);
  const RequestAssembler::Progress p = state_->assembler.Feed(&rest, peer_closed);
  *used = in.size() - rest.size();
  if (p == RequestAssembler::Progress::kNeedMore) return Progress::kNeedMore;
  if (p == RequestAssembler::Progress::kRefused) return Progress::kRefused;
  const std::string raw = state_->assembler.TakeRequest();
  ParsedRequest& r = state_->request;
  r = ParsedRequest();
  // The assembled request always ends every line in CRLF, so the first CRLF found ends the request
  // line.
  size_t at = raw.find("\r\n");
  const std::string_view line(raw.data(), at);
  const size_t sp1 = line.find(' ');
  // The assembler accepts only request lines with exactly two single spaces, so the target is
  // whatever lies between the first and the last space.
  const size_t sp2 = line.rfind(' ');
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version_minor = line.substr(sp2 + 1) == "HTTP/1.0" ? 0 : 1;
  at += 2;
  while (true) {
    const size_t end = raw.find("\r\n", at);
    // An empty line marks the end of the head. The "Content-Length: N" line the assembler wrote
    // comes out as an ordinary field.
    if (end == at) break;
    const std::string_view field(raw.data() + at, end - at);
    const size_t colon = field.find(':');
    std::string name(field.substr(0, colon));
    // Shielded names are turned back into the names the engine expects. A field that arrived
    // already carrying a shielded name was renamed by the assembler to something else, so it does
    // not become Range here.
    if (name == kShieldedRange) name = "Range";
    if (name == kShieldedAcceptEncoding) name = "Accept-Encoding";
    if (name == kShieldedContentType) name = "Content-Type";
    r.fields.emplace_back(std::move(name), base::TrimSpaceAndTab(field.substr(colon + 1)));
    at = end + 2;
  }
  // At this point "at" sits on the blank line's CRLF, and the body starts 2 bytes later.
  r.body = raw.substr(at + 2);
  // A fresh assembler for the next request. From here on, method(), target() and the forwarding
  // accessors answer for that next request, not the finished one.
  state_->assembler = RequestAssembler(state_->limits);
  return Progress::kComplete;
}

bool RequestParser::started() const { return state_->assembler.started(); }
bool RequestParser::TakeContinueRequest() { return state_->assembler.TakeContinueRequest(); }
int RequestParser::refusal_status() const { return state_->assembler.refusal_status(); }
const std::string& RequestParser::method() const { return state_->assembler.method(); }
const std::string& RequestParser::target() const { return state_->assembler.target(); }
const std::string& RequestParser::forwarded_for() const {
  return state_->assembler.forwarded_for();
}
const std::string& RequestParser::real_ip() const { return state_->assembler.real_ip(); }

// Valid only after Feed answered kComplete. The request is moved out, so a second call gives an
// emptied one.
ParsedRequest RequestParser::TakeRequest() { return std::move(state_->request); }

}  // namespace web::internal
