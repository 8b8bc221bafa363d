/*
 * Checks reply heads and refusals as exact text, then drives ReplyWriter over a Unix socket pair
 * and compares what the peer end reads. The parameterized tests run twice, once with file spans
 * through pipes and once by sendfile. Their Drain alternates writes and reads until the writer is
 * neither blocked nor yielding. One writer is restarted across several replies to show that Start
 * carries nothing of the previous reply over.
 */
#include "web/internal/reply_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace web::internal {
namespace {

// A fixed Date value, so heads holding it can be compared as literal text.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";
// Not closing and chunked, so heads get Keep-Alive and streams get Transfer-Encoding; the empty
// date adds no Date field.
const HeadFraming kKeepAlive{
    .keep_alive_timeout_seconds = 5, .keep_alive_max_count = 100, .date = {}};
// The same values with close set: the head says Connection: close and has no Keep-Alive field.
const HeadFraming kClose{
    .close = true, .keep_alive_timeout_seconds = 5, .keep_alive_max_count = 100, .date = {}};
// HTTP/1.0 asked to keep the connection.
const HeadFraming kHttp10KeepAlive{.announce_keep_alive = true,
                                   .chunked = false,
                                   .keep_alive_timeout_seconds = 5,
                                   .keep_alive_max_count = 100,
                                   .date = kDate};
// With close and no chunks, a stream ends where the connection does, so its head has neither
// Content-Length nor Transfer-Encoding.
const HeadFraming kHttp10Close{.close = true,
                               .chunked = false,
                               .keep_alive_timeout_seconds = 5,
                               .keep_alive_max_count = 100,
                               .date = kDate};

// The head of each kind of reply: fields ordered by name without regard to
// case (fields of one name as they were added), the framing fields among
// them.
TEST(ReplyHeadTest, FieldsAndFramingOfEveryKind) {
  struct Case {
    const char* name;
    Reply reply;
    HeadFraming framing;
    std::string head;
  };
  // SetBytes on an empty string leaves the body kBytes; the parts and stream cases below overwrite
  // body afterwards.
  auto with = [](int status, std::vector<std::pair<std::string, std::string>> fields,
                 std::string bytes) {
    Reply r;
    r.status = status;
    for (auto& [k, v] : fields) r.fields.emplace(k, v);
    r.SetBytes(std::move(bytes));
    return r;
  };
  // parts_length becomes 5 for the boundary text plus 10 for the span, hence Content-Length: 15;
  // the null file is never read because ReplyHead only uses the total.
  Reply parts = with(206, {{"Content-Type", "application/octet-stream"}}, "");
  parts.body = Reply::Body::kParts;
  parts.AddBytesPart("--b\r\n");
  parts.AddFilePart(nullptr, 0, 10);
  // No first_piece is needed: a stream's head depends only on the framing's chunked flag.
  Reply stream = with(200, {{"Content-Type", "application/json"}}, "");
  stream.body = Reply::Body::kStream;
  Reply unchunked_stream = with(200, {{"Content-Type", "application/json"}}, "");
  unchunked_stream.body = Reply::Body::kStream;
  // Expected heads follow CaseInsensitiveLess order: cache-control, Connection, Content-Length,
  // Content-Type, then x-multi before X-Multi because fields with equal names keep their insertion
  // order.
  std::vector<Case> cases = {
      {"bytes without a type", with(200, {}, "abc"), kKeepAlive,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n"
       "Keep-Alive: timeout=5, max=100\r\n\r\n"},
      {"empty body", with(200, {}, ""), kClose,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      // RFC 9110 8.6: no Content-Length on a 204.
      {"no content", with(204, {}, ""), kClose,
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"no content kept alive", with(204, {}, ""), kKeepAlive,
       "HTTP/1.1 204 No Content\r\nKeep-Alive: timeout=5, max=100\r\n\r\n"},
      {"not modified", with(304, {{"Last-Modified", "x"}}, ""), kClose,
       "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nLast-Modified: x\r\n\r\n"},
      {"order by name, case aside",
       with(200, {{"X-Zed", "1"}, {"x-multi", "a"}, {"X-Multi", "b"}, {"cache-control", "no"}},
            "{}"),
       kClose,
       "HTTP/1.1 200 OK\r\ncache-control: no\r\nConnection: close\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain\r\nx-multi: a\r\nX-Multi: b\r\nX-Zed: 1\r\n\r\n"},
      {"parts", std::move(parts), kClose,
       "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Length: 15\r\n"
       "Content-Type: application/octet-stream\r\n\r\n"},
      {"stream", std::move(stream), kKeepAlive,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nKeep-Alive: timeout=5, max=100\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"unknown status", with(299, {}, ""), kClose,
       "HTTP/1.1 299 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      // The Date field at its place by name, between the Content fields and Keep-Alive.
      {"HTTP/1.0 kept alive, with a date", with(200, {{"X-A", "1"}}, "{}"), kHttp10KeepAlive,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Keep-Alive: timeout=5, max=100\r\nX-A: 1\r\n\r\n"},
      {"HTTP/1.0 stream, ended by the close", std::move(unchunked_stream), kHttp10Close,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
  };
  // Each reply is taken by reference because ReplyHead adds fields to it; calling it twice on one
  // reply would emplace the framing fields twice.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyHead(&c.reply, c.framing), c.head);
  }
}

// Every refusal the layer answers itself: its status, "Connection: close",
// the date and a JSON body naming it.
TEST(ReplyHeadTest, RefusalsCarryAJSONErrorAndTheDate) {
  // Each Content-Length is the JSON body's size: {"error":"bad request"} is 10 + 11 + 2 = 23
  // bytes. 505 has no text of its own and takes the lower-cased reason phrase.
  const std::vector<std::pair<int, std::string>> cases = {
      {400,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 23\r\n"
       "Content-Type: application/json; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n{\"error\":\"bad request\"}"},
      {408,
       "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 27\r\n"
       "Content-Type: application/json; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n{\"error\":\"request timeout\"}"},
      {413,
       "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 34\r\n"
       "Content-Type: application/json; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n{\"error\":\"request body too large\"}"},
      {414,
       "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 33\r\n"
       "Content-Type: application/json; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n{\"error\":\"request line too long\"}"},
      {431,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
       "Content-Length: 43\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"
       "{\"error\":\"request header fields too large\"}"},
      {501,
       "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\nContent-Length: 43\r\n"
       "Content-Type: application/json; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"
       "{\"error\":\"transfer coding not implemented\"}"},
      {505,
       "HTTP/1.1 505 HTTP Version Not Supported\r\nConnection: close\r\nContent-Length: 38\r\n"
       "Content-Type: application/json; charset=utf-8\r\n"
       "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"
       "{\"error\":\"http version not supported\"}"},
  };
  for (const auto& [status, reply] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(RefusalReply(status, kDate), reply);
  }
}

// A stream to HTTP/1.0 goes as its pieces, without chunk framing.
TEST(ReplyWriterStreamTest, UnchunkedStreamWritesPiecesAsTheyAre) {
  // A blocking socket pair: these few bytes fit its buffer, so no Write here returns kBlocked.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  base::UniqueFd ours(fds[0]);
  const base::UniqueFd theirs(fds[1]);
  Reply reply;
  reply.body = Reply::Body::kStream;
  reply.first_piece = "[1,";
  ReplyWriter writer;
  // chunked is false, so pieces go out bare with no size lines.
  writer.Start("HEAD\r\n\r\n", &reply, false, false);
  bool progressed = false;
  // Head and first piece are sent, but the stream is still open, so the writer asks for the next
  // piece.
  EXPECT_EQ(writer.Write(fds[0], &progressed), ReplyWriter::Result::kNeedPiece);
  writer.AddPiece("2]", true);
  EXPECT_EQ(writer.Write(fds[0], &progressed), ReplyWriter::Result::kDone);
  // Closing our end lets the read loop below reach end of file instead of blocking.
  ours.reset();
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[1], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "HEAD\r\n\r\n[1,2]");
}

// Each test once with file spans sent through pipes and once by sendfile,
// as where no pipe can be had.
class ReplyWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  ReplyWriterTest() {
    // Picks the file send path for this instance; the destructor turns pipes back on for the tests
    // that follow.
    FilePipe::UsePipes(GetParam());
    // Non-blocking, so a full socket makes Write return kBlocked instead of waiting, which Drain
    // relies on.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
    ends_[0].reset(fds_[0]);
    ends_[1].reset(fds_[1]);
  }
  ~ReplyWriterTest() override { FilePipe::UsePipes(true); }

  // Writes until done, reading the other end whenever the socket is full;
  // the last result and everything that came out.
  std::pair<ReplyWriter::Result, std::string> Drain(ReplyWriter* writer) {
    std::string out;
    ReplyWriter::Result r;
    while (true) {
      bool progressed = false;
      r = writer->Write(fds_[0], &progressed);
      // Reading after every Write empties the peer's buffer so the next Write can progress; kDone,
      // kNeedPiece and kFailed end the loop.
      ReadAvailable(&out);
      if (r != ReplyWriter::Result::kBlocked && r != ReplyWriter::Result::kYield) break;
    }
    return {r, out};
  }

  void ReadAvailable(std::string* out) {
    // recv on the non-blocking end fails with EAGAIN once nothing is left, which ends the loop.
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fds_[1], buf, sizeof(buf), 0)) > 0) out->append(buf, static_cast<size_t>(n));
  }

  int fds_[2] = {-1, -1};
  base::UniqueFd ends_[2];  // the owners of fds_
};

