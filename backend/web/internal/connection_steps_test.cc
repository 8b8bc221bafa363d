// The connection's steps on bytes in memory, no socket nor epoll set: what
// goes out for what comes in, however the bytes are cut into receives, and
// when the connection waits, is closed or half-closed.
#include "web/internal/connection_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace web::internal {
namespace {

// Receives come from `arrivals`, one a call (cut to the caller's buffer),
// then nothing, or the peer's end once `peer_ends`; what is sent lands in
// `out`.
class MemoryIo : public ConnectionIo {
 public:
  std::deque<std::string> arrivals;
  bool peer_ends = false;
  std::string out;
  size_t room = std::numeric_limits<size_t>::max();  // of a reply's write call
  bool write_shut = false;
  bool closed = false;
  int armed_readable = 0;
  int armed_writable = 0;
  std::unique_ptr<Connection> conn;  // owned here until Close

  ssize_t Receive(Connection*, char* buffer, size_t size) override {
    if (arrivals.empty()) return peer_ends ? 0 : kNothingYet;
    std::string& next = arrivals.front();
    const size_t n = std::min(size, next.size());
    std::memcpy(buffer, next.data(), n);
    next.erase(0, n);
    if (next.empty()) arrivals.pop_front();
    return static_cast<ssize_t>(n);
  }
  void SendShort(Connection*, std::string_view text) override { out.append(text); }
  ReplyWriter::Result WriteReply(Connection* c, bool* progressed) override {
    return c->writer.WriteTo(&out, room, progressed);
  }
  void ShutdownWrite(Connection*) override { write_shut = true; }
  Armed Arm(Connection*, Wait wait) override {
    ++(wait == Wait::kReadable ? armed_readable : armed_writable);
    return Armed::kLetGo;
  }
  void Close(Connection*) override {
    closed = true;
    conn.reset();
  }
  void Resume(Connection* c) override { resumed.push_back(c); }
  void StandAside() override { ++stood_aside; }
  std::vector<Connection*> resumed;
  int stood_aside = 0;
};

// Answers every request with "<method> <target> <body>", and keeps what it
// was told of refusals.
class EchoHandler : public RequestHandler {
 public:
  // Targets below /heavy are heavy routes.
  bool Route(Exchange* ex) override { return ex->request.target.rfind("/heavy", 0) == 0; }
  void Handle(Exchange* ex) override {
    ex->reply.SetBytes(ex->request.method + " " + ex->request.target + " " + ex->request.body);
  }
  void Finish(Exchange*) override { ++finished; }
  void Refused(const Refusal& r) override { refusals.push_back(r.status); }
  int finished = 0;
  std::vector<int> refusals;
};

// The bytes sent with each Date field's value masked: the clock's, not the steps'.
std::string Masked(const std::string& out) {
  static const std::regex kDate("Date: [^\r]*\r\n");
  return std::regex_replace(out, kDate, "Date: *\r\n");
}

// The echo's reply of `text` (fields in the order of their names), persistent or closing.
std::string Answer(const std::string& text, bool closing) {
  return std::string("HTTP/1.1 200 OK\r\n") + (closing ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(text.size()) +
         "\r\nContent-Type: text/plain\r\nDate: *\r\n" +
         (closing ? "" : "Keep-Alive: timeout=5, max=100\r\n") + "\r\n" + text;
}
constexpr bool kKept = false;
constexpr bool kClosing = true;

class ConnectionStepsTest : public ::testing::Test {
 protected:
  ConnectionStepsTest() { Open(); }

  void Open() {
    io_ = MemoryIo();
    io_.conn = std::make_unique<Connection>(base::UniqueFd(), "peer", Limits(options_));
  }
  // The bytes given arrive one receive each, and the connection is served
  // for each as for the event that told of it.
  void Arrive(const std::vector<std::string>& receives) {
    for (const std::string& bytes : receives) {
      ASSERT_FALSE(io_.closed);
      io_.arrivals.push_back(bytes);
      steps_.Process(io_.conn.get(), Step::kRead);
    }
  }
  std::string Out() const { return Masked(io_.out); }

  ServerOptions options_;
  EchoHandler handler_;
  std::atomic<bool> stopping_{false};
  MemoryIo io_;
  HeavyShare heavy_{1};
  ConnectionSteps steps_{options_, &handler_, &stopping_, &io_, &heavy_};
};

const std::string kGetA = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGetB = "GET /b?c=d HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(ConnectionStepsTest, PipelinedRequestsAreAnsweredInOrderFromOneReceive) {
  Arrive({kGetA + kGetB});
  EXPECT_EQ(Out(), Answer("GET /a ", kKept) + Answer("GET /b?c=d ", kKept));
  ASSERT_FALSE(io_.closed);
  EXPECT_EQ(io_.conn->served, 2u);
  EXPECT_EQ(io_.armed_readable, 1);  // it waits for the next request once both are answered
  EXPECT_EQ(handler_.finished, 2);
  // A third arrives later on the same connection.
  Arrive({kGetA});
  const std::string three =
      Answer("GET /a ", kKept) + Answer("GET /b?c=d ", kKept) + Answer("GET /a ", kKept);
  EXPECT_EQ(Out(), three);
  // The client's end, between requests, closes it without a word.
  io_.peer_ends = true;
  steps_.Process(io_.conn.get(), Step::kRead);
  EXPECT_TRUE(io_.closed);
  EXPECT_EQ(Out(), three);
}

// Every request, cut in two at every byte, and cut into single bytes, gets
// the answer it gets whole, and nothing goes out before its last byte.
TEST_F(ConnectionStepsTest, ARequestCutAtAnyByteGetsTheAnswerItGetsWhole) {
  const std::string kPost = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const std::string kChunked =
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n1;x=y\r\nd\r\n0\r\nTrailer: t\r\n\r\n";
  const std::string kFolded = "GET /f HTTP/1.0\nHost: x\nConnection: keep-alive\n\n";
  for (const std::string& request : {kGetA, kPost, kChunked, kFolded, kGetA + kPost}) {
    SCOPED_TRACE(request);
    Open();
    Arrive({request});
    const std::string whole = Out();
    ASSERT_FALSE(whole.empty());
    ASSERT_FALSE(io_.closed);
    for (size_t cut = 1; cut < request.size(); ++cut) {
      SCOPED_TRACE(cut);
      Open();
      Arrive({request.substr(0, cut)});
      // Nothing is answered before the (first) request's last byte.
      if (cut < (request == kGetA + kPost ? kGetA.size() : request.size())) {
        EXPECT_EQ(io_.out, "");
      }
      Arrive({request.substr(cut)});
      EXPECT_EQ(Out(), whole);
      EXPECT_FALSE(io_.closed);
    }
    Open();
    std::vector<std::string> bytes;
    for (char c : request) bytes.emplace_back(1, c);
    Arrive(bytes);
    EXPECT_EQ(Out(), whole);
  }
}

TEST_F(ConnectionStepsTest, AReplyAfterWhichTheConnectionEndsIsFollowedByTheClose) {
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", Answer("GET /a ", kClosing)},
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\n", Answer("GET /a ", kClosing)},
      {"GET /a HTTP/1.0\r\n\r\n", Answer("GET /a ", kClosing)},
      // What comes behind a closing request is not read.
      {"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kGetB,
       Answer("GET /a ", kClosing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Open();
    Arrive({c.request});
    EXPECT_EQ(Out(), c.answer);
    EXPECT_TRUE(io_.closed);
    EXPECT_FALSE(io_.write_shut);  // closed outright, nothing left to drain
  }
}

TEST_F(ConnectionStepsTest, AReplyTheSocketTakesInPartsWaitsForItToBeWritable) {
  io_.room = 7;
  Arrive({kGetA});
  EXPECT_EQ(io_.out.size(), 7u);
  EXPECT_EQ(io_.armed_writable, 1);
  EXPECT_EQ(io_.conn->state, Connection::State::kWriting);
  io_.room = std::numeric_limits<size_t>::max();
  steps_.Process(io_.conn.get(), Step::kWrite);
  EXPECT_EQ(Out(), Answer("GET /a ", kKept));
  EXPECT_EQ(io_.conn->state, Connection::State::kReading);
  EXPECT_EQ(io_.armed_readable, 1);
}

TEST_F(ConnectionStepsTest, ARefusalIsSentTheInputDrainedAndTheConnectionClosedAtItsEnd) {
  Arrive({"GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"});
  EXPECT_EQ(Masked(io_.out), Masked(RefusalReply(400, "x")));
  EXPECT_EQ(handler_.refusals, std::vector<int>{400});
  EXPECT_TRUE(io_.write_shut);
  ASSERT_FALSE(io_.closed);
  EXPECT_EQ(io_.conn->state, Connection::State::kDraining);
  Arrive({"more bytes, dropped"});
  EXPECT_FALSE(io_.closed);
  io_.peer_ends = true;
  steps_.Process(io_.conn.get(), Step::kRead);
  EXPECT_TRUE(io_.closed);
  EXPECT_EQ(Masked(io_.out), Masked(RefusalReply(400, "x")));
}

TEST_F(ConnectionStepsTest, ABodyAwaitingContinueIsToldToComeThenAnswered) {
  Arrive({"PUT /u HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"});
  EXPECT_EQ(io_.out, "HTTP/1.1 100 Continue\r\n\r\n");
  Arrive({"ok"});
  EXPECT_EQ(Out(), "HTTP/1.1 100 Continue\r\n\r\n" + Answer("PUT /u ok", kKept));
}

TEST_F(ConnectionStepsTest, AHeadThatOutlivesItsTimeIsAnswered408AndAnIdleOneClosedSilently) {
  Arrive({"GET /a HTTP/1.1\r\nHo"});
  steps_.Process(io_.conn.get(), Step::kExpire);
  EXPECT_EQ(handler_.refusals, std::vector<int>{408});
  EXPECT_EQ(Masked(io_.out), Masked(RefusalReply(408, "x")));
  Open();
  steps_.Process(io_.conn.get(), Step::kExpire);
  EXPECT_TRUE(io_.closed);
  EXPECT_EQ(io_.out, "");
}

// A heavy request that finds the share's one place taken waits in line,
// unanswered and armed for nothing (held by nobody else); given the place,
// it is answered when a thread runs it, and as its handler ends it hands
// the place to the next in line, which is resumed.
TEST_F(ConnectionStepsTest, AHeavyRequestWaitsInLineAndHandsItsPlaceOnWhenDone) {
  Connection holder(base::UniqueFd(), "holder", Limits(options_));
  Connection later(base::UniqueFd(), "later", Limits(options_));
  ASSERT_TRUE(heavy_.TakeOrQueue(&holder));
  Arrive({"GET /heavy HTTP/1.1\r\nHost: x\r\n\r\n"});
  EXPECT_EQ(io_.out, "");
  EXPECT_EQ(io_.armed_readable + io_.armed_writable, 0);
  EXPECT_EQ(handler_.finished, 0);
  EXPECT_FALSE(heavy_.TakeOrQueue(&later));
  EXPECT_EQ(heavy_.Waiting(), 2u);

  // The holder's handler ends: the place passes to the first in line.
  ASSERT_EQ(heavy_.Leave(), io_.conn.get());
  steps_.Process(io_.conn.get(), Step::kRun);
  EXPECT_EQ(Out(), Answer("GET /heavy ", kKept));
  EXPECT_EQ(io_.armed_readable, 1);
  EXPECT_EQ(io_.resumed, std::vector<Connection*>{&later});
  EXPECT_EQ(io_.stood_aside, 1);
  EXPECT_EQ(heavy_.Taken(), 1u);
  EXPECT_EQ(heavy_.Waiting(), 0u);

  // With nobody in line the place is free again, and a heavy request runs at once.
  EXPECT_EQ(heavy_.Leave(), nullptr);
  Arrive({"GET /heavy/2 HTTP/1.1\r\nHost: x\r\n\r\n"});
  EXPECT_EQ(Out(), Answer("GET /heavy ", kKept) + Answer("GET /heavy/2 ", kKept));
  EXPECT_EQ(heavy_.Taken(), 0u);
  EXPECT_EQ(io_.stood_aside, 2);
  // A light one runs without a place and keeps its thread.
  Arrive({kGetA});
  EXPECT_EQ(io_.stood_aside, 2);
  EXPECT_EQ(heavy_.Taken(), 0u);
}

}  // namespace
}  // namespace web::internal
