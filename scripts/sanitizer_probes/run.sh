#!/usr/bin/env bash
# The probes of the suppression rules in scripts/sanitizer-suppressions/:
# tiny programs that leak or race on purpose where a rule written for a
# library's own state would also match (an OpenSSL object our code allocates,
# a protobuf message our threads share). Each is built with its sanitizer and
# run with the options of scripts/sanitize.sh; its report must reach the
# summary as ours. Exits 1 when a probe's report is suppressed or not ours.
# On demand, beside scripts/sanitize.sh (seconds, not a sanitizer build).
#
#   bash scripts/sanitizer_probes/run.sh
#
# Builds into build-probes/ with CXX (default c++, the project's compiler).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=../sanitizer_settings.sh
source "$here/../sanitizer_settings.sh"
root="$sanitizer_root"
out="$root/build-probes"
CXX="${CXX:-c++}"

# name, build kind, the report the summary must count as ours, libraries.
probes=(
  "leaked_digest_context|asan|LeakSanitizer: detected memory leaks|-lcrypto"
  "leaked_memory_bio|asan|LeakSanitizer: detected memory leaks|-lcrypto"
  "shared_message_race|tsan|ThreadSanitizer: data race|$(pkg-config --libs protobuf)"
)

# Generates the shared-message probe's protobuf code into $out/gen.
generate_messages() {
  mkdir -p "$out/gen"
  protoc --proto_path="$here" --cpp_out="$out/gen" "$here/tally.proto"
}

# Builds, runs and summarises probe $1 (kind $2, expected report $3, libs $4).
run_probe() {
  local name="$1" kind="$2" expected="$3" libs="$4" reports="$out/reports/$1" flags link summary
  flags=$(sanitizer_flags "$kind") || return 1
  link=$(sanitizer_link_flags "$kind")
  local sources=("$here/$name.cc")
  if [ "$name" = shared_message_race ]; then sources+=("$out/gen/tally.pb.cc"); fi
  # shellcheck disable=SC2086 # flags and libs hold several arguments
  "$CXX" -std=c++20 -O1 -g $flags -I"$out/gen" "${sources[@]}" -o "$out/$name" $link $libs ||
    { echo "probe $name: does not build"; return 1; }
  rm -rf "$reports"
  mkdir -p "$reports"
  (export_options "$reports" && "$out/$name") >/dev/null 2>&1
  summary=$(python3 "$root/scripts/sanitizer_summary.py" "$reports" "$root")
  if grep -qF "[ours] $expected" <<<"$summary"; then
    echo "probe $name: reported as ours"
    return 0
  fi
  echo "probe $name: NOT reported as ours (suppressed or placed in a library)"
  sed 's/^/  /' <<<"$summary"
  return 1
}

main() {
  local status=0 probe name kind expected libs
  mkdir -p "$out"
  generate_messages || return 1
  for probe in "${probes[@]}"; do
    IFS='|' read -r name kind expected libs <<<"$probe"
    run_probe "$name" "$kind" "$expected" "$libs" || status=1
  done
  return "$status"
}

main; exit $?
