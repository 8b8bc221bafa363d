// Writes one reply (reply.h) to a non-blocking socket, as far as the socket
// takes it at each call. The head and the bytes that follow it go out in one
// vectored send; file spans go out through a pipe (file_pipe.h), or by
// sendfile(2) where no pipe can be had, with MSG_MORE on the bytes before them
// so that the head and the file's first bytes share packets; streamed pieces
// are framed as chunks as they arrive.
//
//   ReplyWriter writer;
//   writer.Start(ReplyHead(&reply, framing), &reply, head_only);
//   switch (writer.Write(fd, &progressed)) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/internal/file_pipe.h"
#include "web/internal/reply.h"

namespace web::internal {

// What the head of a reply says of the connection and of its body's end
// (DecideReplyEnd in framing.h), and its Date field.
struct HeadFraming {
  // "Connection: close": the connection ends after the reply. Otherwise
  // Keep-Alive with the two values below, and beside it "Connection:
  // keep-alive" when announce_keep_alive (HTTP/1.0 asked for it).
  bool close = false;
  bool announce_keep_alive = false;
  // A streamed body goes as chunks; otherwise it ends where the connection
  // does (HTTP/1.0 knows no chunks).
  bool chunked = true;
  long keep_alive_timeout_seconds = 0;
  size_t keep_alive_max_count = 0;
  std::string_view date;  // the Date field's value; none when empty
};

// The reason phrase written after a status code.
const char* StatusText(int status);

// The JSON body of a refusal the layer answers itself ({"error":"..."},
// a lower-case text for the status).
std::string RefusalBody(int status);

// The reply of a refusal the loop answers itself: its status, "Connection:
// close", `date` and its JSON body.
std::string RefusalReply(int status, std::string_view date);

// The reply's status line and fields, with the framing fields added to
// reply->fields: Connection and Keep-Alive as `framing` says, Date,
// Content-Type "text/plain" for a body without one, Content-Length (none on
// a 304 without body nor on a 204) or Transfer-Encoding: chunked for a
// stream that is chunked.
std::string ReplyHead(Reply* reply, const HeadFraming& framing);

class ReplyWriter {
 public:
  enum class Result {
    kDone,       // everything has been handed to the socket
    kBlocked,    // the socket takes no more now: wait until it is writable
    kYield,      // this call's share is sent: call again when others had a turn
    kNeedPiece,  // everything so far is sent; the stream's next piece is wanted
    kFailed,     // the connection broke, or a file is shorter than announced
  };

  ReplyWriter() = default;
  ~ReplyWriter();
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // What goes out: `head`, then the reply's body unless `head_only`. The
  // body's bytes and parts are moved out of *reply; a stream's pieces go as
  // chunks when `chunked`, else as they are.
  void Start(std::string head, Reply* reply, bool head_only, bool chunked = true);
  // A streamed piece, framed as a chunk (none when empty) when the stream
  // is chunked; `last` adds the closing chunk.
  void AddPiece(std::string piece, bool last);
  // Sends what the socket takes; *progressed is set when any byte went out.
  Result Write(int fd, bool* progressed);
  // As Write, into `out` instead of a socket that takes at most `room`
  // bytes now (kBlocked once they are taken): a connection in memory.
  Result WriteTo(std::string* out, size_t room, bool* progressed);

 private:
  struct Out {
    std::string bytes;  // sent from `sent` on, when `file` is null
    size_t sent = 0;
    std::shared_ptr<const OpenFile> file;
    uint64_t offset = 0;
    uint64_t left = 0;
  };
  void AddBytes(std::string bytes);
  // A span the kernel cannot send from the file is read into bytes instead.
  bool ReadSpanPiece();
  Result SendBytes(int fd, size_t* budget, bool* progressed);
  Result SendFile(int fd, size_t* budget, bool* progressed);
  Result SendFileThroughPipe(int fd, size_t* budget, bool* progressed);
  // The next piece of a span that sendfile or splice cannot take from its
  // file: read into bytes, or kFailed.
  Result ReadInstead(int error);

  std::deque<Out> queue_;
  bool stream_open_ = false;  // more pieces are to come
  bool chunked_ = true;       // pieces go as chunks
  // Taken for the reply's first file span and given back when the reply is
  // over; holds the front span's bytes between the file and the socket.
  std::unique_ptr<FilePipe> pipe_;
  bool pipe_refused_ = false;  // this reply found no pipe to take
};

}  // namespace web::internal
