#!/usr/bin/env bash
# Formats every C++ source of the project with its .clang-format; with
# --check, changes nothing and exits 1 when a file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(-i)
if [ "${1:-}" = "--check" ]; then mode=(--dry-run -Werror); fi
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format "${mode[@]}"
