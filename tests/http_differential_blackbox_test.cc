// The built service against a reference HTTP/1.1 parser (h11, from Debian's
// python3-h11) on a table of tricky framings: each request, followed by a
// plain GET, goes to the service over a raw socket and to h11 as the same
// bytes. The service may refuse what h11 accepts; it must never accept what
// h11 refuses (outside the leniency HTTP/1.1 lets a server have, listed per
// case), nor frame a body differently: the route's reply tells the body it
// read, and the GET that follows must be read as the next request by both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness/service.h"
#include "web/testing/raw_request.h"

namespace {

using testing_harness::ServiceProcess;
using testing_harness::TempDir;
using web::testing::RawConnection;
using web::testing::RawHeader;
using namespace std::string_literals;

// The JSON the creation of a repository refuses with "name required": a
// reply naming it shows the body was read as exactly these bytes.
const std::string kJson = "{\"name\":\"\"}";
// Sent after every case on the same connection. Its target "/repos?after" is what shows, on either
// side, that the bytes after the case were read as this next request.
const std::string kNext = "GET /repos?after HTTP/1.1\r\nHost: x\r\n\r\n";
// A request head left open, without its blank line, so each case appends its own framing fields
// and then ends the head itself.
const std::string kPost = "POST /repos HTTP/1.1\r\nHost: x\r\n";
// A whole head, so the chunked cases append only chunk lines.
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";
// One chunk carrying all of kJson: the size "b" is hex for 11, the length of {"name":""}.
const std::string kJsonChunk = "b\r\n" + kJson + "\r\n";

// One row of the table: a name for traces and logs, and the exact bytes sent. Both sides get kNext
// appended to these bytes.
struct Case {
  std::string name;
  std::string request;
  // Why the service may accept this although h11 refuses it; empty: it may not.
  std::string leniency;
};

// Built fresh on each call. Cases that need a NUL use the s suffix so the byte is kept rather than
// ending the literal.
std::vector<Case> Cases() {
  // 11 is kJson's length, so this field frames exactly the JSON that follows it.
  const std::string cl = "Content-Length: 11\r\n";
  return {
      // Framings both should read alike.
      {"content length", kPost + cl + "\r\n" + kJson, ""},
      {"length twice", kPost + cl + cl + "\r\n" + kJson, ""},
      {"equal length list", kPost + "Content-Length: 11, 11\r\n\r\n" + kJson, ""},
      {"length with leading zeros", kPost + "Content-Length: 0011\r\n\r\n" + kJson, ""},
      {"zero length", kPost + "Content-Length: 0\r\n\r\n", ""},
      {"no framing", kPost + "\r\n", ""},
      {"chunked", kChunked + kJsonChunk + "0\r\n\r\n", ""},
      {"chunked in pieces, extensions, trailer",
       kChunked + "3;a=b;c=\"d e\"\r\n{\"n\r\n8; x = y\r\name\":\"\"}\r\n0\r\nX-T: 1\r\n\r\n", ""},
      {"chunked in capitals",
       kPost + "Transfer-Encoding: Chunked\r\n\r\n" + kJsonChunk + "0\r\n\r\n", ""},
      {"chunk size of 20 digits", kChunked + "0000000000000000000b\r\n" + kJson + "\r\n0\r\n\r\n",
       ""},
      {"bare LF ending the head's lines", "POST /repos HTTP/1.1\nHost: x\n" + cl + "\n" + kJson,
       ""},
      {"expectation", kPost + "Expect: 100-continue\r\n" + cl + "\r\n" + kJson, ""},
      {"absolute form", "GET http://127.0.0.1/repos HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"absolute form, https", "GET https://h/repos HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"obs-text in a value", "GET /repos HTTP/1.1\r\nHost: x\r\nX-A: \xe9\r\n\r\n", ""},
      {"empty Host", "GET /repos HTTP/1.1\r\nHost:\r\n\r\n", ""},
      {"HTTP/1.0 without Host", "GET /repos HTTP/1.0\r\n\r\n", ""},
      {"Connection: close", "GET /repos HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ""},
      // What HTTP/1.1 lets a server accept and h11 does not.
      {"leading CRLF", "\r\n" + kPost + cl + "\r\n" + kJson, "a leading CRLF"},
      {"leading LF", "\n" + kPost + cl + "\r\n" + kJson, "a leading CRLF (an empty line)"},
      {"empty coding list elements",
       kPost + "Transfer-Encoding: , chunked,\r\n\r\n" + kJsonChunk + "0\r\n\r\n",
       "empty list elements"},
      {"raw UTF-8 in the target", "GET /repos?q=\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
       "raw UTF-8 in a target, as curl sends it"},
      // Chunk lines and chunk data.
      {"bare LF after a chunk size", kChunked + "b\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"bare LF after chunk data", kChunked + "b\r\n" + kJson + "\n0\r\n\r\n", ""},
      {"bare LF after the last chunk", kChunked + kJsonChunk + "0\n\r\n", ""},
      {"bare LF ending the trailer", kChunked + kJsonChunk + "0\r\n\n", ""},
      {"request in the trailer", kChunked + kJsonChunk + "0\r\n", ""},
      {"blank before a chunk size", kChunked + " b\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"tab before a chunk size", kChunked + "\tb\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"blank after a chunk size", kChunked + "b \r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"blank before an extension", kChunked + "b ;a=b\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"extension without a name", kChunked + "b;\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"two semicolons", kChunked + "b;;\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"NUL in an extension", kChunked + "b;\0\r\n"s + kJson + "\r\n0\r\n\r\n", ""},
      {"control byte in a quoted extension",
       kChunked + "b;a=\"\x01\"\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"chunk size of 21 digits", kChunked + "00000000000000000000b\r\n" + kJson + "\r\n0\r\n\r\n",
       ""},
      {"chunk size in 0x form", kChunked + "0xb\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"negative chunk size", kChunked + "-b\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"chunk shorter than its data", kChunked + "a\r\n" + kJson + "\r\n0\r\n\r\n", ""},
      {"chunk size past 64 bits", kChunked + "fffffffffffffffffffff\r\n", ""},
      {"Content-Length in the trailer", kChunked + kJsonChunk + "0\r\nContent-Length: 5\r\n\r\n",
       ""},
      {"folded trailer", kChunked + kJsonChunk + "0\r\nX: a\r\n b\r\n\r\n", ""},
      {"bare CR in a trailer", kChunked + kJsonChunk + "0\r\nX: a\rb\r\n\r\n", ""},
      // Field lines.
      {"bare CR in a value", kPost + "X-A: a\rContent-Length: 11\r\n\r\n" + kJson, ""},
      {"bare CR ending a value", kPost + "X-A: a\r\r\n" + cl + "\r\n" + kJson, ""},
      {"NUL in a value", kPost + "X-A: a\0b\r\n"s + cl + "\r\n" + kJson, ""},
      {"control byte in a value", kPost + "X-A: a\x01z\r\n" + cl + "\r\n" + kJson, ""},
      {"DEL in a value", kPost + "X-A: a\x7fz\r\n" + cl + "\r\n" + kJson, ""},
      {"folded line", kPost + "X-A: a\r\n b\r\n" + cl + "\r\n" + kJson, ""},
      {"folded length", kPost + "Content-Length:\r\n 11\r\n\r\n" + kJson, ""},
      {"blank before the first field", kPost + " X: y\r\n" + cl + "\r\n" + kJson, ""},
      {"blank before a colon", kPost + "Content-Length : 11\r\n\r\n" + kJson, ""},
      {"blank inside a name", kPost + "Content Length: 11\r\n\r\n" + kJson, ""},
      {"Connection not a token list", "GET /repos HTTP/1.1\r\nHost: x\r\nConnection: a b\r\n\r\n",
       ""},
      // Content-Length and Transfer-Encoding.
      {"lengths that differ", kPost + cl + "Content-Length: 12\r\n\r\n" + kJson, ""},
      {"length list that differs", kPost + "Content-Length: 11, 12\r\n\r\n" + kJson, ""},
      {"length list with an empty element", kPost + "Content-Length: 11,\r\n\r\n" + kJson, ""},
      {"length not a number", kPost + "Content-Length: 1l\r\n\r\n" + kJson, ""},
      {"signed length", kPost + "Content-Length: +11\r\n\r\n" + kJson, ""},
      {"length past 64 bits", kPost + "Content-Length: 1180591620717411303424\r\n\r\n" + kJson, ""},
      {"coding list with no coding", kPost + "Transfer-Encoding: ,\r\n" + cl + "\r\n" + kJson, ""},
      {"empty coding", kPost + "Transfer-Encoding:\r\n\r\n", ""},
      {"unknown coding", kPost + "Transfer-Encoding: gzip\r\n\r\n" + kJson, ""},
      {"coding before chunked",
       kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kJsonChunk + "0\r\n\r\n", ""},
      {"chunked not last",
       kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n" + kJsonChunk + "0\r\n\r\n", ""},
      {"identity before chunked",
       kPost + "Transfer-Encoding: identity, chunked\r\n\r\n" + kJsonChunk + "0\r\n\r\n", ""},
      {"two coding fields",
       kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + kJsonChunk +
           "0\r\n\r\n",
       ""},
      {"chunked beside a length",
       kPost + cl + "Transfer-Encoding: chunked\r\n\r\n" + kJsonChunk + "0\r\n\r\n", ""},
      {"chunked in HTTP/1.0",
       "POST /repos HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + kJsonChunk + "0\r\n\r\n", ""},
      // Host, the request line and the target.
      {"HTTP/1.1 without Host", "GET /repos HTTP/1.1\r\n\r\n", ""},
      {"two Host fields", "GET /repos HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", ""},
      {"bare CR in the target", "GET /repos\r?x HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"tab in the target", "GET /repos\t HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"DEL in the target", "GET /repos\x7f HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"control byte in the target", "GET /repos\x01 HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"NUL in the target", "GET /repos\0 HTTP/1.1\r\nHost: x\r\n\r\n"s, ""},
      {"bare CR before the request line", "\r" + kPost + cl + "\r\n" + kJson, ""},
      {"two blanks in the request line", "GET  /repos HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"blank after the version", "GET /repos HTTP/1.1 \r\nHost: x\r\n\r\n", ""},
      {"version in lower case", "GET /repos http/1.1\r\nHost: x\r\n\r\n", ""},
      {"HTTP/1.2", "GET /repos HTTP/1.2\r\nHost: x\r\n\r\n", ""},
      {"HTTP/1.2 with a body", "POST /repos HTTP/1.2\r\nHost: x\r\n" + cl + "\r\n" + kJson, ""},
      {"HTTP/2.0", "GET /repos HTTP/2.0\r\nHost: x\r\n\r\n", ""},
      {"two-digit minor version", "GET /repos HTTP/1.10\r\nHost: x\r\n\r\n", ""},
      {"unknown method", "FETCH /repos HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"method in lower case", "get /repos HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"TRACE", "TRACE /repos HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"target not in origin form", "GET %2Frepos HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"asterisk form for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"Host with a blank", "GET /repos HTTP/1.1\r\nHost: a b\r\n\r\n", ""},
      {"Host with a slash", "GET /repos HTTP/1.1\r\nHost: a/b\r\n\r\n", ""},
      {"Host as a list", "GET /repos HTTP/1.1\r\nHost: a, b\r\n\r\n", ""},
      {"Host with a port", "GET /repos HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n", ""},
      {"Host as an IPv6 literal", "GET /repos HTTP/1.1\r\nHost: [::1]:3000\r\n\r\n", ""},
  };
}

// What one side made of a case: whether it read the request, whether the
// body it read was the JSON above, and whether it read the GET after it.
struct Reading {
  // True when the side took the bytes as a request at all, even if the route then refused what it
  // contained.
  bool accepted = false;
  bool json_body = false;
  // True only when the request after the case was read as kNext, so a body framed too long or too
  // short shows up here.
  bool next_read = false;
  // Free text for the log: the status, h11's method and target, its error, or "waits for more".
  std::string detail;
};

// h11's readings of every case, by the reference script.
std::vector<Reading> ReferenceReadings(const std::vector<Case>& cases, const std::string& dir) {
  // Each case goes to the script as one line of hex, so NUL, CR and LF bytes inside a request
  // survive a line-based file.
  const std::string input = dir + "/cases.hex";
  {
    // The stream closes at the end of this block, so the file is complete before the script reads
    // it.
    std::ofstream f(input, std::ios::binary);
    for (const Case& c : cases) {
      static const char* kHex = "0123456789abcdef";
      // High nibble first: '{', byte 0x7b, is written "7b".
      for (unsigned char ch : c.request + kNext) f << kHex[ch >> 4] << kHex[ch & 15];
      f << "\n";
    }
  }
  // Debian's own interpreter, where python3-h11 is installed.
  const std::string command = "/usr/bin/python3 " DISCSHELF_H11_FRAME " < " + input;
  // The shell runs the script with the hex file on stdin, and everything it prints is read before
  // pclose.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<Reading> out;
  // An empty result makes the size check in the test fail with its own message.
  if (pipe == nullptr) return out;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
  ::pclose(pipe);
  size_t start = 0;
  // One JSON object per output line, in case order. Text after the last newline is ignored.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    // parse throws on a line that is not JSON, which ends the test with an exception.
    const nlohmann::json j = nlohmann::json::parse(text.substr(start, nl - start));
    start = nl + 1;
    Reading r;
    const auto& requests = j["requests"];
    // h11 accepted the case when it produced at least one request from the bytes.
    r.accepted = !requests.empty();
    if (r.accepted) {
      const std::string body = requests[0]["body"];
      r.json_body = body == "7b226e616d65223a22227d";  // kJson in hex
      r.detail = std::string(requests[0]["method"]) + " " + std::string(requests[0]["target"]);
    } else {
      // Neither a request nor an error means h11 stopped for lack of bytes, which counts as not
      // accepted.
      r.detail = j["error"].is_null() ? "waits for more" : std::string(j["error"]);
    }
    // A second request counts only when it carries kNext's target.
    r.next_read = requests.size() > 1 && requests[1]["target"] == "/repos?after";
    out.push_back(r);
  }
  return out;
}

// The service's reading of one case, from its replies.
Reading ServiceReading(int port, const Case& c) {
  // Applies to each reply read, so a case that hangs costs at most a few seconds per read.
  const auto wait = std::chrono::seconds(3);
  RawConnection conn(port);
  Reading r;
  // A failed connect or send leaves every flag false, the same as a refusal.
  if (!conn.ok() || !conn.Send(c.request + kNext)) return r;
  RawConnection::Reply first = conn.ReadReply(wait);
  while (first.complete && first.status < 200) first = conn.ReadReply(wait);  // 100 Continue
  // No reply in time means the service is still waiting for bytes. Like h11's "waits for more",
  // that counts as not accepted.
  if (!first.complete) {
    r.detail = "waits for more";
    return r;
  }
  // A refusal by the HTTP layer: its own JSON error, and the connection ends.
  const bool refused = first.body == web::testing::RefusalBody(first.status) &&
                       RawHeader(first.head, "Connection") == "close";
  r.detail = std::to_string(first.status);
  // A refusal leaves accepted false. Any other reply reached a route, even one with an error
  // status.
  if (refused) return r;
  r.accepted = true;
  // Only the creation route's "name required" error proves the body parsed as JSON with an empty
  // name, that is, exactly kJson.
  r.json_body = first.body.find("name required") != std::string::npos;
  const RawConnection::Reply next = conn.ReadReply(wait);
  // kNext is a GET of /repos, whose reply is a JSON array, so a 200 body starting with '[' shows
  // it was framed as the next request.
  r.next_read = next.complete && next.status == 200 && !next.body.empty() && next.body[0] == '[';
  return r;
}

// The service runs in a temporary directory that also holds the hex file for the script.
TEST(HttpDifferentialTest, TheServiceNeverAcceptsWhatTheReferenceRefusesNorFramesItOtherwise) {
  TempDir dir;
  ServiceProcess service(dir.path());
  service.Start({});
  ASSERT_TRUE(service.Running()) << service.Stderr();
  const std::vector<Case> cases = Cases();
  const std::vector<Reading> reference = ReferenceReadings(cases, dir.path());
  // A size mismatch means the script did not run or did not answer every case, and the comparison
  // below would pair the wrong readings.
  ASSERT_EQ(reference.size(), cases.size()) << "the h11 reference did not run";

  // Count of cases per outcome, printed as a summary after the loop.
  std::map<std::string, int> classes;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Reading h11 = reference[i];
    const Reading ours = ServiceReading(service.port(), c);
    std::string cls;
    // When both accept, the framing must match: the same body and the same next request.
    if (ours.accepted && h11.accepted) {
      cls = "both accept alike";
      EXPECT_EQ(ours.json_body, h11.json_body) << "the body is framed differently";
      EXPECT_EQ(ours.next_read, h11.next_read) << "the next request is framed differently";
      // The class is changed after the expectations so the summary counts a mismatch apart from
      // the agreeing cases.
      if (ours.json_body != h11.json_body || ours.next_read != h11.next_read) {
        cls = "disagree: framed differently";
      }
    } else if (!ours.accepted && !h11.accepted) {
      // Both refusing passes, since the service is never required to accept more than h11.
      cls = "both refuse";
    } else if (!ours.accepted) {
      // Refusing what h11 accepts is allowed and only counted.
      cls = "disagree: the service refuses";
    } else {
      cls = "disagree: the service accepts, within the leniency";
      // Accepting what h11 refuses passes only for a case that names its leniency.
      EXPECT_FALSE(c.leniency.empty()) << "the service accepts what h11 refuses: " << h11.detail;
      if (c.leniency.empty()) cls = "disagree: the service accepts";
    }
    // A leniency case is one the service accepts.
    if (!c.leniency.empty()) {
      // Checked whatever h11 did, so a leniency row also fails if the service starts refusing it.
      EXPECT_TRUE(ours.accepted) << c.leniency;
    }
    ++classes[cls];
    // One line per case, so the log shows both readings even when every expectation holds.
    std::cout << "  " << c.name << ": service " << (ours.accepted ? "accepts" : "refuses") << " ("
              << ours.detail << "), h11 " << (h11.accepted ? "accepts" : "refuses") << " ("
              << h11.detail << ") -> " << cls << "\n";
  }
  std::cout << cases.size() << " cases:\n";
  for (const auto& [cls, count] : classes) std::cout << "  " << cls << ": " << count << "\n";
  // The table has cases of every kind it is meant to tell apart.
  EXPECT_GT(classes["both accept alike"], 0);
  // Guards against a table or a reader that puts every case into a single class.
  EXPECT_GT(classes["both refuse"], 0);
}

}  // namespace
