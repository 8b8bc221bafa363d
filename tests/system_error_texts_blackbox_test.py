"""System error texts in replies: the C library's reasons come in the one
lower-case form every other error of the service uses ("no such file or
directory", "killed"), whether a rule book cannot be read or the mount
program cannot start or is killed."""

import http.client
import json
import os
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness"))
from service import TempService  # noqa: E402


def send_json(port, method, target, body):
    """Sends `body` as JSON; returns the status and the decoded reply."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, target, json.dumps(body), {"Content-Type": "application/json"})
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read() or b"null")
    finally:
        conn.close()


# (stand-in "sudo" script, the mount reply's "detail")
MOUNT_PROGRAMS = [
    ("#!/nonexistent/interpreter\n", 'start "sudo": no such file or directory'),
    ("#!/bin/sh\nkill -9 $$\n", "signal: killed"),
]


class SystemErrorTextsTest(unittest.TestCase):
    def test_rule_book_that_cannot_be_read(self):
        with TempService() as service:
            status, reply = send_json(service.port, "PUT", "/repos/1/rulebook/binding",
                                      {"rulebook_name": "missing-book"})
        self.assertEqual(status, 400, reply)
        self.assertEqual(reply["details"],
                         'read rule book file "%s": open %s: no such file or directory' %
                         (reply["path"], reply["path"]))

    def test_mount_program_that_cannot_start_or_is_killed(self):
        for script, detail in MOUNT_PROGRAMS:
            with self.subTest(detail=detail), \
                    tempfile.TemporaryDirectory(prefix="discshelf-bin-") as bin_dir:
                sudo = os.path.join(bin_dir, "sudo")
                with open(sudo, "w") as f:
                    f.write(script)
                os.chmod(sudo, stat.S_IRWXU)
                env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
                with TempService(extra_env=env) as service:
                    with open(os.path.join(service.home_root, "disc.iso"), "wb") as f:
                        f.write(b"not really an image")
                    status, reply = send_json(service.port, "POST", "/mount",
                                              {"path": "disc.iso"})
                self.assertEqual(status, 500, reply)
                self.assertEqual(reply, {"error": "mount失败", "detail": detail})


if __name__ == "__main__":
    unittest.main()
