/*
 * Table-driven tests of FramingFields' keep-alive decision and of DecideReplyEnd. Each case feeds
 * its lines through Note, or its flags to DecideReplyEnd, and compares the result field by field.
 * SCOPED_TRACE names the failing case.
 */
#include "web/internal/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace web::internal {
namespace {

// Persistence by version and the options of every Connection field.
TEST(FramingTest, ConnectionOptionsDecideKeepAlive) {
  struct Case {
    bool http10;
    std::vector<std::string> lines;
    bool keep_alive;
  };
  // Near-misses such as "closed", "keep-alives" and "X-Connection" must change nothing, since
  // options and field names are matched whole.
  const std::vector<Case> cases = {
      {false, {}, true},
      {false, {"Connection: close"}, false},
      {false, {"connection: CLOSE"}, false},
      {false, {"Connection: keep-alive, close"}, false},
      {false, {"Connection: TE,close"}, false},
      {false, {"Connection: TE", "Connection: Close"}, false},
      {false, {"Connection: closed"}, true},
      {false, {"X-Connection: close"}, true},
      {true, {}, false},
      {true, {"Connection: Keep-Alive"}, true},
      {true, {"Connection: TE", "Connection: keep-alive"}, true},
      {true, {"Connection: keep-alive, close"}, false},
      {true, {"Connection: keep-alives"}, false},
  };
  for (const Case& c : cases) {
    FramingFields fields;
    // The trace reads like "HTTP/1.1 | Connection: TE | Connection: Close".
    std::string trace = c.http10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const std::string& line : c.lines) {
      fields.Note(line);
      trace += " | " + line;
    }
    SCOPED_TRACE(trace);
    // The body limit plays no part here, because no case has a length field.
    EXPECT_EQ(fields.Decide(c.http10, 1024).keep_alive, c.keep_alive);
  }
}

// How the reply ends the connection and what its head says of it.
TEST(FramingTest, ReplyEndFollowsTheRequestTheLoopAndTheBody) {
  struct Case {
    int version_minor;
    bool keep_alive;
    bool last;
    bool streamed;
    ReplyEnd end;
  };
  // An HTTP/1.1 streamed reply stays open, since chunking marks its end.
  const std::vector<Case> cases = {
      {1, true, false, false, {.close = false, .announce_keep_alive = false, .chunked = true}},
      {1, true, false, true, {.close = false, .announce_keep_alive = false, .chunked = true}},
      {1, false, false, false, {.close = true, .announce_keep_alive = false, .chunked = true}},
      {1, true, true, false, {.close = true, .announce_keep_alive = false, .chunked = true}},
      {0, true, false, false, {.close = false, .announce_keep_alive = true, .chunked = false}},
      {0, false, false, false, {.close = true, .announce_keep_alive = false, .chunked = false}},
      {0, true, true, false, {.close = true, .announce_keep_alive = false, .chunked = false}},
      // HTTP/1.0 knows no chunks: a stream ends with the connection.
      {0, true, false, true, {.close = true, .announce_keep_alive = false, .chunked = false}},
  };
  for (const Case& c : cases) {
    // The trace prints booleans as 1 or 0, for example "1.0 keep 1 last 0 streamed 1".
    SCOPED_TRACE(testing::Message() << "1." << c.version_minor << " keep " << c.keep_alive
                                    << " last " << c.last << " streamed " << c.streamed);
    const ReplyEnd end = DecideReplyEnd(c.version_minor, c.keep_alive, c.last, c.streamed);
    EXPECT_EQ(end.close, c.end.close);
    EXPECT_EQ(end.announce_keep_alive, c.end.announce_keep_alive);
    EXPECT_EQ(end.chunked, c.end.chunked);
  }
}

}  // namespace
}  // namespace web::internal
