"""Log lines that a request tries to forge: text a request brings (decoded
path segments and query values, and the values of a body that the service
stores and logs again later, such as a repository's root path and database
file name, or an image path) reaches the service's log, standard error and
standard output alike, with its control characters escaped, so it neither
starts a line of its own nor sends control sequences to the operator's
terminal; raw control bytes in the target are refused before any route sees
them."""

import http.client
import os
import re
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness"))
from service import TempService, send_json, stand_in_program_env  # noqa: E402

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


# A raw control character: C0 but the line end, DEL, and C1 (U+0080..U+009F)
# in UTF-8.
RAW_CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def assert_no_forged_or_raw_control(test, path, forged_starts):
    """No line of the file at `path` holds a raw control byte or starts
    with one of `forged_starts`."""
    with open(path, "rb") as f:
        log = f.read()
    found = RAW_CONTROL.search(log)
    test.assertIsNone(found, "%s: %r" % (path, log[max(0, found.start() - 80):found.end() + 80]
                                          if found else b""))
    for line in log.split(b"\n"):
        for start in forged_starts:
            test.assertFalse(line.startswith(start.encode()), line)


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


# A root path that would forge the basic repository's creation line, and
# the terminal controls that stored values carried into the registry lines.
FORGED_ROOT = ('nl\n2026/12/17 06:00:00 EnsureBasicRepository: created id=1 '
               'name="FORGED" basic=true')
FORGED_START = "2026/12/17 06:00:00 EnsureBasicRepository"
CONTROLS = "esc\x1b[2J del\x7f bel\x07 c1\u0085\u009b[31m"
ESCAPED_CONTROLS = "esc\\x1b[2J del\\x7f bel\\a c1\\u0085\\u009b[31m"
# The mount's line: an image path with a line end and an escape sequence.
FORGED_IMAGE = "img\n2026/12/17 06:00:00 [MOUNT] FORGED \x1b[2J.iso"
STAND_IN_SUDO = "#!/bin/sh\nexit 0\n"


class StoredValuesTest(unittest.TestCase):
    """Values a request stored (root paths, database file names) are logged
    again by later requests (every listing bootstraps every repository); the
    mount writes the image path to standard output."""

    def test_stored_and_mounted_values_cannot_forge_or_control_log_lines(self):
        with tempfile.TemporaryDirectory(prefix="discshelf-bin-") as bin_dir:
            env = stand_in_program_env(bin_dir, "sudo", STAND_IN_SUDO)
            with TempService(extra_env=env) as service:
                self.run_requests(service)
                stdout_path, stderr_path = service.stdout_path, service.stderr_path
                for path in (stderr_path, stdout_path):
                    assert_no_forged_or_raw_control(
                        self, path, [FORGED_START, "2026/12/17 06:00:00 [MOUNT]"])

    def run_requests(self, service):
        # (body of POST /repos, a text its registry lines must hold escaped)
        repos = [
            ({"name": "forge", "root_path": FORGED_ROOT},
             service.home_root + "/nl\\n" + FORGED_ROOT.split("\n", 1)[1] + "/repo.db"),
            ({"name": "controls", "root_path": "root " + CONTROLS},
             "root " + ESCAPED_CONTROLS + "/repo.db"),
            ({"name": "dbfile", "root_path": "plain", "db_filename": "db " + CONTROLS},
             "plain/db " + ESCAPED_CONTROLS),
        ]
        for body, _ in repos:
            status, reply = send_json(service.port, "POST", "/repos", body)
            self.assertEqual(status, 200, reply)
        # Each listing logs one bootstrap line per repository and the summary.
        self.assertEqual(request(service.port, "GET", "/repos"), 200)
        self.assertTrue(service.wait_for_stderr("GetRepos: success total="), service.stderr())
        log = service.stderr()
        for _, escaped in repos:
            self.assertIn(escaped, log)
            self.assertRegex(log, r"BootstrapSingleRepository: synced repo id=\d+ .* db=.*" +
                             re.escape(escaped))

        image = os.path.join(service.home_root, FORGED_IMAGE)
        os.makedirs(os.path.dirname(image))
        with open(image, "wb") as f:
            f.write(b"not really an image")
        status, reply = send_json(service.port, "POST", "/mount", {"path": FORGED_IMAGE})
        self.assertEqual(status, 200, reply)
        escaped_image = service.home_root + "/img\\n2026/12/17 06:00:00 [MOUNT] FORGED \\x1b[2J"
        self.assertIn("[MOUNT] 成功: " + escaped_image + ".iso -> " + escaped_image + "\n",
                      service.stdout())


if __name__ == "__main__":
    unittest.main()
