// The steps a connection goes through (read, parse, handle, write, refuse,
// expire), decided from the bytes that come in and what the handler answers.
// The socket, the epoll set and the slot table are behind ConnectionIo, so that
// the steps run as well on bytes in memory (connection_steps_test.cc) as on the
// loop's sockets (connection_reader.h).
//
//   ConnectionSteps steps(options, handler, &stopping, &io);
//   steps.Process(conn, Step::kRead);  // until the connection is let go
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "web/internal/connection.h"
#include "web/internal/connection_loop.h"
#include "web/internal/heavy_share.h"
#include "web/internal/reply_writer.h"
#include "web/server.h"

namespace web::internal {

// A connection whose receives keep filling the buffer (a large body) is read
// this many times in a row before it waits in the set again.
inline constexpr int kReadRounds = 4;
// How often deadlines are looked at: a time-out is met within this much.
inline constexpr std::chrono::milliseconds kSweepInterval{200};
// How often the send queue of a reply that cannot write is looked at: a
// client that takes no byte is closed within this much past the write
// time-out.
inline constexpr std::chrono::milliseconds kQueueCheckInterval{1000};
// After a refusal the connection is read and its bytes dropped for this long
// before it closes, so that the client can read the answer: closing with
// unread bytes would reset the connection under it.
inline constexpr std::chrono::milliseconds kDrainTime{2000};
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// What the thread that holds a connection does next with it. kRun: its
// request's handler runs (a heavy one in the place it was handed).
enum class Step { kRead, kParse, kHandle, kRun, kWrite, kExpire, kLetGo };

// What a connection waits for when it is let go.
enum class Wait { kReadable, kWritable };

// How the steps reach a connection's socket and its place in the loop.
class ConnectionIo {
 public:
  // What Receive returns besides a count of bytes (0: the peer's end).
  static constexpr ssize_t kNothingYet = -1;  // nothing to read now
  static constexpr ssize_t kBroken = -2;      // the connection failed
  // What came of arming a connection (Arm).
  enum class Armed {
    kLetGo,     // it waits; the caller no longer holds it
    kServeNow,  // its event came meanwhile: the caller serves it at once
    kFailed,    // it could not be armed
    kStopped,   // the loop stopped while it was held
  };

  virtual ~ConnectionIo() = default;
  // Receives at most `size` bytes into `buffer`: their count, 0 at the
  // peer's end, kNothingYet or kBroken.
  virtual ssize_t Receive(Connection* conn, char* buffer, size_t size) = 0;
  // Sends a short text as far as the socket takes it at once.
  virtual void SendShort(Connection* conn, std::string_view text) = 0;
  // Writes conn->writer's reply as far as the socket takes it.
  virtual ReplyWriter::Result WriteReply(Connection* conn, bool* progressed) = 0;
  // Ends the sending side; the peer reads the end after what was sent.
  virtual void ShutdownWrite(Connection* conn) = 0;
  // Lets the held connection wait for `wait` (one event at most).
  virtual Armed Arm(Connection* conn, Wait wait) = 0;
  // Closes the held connection and frees it: `conn` is gone afterwards.
  virtual void Close(Connection* conn) = 0;
  // Hands a connection that waited in line for a place of the heavy share,
  // and holds one now, to a thread that goes on with it from Step::kRun.
  virtual void Resume(Connection* conn) = 0;
  // The calling thread is about to run a heavy handler, which may wait
  // long: another thread takes its place among those serving events now,
  // rather than once it is found busy.
  virtual void StandAside() = 0;
};

// How often a reply that waits looks at its send queue.
Clock::duration QueueCheckInterval(const ServerOptions& options);

class ConnectionSteps {
 public:
  // All five outlive the steps; `stopping` is read as the loop's stop.
  // Heavy requests take their places in `heavy`.
  ConnectionSteps(const ServerOptions& options, RequestHandler* handler,
                  const std::atomic<bool>* stopping, ConnectionIo* io, HeavyShare* heavy)
      : options_(options), handler_(handler), stopping_(stopping), io_(io), heavy_(heavy) {}

  // Takes a held connection through its steps, from `step` until it is
  // let go or closed.
  void Process(Connection* conn, Step step);
  // Lets a held connection wait for `wait`: the step that follows (kLetGo,
  // or the connection's next step when its event came meanwhile).
  Step Park(Connection* conn, Wait wait);

 private:
  Step Read(Connection* conn);
  Step Drain(Connection* conn);
  // Parses what has arrived.
  Step Advance(Connection* conn);
  // Routes the request; a heavy one that finds no place free waits in line
  // (the connection stays held, by nobody).
  Step Handle(Connection* conn);
  // Runs the request's handler and makes its reply ready to write.
  Step Run(Connection* conn);
  Step Write(Connection* conn);
  // The stream's next piece; false when the producer failed.
  bool ProducePiece(Connection* conn);
  // The reply is over (`sent`: all of it went out); the connection reads
  // its next request or ends.
  Step EndReply(Connection* conn, bool sent);
  Step Refuse(Connection* conn, int status);
  // The connection's deadline has passed.
  Step Expire(Connection* conn);
  Step Close(Connection* conn);
  // The reply moved on: its no-progress time starts again.
  void MarkProgress(Connection* conn);
  bool stopping() const { return stopping_->load(); }

  const ServerOptions& options_;
  RequestHandler* const handler_;
  const std::atomic<bool>* const stopping_;
  ConnectionIo* const io_;
  HeavyShare* const heavy_;
};

}  // namespace web::internal
