#!/usr/bin/env bash
# Installs what is needed, builds, and runs the service on a local platform
# layout in ./local (home files in local/kvbapp/run/mnt/home, devices in
# local/kvbapp/media, data in local/kvbapp/var), listening on 127.0.0.1:3000
# unless DISCSHELF_LISTEN_ADDR says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh
root="$PWD/local"
mkdir -p "$root/kvbapp/run/mnt/home" "$root/kvbapp/media" "$root/kvbapp/var" "$root/kvbapp/run/certs" "$root/kvbapp/run/sys"
export DISCSHELF_PLATFORM_ROOT="$root"
export DISCSHELF_LISTEN_ADDR="${DISCSHELF_LISTEN_ADDR:-127.0.0.1:3000}"
exec ./build/discshelf -db "$root/kvbapp/var/discshelf.db"
