#!/usr/bin/env bash
# Builds the project with AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan/) and with ThreadSanitizer (build-tsan/), runs every test
# (ctest) and a short load against the service of each build, and prints a
# summary of the reports. On demand only: far too slow for CI.
#
#   bash scripts/sanitize.sh            both builds
#   bash scripts/sanitize.sh asan       one of them (asan or tsan)
#   SKIP_BUILD=1 SKIP_TESTS=1 bash scripts/sanitize.sh tsan   the load alone
#
# Settings: JOBS (build jobs, default nproc), CTEST_JOBS (tests at once,
# default 4), CTEST_ARGS (more ctest arguments, e.g. "-R web_"), SKIP_BUILD=1
# (reuse the build as it is), SKIP_TESTS=1, SKIP_LOAD=1, LOAD_SECONDS (length
# of the load, default 20).
#
# Every instrumented process writes its reports to
# build-<kind>/sanitizer-reports/<phase>/<tool>.<pid> (phase: build, tests or
# load) instead of its standard error, so the tests read the service's
# output as usual. Reports that arise inside the Debian builds of gRPC,
# protobuf, abseil and OpenSSL (not instrumented: the sanitizers see only
# half of their memory accesses and locking) and inside cpp-httplib (the
# tests' client) are suppressed by the files in scripts/sanitizer-suppressions/,
# whose rules match those libraries' own frames and nothing of ours (so the
# ordering our calls into them give stays visible; scripts/sanitizer_probes/
# run.sh shows that our own leaks and races through them get through). The
# summary (scripts/sanitizer_summary.py) counts each report once per kind and place,
# names a race's two accesses (saying so when the earlier one's stack is
# lost), and splits reports whose accesses reach our sources (backend/,
# tests/, platform-api/, fuzz/) from the rest (those made inside a shared
# library say which). The exit status is 1 when a phase failed (the build, a
# test, or the load, whose service must live through it) or a report reaches
# our sources; the later phases and every summary still run after a failed
# test or load.
#
# The load ends the service with SIGTERM; the address build's service runs
# LeakSanitizer's check on that signal before it ends (backend/main/
# leak_check_on_term.cc), so the load phase's reports hold its leaks.
#
# Under ThreadSanitizer a test that bounds the service's resident memory can
# fail: TSan's shadow memory counts in it. Such a failure without a report is
# the instrumentation's, not a fault.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
kinds=("$@")
if [ "${#kinds[@]}" -eq 0 ]; then kinds=(asan tsan); fi
JOBS="${JOBS:-$(nproc)}"
CTEST_JOBS="${CTEST_JOBS:-4}"
LOAD_SECONDS="${LOAD_SECONDS:-20}"

# The flags and options of each kind of build (sanitizer_flags,
# sanitizer_link_flags, export_options, which also reach the tests' discovery
# at build time). The build type adds "-O1 -g -DNDEBUG": -O1 keeps stacks
# readable and compiles faster than -O2, NDEBUG as in the Release build the
# tests run on.
# shellcheck source=sanitizer_settings.sh
source "$root/scripts/sanitizer_settings.sh"

build_kind() {
  local kind="$1" dir="build-$1" flags link launcher=()
  flags=$(sanitizer_flags "$kind") || return 1
  link=$(sanitizer_link_flags "$kind")
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
  # No DISCSHELF_WERROR: the compiler warns of things only the sanitizer
  # builds see (gcc's -Wtsan on atomic_thread_fence), which are not faults.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" \
    "${launcher[@]}" >"$dir/sanitize-configure.log" 2>&1 || { cat "$dir/sanitize-configure.log"; return 1; }
  cmake --build "$dir" -j"$JOBS"
}

run_tests() {
  local dir="build-$1"
  # The address build's frames are several times larger: tests that decode
  # JSON nested to the decoder's depth limit on their own main thread need
  # more than the usual 8 MiB of stack there (the service's threads have
  # their own, larger in that build too).
  local stack=""
  if [ "$1" = asan ]; then stack="ulimit -s 65536 2>/dev/null || true;"; fi
  # shellcheck disable=SC2086 # CTEST_ARGS holds several arguments
  (cd "$dir" && eval "$stack" && ctest -j"$CTEST_JOBS" --timeout 900 --output-on-failure ${CTEST_ARGS:-}) \
    >"$dir/sanitize-ctest.log" 2>&1
  local status=$?
  grep -E 'tests passed|tests failed|^ *[0-9]+ - ' "$dir/sanitize-ctest.log" | tail -n 40
  return "$status"
}

