"""Clang's thread-safety check over every source of backend/ (used by
scripts/thread_safety.sh).

    python3 scripts/thread_safety.py COMPILE_COMMANDS CLANGXX JOBS

Runs CLANGXX with -fsyntax-only -Wthread-safety -Wthread-safety-beta
-Werror=thread-safety on each backend/ source listed in COMPILE_COMMANDS (the
build's compile_commands.json, so every file sees the include paths and
definitions it is built with, the generated protobuf headers included), JOBS
at a time. Prints the errors of each file that fails and exits 1 when one
does, 0 otherwise. The beta group is what checks the declared lock order (acquired_before, acquired_after): a
lock taken against it is an error like any other.

Each source is first only preprocessed by CLANGXX with the same command.
Every -Wthread-safety diagnostic is about a declaration that carries one of
the thread-safety attributes (a capability, a lock it guards, one a function
requires, takes or lets go of) or about a use of one, so a translation unit
in whose preprocessed text no such attribute is named has nothing the
analysis could report: it is counted as skipped and not parsed. The
preprocessed text is what the parser reads, macros expanded and every
header in, the system's ones included, so no annotation escapes this test;
it costs a tenth of the syntax-only pass.

The tests (*_test.cc) are left out: they take no annotated lock of their
own.
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

# Flags of the build's own compiler that have no place in a syntax-only pass:
# the output, and the warnings and their promotion to errors (the check
# reports thread safety only; the build's own compiler owns the rest).
DROPPED_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROPPED = {"-c"}
DROPPED_PREFIXES = ("-W", "-M", "-fdiagnostics-color")
CHECK_FLAGS = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Wthread-safety-beta",
               "-Werror=thread-safety"]
PREPROCESS_FLAGS = ["-E", "-P", "-w", "-o", "-"]

# Every spelling clang accepts for its thread-safety attributes, the older
# lock ones included, as __attribute__((name)), __name__ or [[clang::name]].
ATTRIBUTES = (
    "capability", "shared_capability", "lockable", "scoped_lockable",
    "guarded_by", "pt_guarded_by", "guarded_var", "pt_guarded_var",
    "acquired_before", "acquired_after",
    "requires_capability", "requires_shared_capability",
    "exclusive_locks_required", "shared_locks_required", "locks_excluded",
    "acquire_capability", "acquire_shared_capability",
    "exclusive_lock_function", "shared_lock_function",
    "try_acquire_capability", "try_acquire_shared_capability",
    "exclusive_trylock_function", "shared_trylock_function",
    "release_capability", "release_shared_capability",
    "release_generic_capability", "unlock_function",
    "assert_capability", "assert_shared_capability",
    "assert_exclusive_lock", "assert_shared_lock",
    "lock_returned", "no_thread_safety_analysis")
ANNOTATION = re.compile(r"\b_*(?:%s)_*\b" % "|".join(ATTRIBUTES))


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


def compile_arguments(entry, clangxx):
    """The entry's compile command for CLANGXX without its output and warnings."""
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
    return kept


def names_annotation(entry, clangxx):
    """Whether the preprocessed source names a thread-safety attribute; true
    as well when it cannot be preprocessed, so that the check reports why."""
    done = subprocess.run(compile_arguments(entry, clangxx) + PREPROCESS_FLAGS,
                          cwd=entry["directory"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, errors="replace")
    return done.returncode != 0 or ANNOTATION.search(done.stdout) is not None


def run_one(entry, clangxx):
    """(file, exit status or None when skipped, output) of one source."""
    if not names_annotation(entry, clangxx):
        return entry["file"], None, ""
    done = subprocess.run(compile_arguments(entry, clangxx) + CHECK_FLAGS,
                          cwd=entry["directory"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    return entry["file"], done.returncode, done.stdout


def main(commands_path, clangxx, jobs):
    entries = backend_entries(commands_path)
    failed = skipped = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for name, status, output in pool.map(lambda e: run_one(e, clangxx), entries):
            if status is None:
                skipped += 1
            elif status != 0:
                failed += 1
                print(f"thread safety: {name}\n{output}", end="" if output.endswith("\n") else "\n")
    print(f"thread safety: {len(entries)} source(s) of backend/ checked "
          f"({skipped} without any thread-safety attribute after preprocessing), "
          f"{failed} failed")
    return 1 if failed or not entries else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
