#!/usr/bin/env bash
# Installs the Debian packages that the benchmarks (bench/) need besides the
# build: the reference tools they measure against and the load generator.
# The benchmarks run on demand only, so these stay out of scripts/install-deps.sh.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
need=()
for pkg in nginx wrk curl sqlite3 time coreutils iproute2 python3; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    need+=("$pkg")
  fi
done
if [ "${#need[@]}" -eq 0 ]; then exit 0; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
# The package starts its own server on port 80; the benchmarks start theirs
# with a private configuration, so the system one is not needed.
if command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
fi
if [ -f /run/nginx.pid ]; then $SUDO kill "$(cat /run/nginx.pid)" 2>/dev/null || true; fi