# A short load on the service of build $1: concurrent requests over several
# routes (listings, status, whole and ranged downloads, repositories made,
# bad and chunked requests), readers at 64 KiB/s and clients that stop reading,
# for LOAD_SECONDS; then the service is stopped. Uses bench/lib.sh to lay
# out a platform and start the service, and bench/http_load.py for the slow
# and stalled readers.
run_load() {
  (
    BUILD="build-$1" ISO_MIB=64
    # shellcheck source=../bench/lib.sh
    source bench/lib.sh
    make_big_file "$home/disc.iso" 64
    start_service
    id=$(add_record 1 disc.iso)
    wait_pipeline 1
    base="$service_url"
    download="$base/repos/1/repoisos/$id/download"
    end=$(($(date +%s) + LOAD_SECONDS))
    python3 bench/http_load.py hold --url "$download" --slow 4 --rate 65536 --stalled 8 \
      --seconds "$LOAD_SECONDS" >"$work/hold.out" 2>&1 &
    holder=$!
    client() {
      local n=0
      while [ "$(date +%s)" -lt "$end" ]; do
        case $((n % 9)) in
          0) curl -s -o /dev/null "$base/repos" ;;
          1) curl -s -o /dev/null "$base/repos/1/repoisos" ;;
          2) curl -s -o /dev/null "$base/rulebook/status" ;;
          3) curl -s -o /dev/null -r 1000-2000000 "$download" ;;
          4) curl -s -o /dev/null "$download" ;;
          5) curl -s -o /dev/null "$base/download?path=disc.iso" ;;
          6) curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
               --data "{\"name\": \"load$1\", \"root_path\": \"load$1\", \"is_internal\": true}" "$base/repos" ;;
          7) curl -s -o /dev/null -X POST --data '{"name": ' "$base/repos" ;;
          8) curl -s -o /dev/null -H 'Transfer-Encoding: chunked' --data-binary @/dev/null \
               "$base/repos/1/repoisos/$id/refresh" ;;
        esac
        n=$((n + 1))
      done
      echo "$n"
    }
    mkdir -p "$home/load1" "$home/load2" "$home/load3" "$home/load4"
    clients=("$holder")
    for c in 1 2 3 4; do
      client "$c" >"$work/client$c.out" &
      clients+=($!)
    done
    wait "${clients[@]}"
    echo "load: $(awk '{ n += $1 } END { print n }' "$work"/client*.out) requests from 4 clients in ${LOAD_SECONDS}s; $(tail -n 1 "$work/hold.out")"
    grep -c '' "$work/service.log" | sed 's/^/load: service log lines: /'
    if ! kill -0 "$service_pid" 2>/dev/null; then
      echo "load: the service ended during the load" >&2
      exit 1
    fi
  )
}

# Prints the reports of directory $1 (scripts/sanitizer_summary.py): one
# line per distinct report, our code first; fails when one reaches our sources.
summarize() {
  python3 "$root/scripts/sanitizer_summary.py" "$1" "$root"
}

# Runs the phases of one kind of build; reports of each phase go to
# build-<kind>/sanitizer-reports/<phase>/ (the build's own phase holds the
# tests' discovery), which a phase empties when it runs and only then.
run_kind() {
  local kind="$1" dir="build-$1" status=0 phase
  sanitizer_flags "$kind" >/dev/null || return 2
  mkdir -p "$dir"
  for phase in build tests load; do
    case "$phase" in
      build) [ "${SKIP_BUILD:-0}" != 1 ] || continue ;;
      tests) [ "${SKIP_TESTS:-0}" != 1 ] || continue ;;
      load) [ "${SKIP_LOAD:-0}" != 1 ] || continue ;;
    esac
    local reports="$root/$dir/sanitizer-reports/$phase"
    rm -rf "$reports"
    mkdir -p "$reports"
    export_options "$reports"
    echo "== $kind: $phase"
    case "$phase" in
      build)
        build_kind "$kind" >"$dir/sanitize-build.log" 2>&1 ||
          { tail -n 30 "$dir/sanitize-build.log"; return 1; } ;;
      tests) run_tests "$kind" ||
          { echo "== $kind: some tests failed (log: $dir/sanitize-ctest.log)"; status=1; } ;;
      load) run_load "$kind" || { echo "== $kind: the load failed"; status=1; } ;;
    esac
  done
  for phase in build tests load; do
    if [ -d "$dir/sanitizer-reports/$phase" ]; then
      echo "== $kind: reports of $phase ($dir/sanitizer-reports/$phase)"
      summarize "$root/$dir/sanitizer-reports/$phase" || status=1
    fi
  done
  return "$status"
}

main() {
  local status=0 kind
  for kind in "${kinds[@]}"; do run_kind "$kind" || status=1; done
  return "$status"
}

# The whole script is read before it runs, so editing it meanwhile is safe.
main; exit $?
