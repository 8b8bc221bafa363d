#!/usr/bin/env bash
# Configures and builds into build/ (the service is build/discshelf).
#   bash scripts/build.sh                       everything, the tests included
#   bash scripts/build.sh discshelf             only the named targets
#   bash scripts/build.sh -DDISCSHELF_WERROR=ON  arguments starting with -D
#                                               are handed to the configure step
# CMAKE_BUILD_TYPE (default Release) chooses the build type.
set -euo pipefail
cd "$(dirname "$0")/.."
options=()
targets=()
for arg in "$@"; do
  case "$arg" in
    -D*) options+=("$arg") ;;
    *) targets+=(--target "$arg") ;;
  esac
done
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}"
