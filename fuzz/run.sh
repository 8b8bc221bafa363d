#!/bin/sh
# Builds the fuzz targets with clang and runs each for a bounded time.
#   fuzz/run.sh [seconds per target, default 60]
# Findings (crash-*, leak-*, timeout-* files) are written to fuzz/build/findings/<target>/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
build="$here/build"
CXX=${CXX:-clang++} cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build"
status=0
for target in $(cat "$build/fuzz_targets.txt"); do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$corpus" "$findings"
  seeds="$here/seeds/$target"
  [ -d "$seeds" ] || seeds=""
  dict="$here/seeds/$target.dict"
  dict_flag=""
  [ -f "$dict" ] && dict_flag="-dict=$dict"
  echo "== $target ($seconds s)"
  if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" $dict_flag "$corpus" $seeds; then
    echo "!! $target found a fault; see $findings"
    status=1
  fi
done
exit $status
