#!/usr/bin/env bash
# Builds the service (and the rule books it ships, nothing else) and runs it on
# a local platform layout in ./local: home files in local/kvbapp/run/mnt/home,
# devices in local/kvbapp/media, data in local/kvbapp/var, certificates in
# local/kvbapp/run/certs. It listens on 127.0.0.1:3000 unless
# DISCSHELF_LISTEN_ADDR says otherwise. SKIP_INSTALL=1 skips the package check.
set -euo pipefail
cd "$(dirname "$0")/.."
export DISCSHELF_LISTEN_ADDR="${DISCSHELF_LISTEN_ADDR:-127.0.0.1:3000}"
# The service refuses an address it cannot read; so does this script, before
# it installs or builds anything. The forms are the service's: host:port,
# :port, [v6]:port, the port a number up to 65535. (In the host's bracket
# expression ":" stands before "[": "[:" would open a character class.)
listen_form='^(\[[^][]+\]|[^]:[]*):([0-9]{1,5})$'
if ! [[ "$DISCSHELF_LISTEN_ADDR" =~ $listen_form ]] || ((10#${BASH_REMATCH[2]} > 65535)); then
  echo "invalid value \"$DISCSHELF_LISTEN_ADDR\" for DISCSHELF_LISTEN_ADDR: accepted forms are host:port, :port or [v6]:port" >&2
  exit 2
fi
if [ "${SKIP_INSTALL:-0}" != 1 ]; then bash scripts/install-deps.sh; fi
bash scripts/build.sh discshelf
root="$PWD/local"
mkdir -p "$root/kvbapp/run/mnt/home" "$root/kvbapp/media" "$root/kvbapp/var" "$root/kvbapp/run/certs" "$root/kvbapp/run/sys"
export DISCSHELF_PLATFORM_ROOT="$root"
host="${DISCSHELF_LISTEN_ADDR%:*}"
port="${DISCSHELF_LISTEN_ADDR##*:}"
echo "discshelf: http://${host:-127.0.0.1}:$port/ (API guide: docs/API.md)"
echo "discshelf: home root $root/kvbapp/run/mnt/home (put ISO files below it)"
echo "discshelf: main database $root/kvbapp/var/discshelf.db"
exec ./build/discshelf -db "$root/kvbapp/var/discshelf.db"
