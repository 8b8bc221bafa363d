#!/usr/bin/env bash
# Checks the lock requirements written as Clang thread-safety annotations
# (backend/web/thread_annotations.h) in every source of backend/web: a
# syntax-only pass of clang++ with -Wthread-safety as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
export CLANGXX="${CLANGXX:-clang++}"
printf '%s\0' backend/web/*.cc | xargs -0 -n 1 -P 3 sh -c \
  '"$CLANGXX" -std=c++20 -Ibackend -fsyntax-only -Wthread-safety -Werror=thread-safety "$0"'
