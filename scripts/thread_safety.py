"""Clang's thread-safety check over every source of backend/ (used by
scripts/thread_safety.sh).

    python3 scripts/thread_safety.py COMPILE_COMMANDS CLANGXX JOBS

Runs CLANGXX with -fsyntax-only -Wthread-safety -Werror=thread-safety on each
backend/ source listed in COMPILE_COMMANDS (the build's compile_commands.json,
so every file sees the include paths and definitions it is built with, the
generated protobuf headers included), JOBS at a time. Prints the errors of
each file that fails and exits 1 when one does, 0 otherwise.

The tests (*_test.cc) are left out: they take no annotated lock of their
own, and a pass over them would almost double the check's time in the test
command, which must stay within CI's budget on two cores.
"""

import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

# Flags of the build's own compiler that have no place in a syntax-only pass:
# the output, and the warnings and their promotion to errors (the check
# reports thread safety only; the build's own compiler owns the rest).
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c"}
DROPPED_PREFIXES = ("-W", "-M", "-fdiagnostics-color")
CHECK_FLAGS = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety",
               "-Werror=thread-safety"]


def backend_entries(commands_path):
    """The compile commands of the sources below backend/, sorted by file."""
    with open(commands_path) as f:
        entries = json.load(f)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    backend = os.path.join(root, "backend") + os.sep
    chosen = {e["file"]: e for e in entries
              if os.path.abspath(e["file"]).startswith(backend)
              and not e["file"].endswith("_test.cc")}
    return [chosen[name] for name in sorted(chosen)]


def check_command(entry, clangxx):
    """The entry's compile command turned into the syntax-only check."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept = [clangxx]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg in DROPPED_WITH_VALUE:
            skip = True
        elif arg not in DROPPED and not arg.startswith(DROPPED_PREFIXES):
            kept.append(arg)
    return kept + CHECK_FLAGS


def run_one(entry, clangxx):
    """(file, exit status, output) of the check of one source."""
    done = subprocess.run(check_command(entry, clangxx), cwd=entry["directory"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return entry["file"], done.returncode, done.stdout


def main(commands_path, clangxx, jobs):
    entries = backend_entries(commands_path)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, status, output in pool.map(lambda e: run_one(e, clangxx), entries):
            if status != 0:
                failed += 1
                print(f"thread safety: {name}\n{output}", end="" if output.endswith("\n") else "\n")
    print(f"thread safety: {len(entries)} source(s) of backend/ checked, {failed} failed")
    return 1 if failed or not entries else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
