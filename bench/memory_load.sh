#!/usr/bin/env bash
# Memory under load: the service's resident size while many clients ask for
# heavy work at once, and what it gives back afterwards.
#
# Listings: a home folder of ENTRIES (default 100,000) empty ISO files, about
# 4.6 MB of GET /files reply; ROUNDS (default 12) rounds of CLIENTS (default
# 60) listings at once, each reply checked against the first one. Re-indexes:
# a repository of FILES (default 100,000) empty ISO files in folders of
# 1,000; REINDEXES (default 30) full re-indexes of it at once, then their
# pipelines to the end. For each: the resident size at rest before (VmRSS,
# the idle figure), the peak over the burst (VmHWM, reset just before) and
# the resident size AFTER_S (default 60) seconds after the burst ended, each
# part on a service of its own, just started. PARTS (default "listing
# reindex") picks the parts.
# Goals: listings, peak < 1024 MiB and after - idle < 64 MiB; re-indexes,
# peak < 1024 MiB (after - idle reported).
#
#   BUILD=build bash bench/memory_load.sh
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/repo_lib.sh"
entries="${ENTRIES:-100000}"
rounds="${ROUNDS:-12}"
clients="${CLIENTS:-60}"
files="${FILES:-100000}"
reindexes="${REINDEXES:-30}"
after_s="${AFTER_S:-60}"
parts="${PARTS:-listing reindex}"

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
reset_peak() { echo 5 >"/proc/$service_pid/clear_refs"; }

# Prints the three figures of one burst in MiB and the two lines of its
# goals: $1 name, $2 idle KiB, $3 peak KiB, $4 after KiB, $5 what it was,
# $6 the goal of the figure after ("goal < 64" or "reported").
print_burst() {
  awk -v n="$1" -v i="$2" -v p="$3" -v a="$4" -v w="$5" -v s="$after_s" -v g="$6" 'BEGIN {
    printf "%s: idle %.1f MiB, peak %.1f MiB, %d s after %.1f MiB (%+.1f MiB over idle)\n", w, i / 1024, p / 1024, s, a / 1024, (a - i) / 1024
    printf "value %s_peak_mib: %.1f (goal < 1024)\n", n, p / 1024
    printf "figures %s_peak_mib: peak %.1f MiB, idle %.1f MiB | -\n", n, p / 1024, i / 1024
    printf "value %s_after_mib: %.1f (%s)\n", n, (a - i) / 1024, g
    printf "figures %s_after_mib: %.1f MiB %d s after, idle %.1f MiB | -\n", n, a / 1024, s, i / 1024 }'
}

# ---- listings of a large folder ----
listing_load() {
  mkdir -p "$home/big"
  (cd "$home/big" && seq -f 'f%06g.iso' 0 $((entries - 1)) | xargs touch)
  list_url="$service_url/files?dir=big"
  curl -s "$list_url" >"$work/first.json"
  want=$(wc -c <"$work/first.json")
  sleep 2
  idle=$(kib "$service_pid" VmRSS)
  reset_peak
  t0=$(now_ns)
  for round in $(seq "$rounds"); do
    seq "$clients" | xargs -P "$clients" -I{} sh -c \
      'curl -s "$1" | cmp -s - "$2" || echo "listing {} of round '"$round"' differs"' _ "$list_url" "$work/first.json"
  done | { if grep .; then exit 1; fi; }
  burst_s=$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  peak=$(kib "$service_pid" VmHWM)
  sleep "$after_s"
  after=$(kib "$service_pid" VmRSS)
  print_burst listing_load "$idle" "$peak" "$after" \
    "$rounds rounds of $clients listings of $entries entries ($want bytes each, ${burst_s} s)" "goal < 64"
  rm -rf "${home:?}/big"
}

# ---- full re-indexes of one repository at once ----
reindex_load() {
  repo=$(create_repo "r$files")
  make_tree "$home/r$files" "$files"
  done_line="NormalizePipeline: done repo_id=$repo "
  done_before=$(grep -cF -- "$done_line" "$work/service.log" || true)
  sleep 2
  idle=$(kib "$service_pid" VmRSS)
  reset_peak
  t0=$(now_ns)
  seq "$reindexes" | xargs -P "$reindexes" -I{} sh -c \
    'curl -s -X POST --data "" "$1" | grep -q "\"normalize completed\"" || echo "re-index {} failed"' \
    _ "$service_url/repos/$repo/normalize" | { if grep .; then exit 1; fi; }
  for _ in $(seq 14400); do
    done_now=$(grep -cF -- "$done_line" "$work/service.log" || true)
    if [ "$((done_now - done_before))" -ge "$reindexes" ]; then break; fi
    sleep 0.25
  done
  if [ "$((done_now - done_before))" -lt "$reindexes" ]; then
    echo "only $((done_now - done_before)) of $reindexes pipelines ended" >&2
    exit 1
  fi
  burst_s=$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
  peak=$(kib "$service_pid" VmHWM)
  sleep "$after_s"
  after=$(kib "$service_pid" VmRSS)
  print_burst reindex_load "$idle" "$peak" "$after" \
    "$reindexes full re-indexes of $files files at once and their pipelines (${burst_s} s)" reported
}

print_machine
for part in $parts; do
  start_service
  "${part}_load"
  stop_service
done
