#!/usr/bin/env bash
# Checks the lock requirements written as Clang thread-safety annotations
# (backend/base/thread_annotations.h) in every source of backend/ but its
# tests: a syntax-only pass of clang++-16 with -Wthread-safety as errors, over
# the build's compile commands, of each source whose preprocessed text names
# a thread-safety attribute (scripts/thread_safety.py). clang 16,
# because older ones cannot compile the sources that include the mapper's
# headers (std::source_location).
#
# Settings: BUILD (the configured build directory whose compile_commands.json
# is read, default build), CLANGXX (default clang++-16), JOBS (files checked
# at once, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "thread safety: $build/compile_commands.json is missing (configure and build $build first)" >&2
  exit 1
fi
exec python3 scripts/thread_safety.py "$build/compile_commands.json" "${CLANGXX:-clang++-16}" "${JOBS:-$(nproc)}"
