"""System error texts in replies: the C library's reasons come in the one
lower-case form every other error of the service uses ("no such file or
directory", "killed"), whether a rule book cannot be read or the mount
program cannot start or is killed."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness"))
from service import TempService, send_json, stand_in_program_env  # noqa: E402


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
                env = stand_in_program_env(bin_dir, "sudo", script)
                with TempService(extra_env=env) as service:
                    with open(os.path.join(service.home_root, "disc.iso"), "wb") as f:
                        f.write(b"not really an image")
                    status, reply = send_json(service.port, "POST", "/mount",
                                              {"path": "disc.iso"})
                self.assertEqual(status, 500, reply)
                self.assertEqual(reply, {"error": "mount失败", "detail": detail})


if __name__ == "__main__":
    unittest.main()