// A file of `content`, opened for reading.
std::shared_ptr<const OpenFile> FileOf(const std::string& content) {
  char path[] = "/tmp/reply_writer_test_XXXXXX";
  // The file is unlinked at once: the descriptor keeps it readable, and it disappears once the
  // last OpenFile closes it.
  base::UniqueFd fd(::mkstemp(path));
  EXPECT_EQ(::write(fd.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ::unlink(path);
  return std::make_shared<const OpenFile>(std::move(fd));
}

TEST_P(ReplyWriterTest, HeadThenBytesPartsOrChunks) {
  // Large enough that writes block on the socket; a letter every 4096 bytes makes a shifted or
  // reordered span show up in the comparison.
  std::string big(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  const auto file = FileOf(big);

  Reply bytes;
  bytes.SetBytes("hello");
  ReplyWriter writer;
  writer.Start("HEAD\r\n\r\n", &bytes, false);
  EXPECT_EQ(Drain(&writer),
            std::make_pair(ReplyWriter::Result::kDone, std::string("HEAD\r\n\r\nhello")));

  // The same writer restarted: bytes' body was already moved out, and head_only sends the head
  // alone.
  writer.Start("HEAD\r\n\r\n", &bytes, /*head_only=*/true);
  EXPECT_EQ(Drain(&writer).second, "HEAD\r\n\r\n");

  Reply parts;
  parts.body = Reply::Body::kParts;
  parts.AddBytesPart("<");
  parts.AddFilePart(file, 0, big.size());
  parts.AddBytesPart("|");
  // A second span of the same shared file, queued after the big span has to go out in full.
  parts.AddFilePart(file, 10, 5);
  parts.AddBytesPart(">");
  writer.Start("H\r\n\r\n", &parts, false);
  auto [result, out] = Drain(&writer);
  EXPECT_EQ(result, ReplyWriter::Result::kDone);
  // EXPECT_TRUE on == keeps a mismatch from printing two 3 MiB strings.
  EXPECT_TRUE(out == "H\r\n\r\n<" + big + "|" + big.substr(10, 5) + ">");

  // A file shorter than its span fails the reply.
  Reply short_file;
  short_file.body = Reply::Body::kParts;
  // Only 2 bytes exist past offset big.size() - 2, so after sending them the next read of the span
  // gets 0 and Write returns kFailed.
  short_file.AddFilePart(file, big.size() - 2, 10);
  writer.Start("H\r\n\r\n", &short_file, false);
  EXPECT_EQ(Drain(&writer).first, ReplyWriter::Result::kFailed);

  Reply stream;
  stream.body = Reply::Body::kStream;
  stream.first_piece = "first";
  writer.Start("H\r\n\r\n", &stream, false);
  // 5\r\nfirst\r\n is the first chunk; Drain stops at kNeedPiece because the stream is still open.
  EXPECT_EQ(Drain(&writer), std::make_pair(ReplyWriter::Result::kNeedPiece,
                                           std::string("H\r\n\r\n5\r\nfirst\r\n")));
  writer.AddPiece("", false);  // an empty piece writes no chunk
  EXPECT_EQ(Drain(&writer), std::make_pair(ReplyWriter::Result::kNeedPiece, std::string()));
  // 26 is 1a in hex, and last adds the closing zero chunk.
  writer.AddPiece(std::string(26, 'z'), true);
  EXPECT_EQ(Drain(&writer), std::make_pair(ReplyWriter::Result::kDone,
                                           "1a\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n"));
}

// A reply cut short while file bytes wait to go out (the connection is
// ended under it) leaves none of them to the next reply the writer starts.
TEST_P(ReplyWriterTest, BytesOfAReplyCutShortStayOutOfTheNext) {
  const std::string big(3 * 1024 * 1024, 'f');
  Reply parts;
  parts.body = Reply::Body::kParts;
  parts.AddFilePart(FileOf(big), 0, big.size());
  ReplyWriter writer;
  writer.Start("H\r\n\r\n", &parts, false);
  bool progressed = false;
  // Nothing reads the peer, so the 3 MiB span fills the socket and Write stops blocked with file
  // bytes still queued, and on the pipe path possibly held in the pipe.
  ASSERT_EQ(writer.Write(fds_[0], &progressed), ReplyWriter::Result::kBlocked);
  Reply file;
  file.body = Reply::Body::kParts;
  file.AddFilePart(FileOf("next"), 0, 4);
  // Start clears the queue and drops a pipe that still holds bytes.
  writer.Start("N\r\n\r\n", &file, false);
  const std::string out = Drain(&writer).second;
  const std::string next = "N\r\n\r\nnext";
  ASSERT_GE(out.size(), next.size());
  // The output is some prefix of the first reply, as far as the socket took it, followed directly
  // by the whole second reply.
  EXPECT_TRUE(out == ("H\r\n\r\n" + big).substr(0, out.size() - next.size()) + next);
}

// Bool() yields false and true; the name generator labels each instance by its send path.
INSTANTIATE_TEST_SUITE_P(FileSends, ReplyWriterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughPipes" : "BySendfile";
                         });

}  // namespace
}  // namespace web::internal
