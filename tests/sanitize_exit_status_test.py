"""The exit status of scripts/sanitize.sh is the truth of its run: a failing
test makes it fail even when no sanitizer report reaches our sources, and a
run whose tests pass succeeds. The script runs from a copy of scripts/ beside
a stand-in build (build-<kind>/ holding only a CTestTestfile.cmake), with the
build and load phases skipped."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("DISCSHELF_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))

# (what the case is, the kinds run, the stand-in tests of each kind, the
# exit status, a line the output must hold)
CASES = [
    ("every test passes", ["asan"], {"asan": ["true"]}, 0, "== asan: reports of tests"),
    ("a test fails", ["asan"], {"asan": ["true", "false"]}, 1,
     "== asan: some tests failed"),
    ("a thread test ends with the sanitizer's status", ["tsan"],
     {"tsan": ["sh -c 'exit 66'"]}, 1, "== tsan: some tests failed"),
    ("one of two kinds fails", ["asan", "tsan"], {"asan": ["true"], "tsan": ["false"]}, 1,
     "== tsan: some tests failed"),
]


def lay_out(where, tests_of_kind):
    """A copy of the scripts and a stand-in build of each kind."""
    scripts = os.path.join(where, "scripts")
    os.makedirs(scripts)
    for name in ("sanitize.sh", "sanitizer_settings.sh", "sanitizer_summary.py"):
        shutil.copy(os.path.join(ROOT, "scripts", name), scripts)
    shutil.copytree(os.path.join(ROOT, "scripts", "sanitizer-suppressions"),
                    os.path.join(scripts, "sanitizer-suppressions"))
    for kind, commands in tests_of_kind.items():
        build = os.path.join(where, "build-" + kind)
        os.makedirs(build)
        with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
            for i, command in enumerate(commands):
                program, _, rest = command.partition(" ")
                args = rest.replace("'", "\"") if rest else ""
                f.write('add_test(stand_in_%d "%s" %s)\n' % (i, shutil.which(program), args))


class SanitizeExitStatusTest(unittest.TestCase):
    def test_exit_status_tells_whether_the_run_passed(self):
        for label, kinds, tests_of_kind, status, line in CASES:
            with self.subTest(label), tempfile.TemporaryDirectory(prefix="sanitize-") as where:
                lay_out(where, tests_of_kind)
                env = dict(os.environ, SKIP_BUILD="1", SKIP_LOAD="1", CTEST_JOBS="1")
                run = subprocess.run(["bash", os.path.join(where, "scripts", "sanitize.sh")] + kinds,
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, timeout=300)
                self.assertEqual(run.returncode, status, run.stdout)
                self.assertIn(line, run.stdout)


if __name__ == "__main__":
    unittest.main()
