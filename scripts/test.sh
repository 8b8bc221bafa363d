#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, checks
# the lock annotations of backend/ with clang 16, and runs every test.
# SKIP_INSTALL=1 skips the package check.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh -DDISCSHELF_WERROR=ON -DDISCSHELF_FUZZ=ON -DDISCSHELF_FUZZ_JOBS="$(nproc)"
bash scripts/thread_safety.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
