#!/usr/bin/env bash
# Installs every Debian package that the build, the service and the tests need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libre2-dev libssl-dev openssl \
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev \
  libgtest-dev libgmock-dev googletest \
  curl python3 >/dev/null
