"""Log lines that a request tries to forge: text a request brings (decoded
path segments and query values) reaches the service's log with its control
characters escaped, so it neither starts a line of its own nor sends control
sequences to the operator's terminal; raw control bytes in the target are
refused before any route sees them."""

import http.client
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness"))
from service import TempService  # noqa: E402

FORGED = "2099/01/01 00:00:00 FORGED"


def request(port, method, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, target)
        reply = conn.getresponse()
        reply.read()
        return reply.status
    finally:
        conn.close()


def raw_request(port, head):
    """Sends `head` (bytes) as it is; returns the status line."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head)
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
        return reply.split(b"\r\n", 1)[0]


class LogLinesTest(unittest.TestCase):
    def test_request_text_cannot_forge_or_control_log_lines(self):
        with TempService() as service:
            # (how the request is sent, the escaped text its line must hold)
            sent = [
                (lambda: request(service.port, "GET",
                                 "/download?path=x%0a2099/01/01%2000:00:00%20FORGED.iso"),
                 "Download requested, dbSubPath=x\\n" + FORGED + ".iso mappedTo="),
                (lambda: request(service.port, "DELETE", "/repos/7%0d%0aFORGED%1b%5b2J"),
                 "DeleteRepo: start method=DELETE path=/repos/7\\r\\nFORGED\\x1b[2J remote="),
                (lambda: request(service.port, "DELETE", "/repos/7%0aFORGED%20line"),
                 "DeleteRepo: success id=7\\nFORGED line"),
                (lambda: request(service.port, "GET", "/repos/%0a" + "x/repoisos"),
                 "GetRepoISOs: repo not found id=\\nx"),
            ]
            for send, line in sent:
                send()
                self.assertTrue(service.wait_for_stderr(line), line + "\n" + service.stderr())
            # Raw control bytes in the request target never reach a route (nor
            # its route-not-found line): the request is refused as malformed.
            status = raw_request(service.port, b"GET /nothing\r\x1b[2J" +
                                 FORGED.replace(" ", "").encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(status, b"HTTP/1.1 400 Bad Request")
            request(service.port, "GET", "/after-the-refusal")
            self.assertTrue(service.wait_for_stderr("NoRoute matched: method=GET path=/after-the-refusal"))
            log = service.stderr()
        # Nothing but the line ends is a control character, and no line starts
        # with the forged time.
        self.assertIsNone(re.search(r"[\x00-\x09\x0b-\x1f\x7f]", log), repr(log))
        for text in log.split("\n"):
            self.assertFalse(text.startswith("2099/"), text)


if __name__ == "__main__":
    unittest.main()
