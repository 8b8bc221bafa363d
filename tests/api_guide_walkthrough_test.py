"""Runs the First steps of docs/API.md as a newcomer would: every command the
guide shows (the lines that start with "$ "), in order, in a fresh folder that
stands for the clone, against a service started on an empty layout below it,
and compares each command's output with the reply the guide shows under it.

What differs from run to run is masked on both sides, as the guide's
introduction to its First steps says: times, UUIDs, the digits of a merge
task's id, the disk's free and total bytes, the clone's folder (the guide's
run lay in /tmp/discshelf) and the service's address (the guide's $S).
A listing (a curl without -X or a body) is repeated until its reply matches,
since the background work it shows takes a moment; every other command runs
once. The first step, starting the service with scripts/run-local.sh, is done
by the test itself with the same layout and arguments.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "harness"))
from service import TempService, service_binary  # noqa: E402

GUIDE = os.path.join(os.environ.get("DISCSHELF_SOURCE_DIR",
                                    os.path.join(os.path.dirname(__file__), "..")),
                     "docs", "API.md")
SECTION = "## First steps"
GUIDE_CLONE = "/tmp/discshelf"
# How long a listing may take to reach the state the guide shows.
SETTLE_SECONDS = 120
ASSIGNMENT = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")


class Step:
    def __init__(self, line, command):
        self.line = line  # 1-based line of the command in the guide
        self.command = command
        self.reply = []  # the lines the guide shows under it

    @property
    def is_listing(self):
        words = self.command.split()
        return (words[:1] == ["curl"] and "-X" not in words and "-d" not in words and
                "-OJ" not in words)


def read_walkthrough(path):
    """The First steps' assignments (a block of NAME=value lines only) and
    commands with their replies, in the guide's order. The block that starts
    the service is left out; the test starts it."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index(SECTION)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
               len(lines))
    variables, steps = {}, []
    block, in_block = [], False
    for number in range(start + 1, end):
        text = lines[number]
        if text.startswith("```"):
            if in_block:
                add_block(block, variables, steps)
            block, in_block = [], not in_block
            continue
        if in_block:
            block.append((number + 1, text))
    return variables, steps


def add_block(block, variables, steps):
    commands = [text for _, text in block if text.startswith("$ ")]
    if not commands:
        if block and all(ASSIGNMENT.match(text) for _, text in block):
            for _, text in block:
                name, value = ASSIGNMENT.match(text).groups()
                variables[name] = value
        return  # else a log line or a listing for the eye only
    if any("scripts/run-local.sh" in command for command in commands):
        return
    for number, text in block:
        if text.startswith("$ "):
            steps.append(Step(number, text[2:]))
        elif steps:
            steps[-1].reply.append(text)


class Masks:
    """Replaces what differs from run to run. UUIDs are numbered in order of
    first appearance, one numbering per side, so that a UUID that recurs (the
    same repository in two listings) must recur in the run as well."""

    TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z")
    HTTP_DATE = re.compile(r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")
    UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
    TASK = re.compile(r"merge-\d+-")
    DISK = re.compile(r'"(available_bytes|disk_total_bytes)":\d+')

    def __init__(self, paths):
        self.paths = paths  # (path of this run, the guide's path), longest first
        self.uuids = {}

    def apply(self, text):
        for path, guide_path in self.paths:
            text = text.replace(path, guide_path)
        text = self.TIME.sub("<time>", text)
        text = self.HTTP_DATE.sub("<http-date>", text)
        text = self.UUID.sub(self.number_uuid, text)
        text = self.TASK.sub("merge-<start>-", text)
        return self.DISK.sub(r'"\1":<bytes>', text)

    def number_uuid(self, match):
        return "<uuid-%d>" % self.uuids.setdefault(match.group(0), len(self.uuids) + 1)


def normalized(text):
    """Line ends as the guide writes them (curl prints headers with CRLF),
    without trailing blank lines."""
    return "\n".join(line.rstrip("\r") for line in text.split("\n")).rstrip("\n")


class ApiGuideWalkthroughTest(unittest.TestCase):
    def test_first_steps_give_the_replies_the_guide_shows(self):
        variables, steps = read_walkthrough(GUIDE)
        self.assertIn("S", variables)
        self.assertIn("HOMEROOT", variables)
        self.assertGreater(len(steps), 20, "the First steps hold fewer commands than expected")
        with TempService() as service:
            clone = os.path.realpath(os.path.dirname(service.root))
            build = os.path.dirname(os.path.realpath(service_binary()))
            guide_masks = Masks([])
            run_masks = Masks([(build, GUIDE_CLONE + "/build"), (clone, GUIDE_CLONE)])
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C.UTF-8"}
            env.update(variables)
            # The guide's service listens on 127.0.0.1:3000; this one on a free port.
            env["S"] = service.url
            for step in steps:
                with self.subTest(line=step.line, command=step.command):
                    self.run_step(step, clone, env, guide_masks, run_masks, service)

    def run_step(self, step, clone, env, guide_masks, run_masks, service):
        want = guide_masks.apply(normalized("\n".join(step.reply)))
        assignment = ASSIGNMENT.match(step.command)
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            script = step.command
            if assignment:
                script += '\nprintf %s "$' + assignment.group(1) + '"'
            done = subprocess.run(["bash", "-c", script], cwd=clone, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            out = done.stdout.decode("utf-8", "replace")
            if assignment:
                env[assignment.group(1)] = out
                out = ""
            got = run_masks.apply(normalized(out))
            if got == want or not step.is_listing or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(done.returncode, 0, "line %d: %s\n%s" % (step.line, step.command, out))
        self.assertEqual(got, want, "line %d of docs/API.md: %s\nservice log:\n%s" %
                         (step.line, step.command, service.stderr()[-1500:]))


if __name__ == "__main__":
    unittest.main()
