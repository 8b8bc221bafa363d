#!/usr/bin/env bash
# Adding a 2 GiB ISO from outside the repository: POST /repos/:id/repoisos on
# an internal repository over the home folder "shelf", of the home file
# "src/disc.iso", so that the service copies it into "shelf/manual_added"; the
# time of the whole request (curl's time_total) against `cp` of the same file
# into the same folder on the same file system. The page cache cannot be
# dropped here, so the source is read once beforehand and each side runs
# twice (RUNS), alternating, the better of each taken. Between runs the dirty
# pages are written back (sync, not timed) and the background pipeline (MD5
# of the new copy) is waited for, so that no run pays for the previous one.
#
# The service's copy ends with fsync of the new file (an added image must
# survive a power cut once the add has answered); plain cp leaves the data in
# the page cache. Both ratios are printed: against cp (the goal, <= 1.1) and
# against cp followed by `sync FILE` (the same durability).
#
#   BUILD=build bash bench/add_copy.sh
source "$(dirname "$0")/lib.sh"
RUNS="${RUNS:-2}"

mkdir -p "$home/src" "$home/shelf"
make_big_file "$home/src/disc.iso" "$ISO_MIB"
start_service
repo=$(curl -s -X POST -H 'Content-Type: application/json' \
  --data '{"name": "bench shelf", "root_path": "shelf", "is_internal": true}' \
  "$service_url/repos" | python3 -c 'import json, sys; print(json.load(sys.stdin)["id"])')
cat "$home/src/disc.iso" >/dev/null
sync

best() { if [ -z "$1" ] || awk -v a="$2" -v b="$1" 'BEGIN { exit !(a < b) }'; then echo "$2"; else echo "$1"; fi; }
cp_best="" cps_best="" add_best=""
for run in $(seq "$RUNS"); do
  t0=$(now_ns)
  cp "$home/src/disc.iso" "$home/shelf/cp-reference.iso"
  t1=$(now_ns)
  sync "$home/shelf/cp-reference.iso"
  t2=$(now_ns)
  rm -f "$home/shelf/cp-reference.iso"
  sync
  cp_best=$(best "$cp_best" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')")
  cps_best=$(best "$cps_best" "$(awk -v a="$t0" -v b="$t2" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')")

  reply="$work/add.json"
  secs=$(curl -s -o "$reply" -w '%{http_code} %{time_total}' -X POST \
    -H 'Content-Type: application/json' --data '{"path": "src/disc.iso"}' \
    "$service_url/repos/$repo/repoisos")
  if [ "${secs%% *}" != 201 ] || ! grep -q '"copied":true' "$reply"; then
    echo "add failed: $secs $(cat "$reply")" >&2
    exit 1
  fi
  add_best=$(best "$add_best" "${secs#* }")
  wait_pipeline "$repo"
  sync
done

copies=$(find "$home/shelf/manual_added" -type f -name '*.iso' | wc -l)
size=$(stat -c %s "$(find "$home/shelf/manual_added" -type f -name '*.iso' | head -1)")
if [ "$copies" -ne "$RUNS" ] || [ "$size" -ne $((ISO_MIB * 1024 * 1024)) ]; then
  echo "expected $RUNS full copies in manual_added, found $copies (size $size)" >&2
  exit 1
fi
awk -v c="$cp_best" -v s="$cps_best" -v a="$add_best" -v r="$RUNS" 'BEGIN {
  printf "cp:               %.2f s (better of %d)\n", c, r
  printf "cp + sync FILE:   %.2f s\n", s
  printf "service add:      %.2f s (better of %d)\n", a, r
  printf "ratio add_copy: %.2f (goal <= 1.10)\n", a / c
  printf "ratio add_copy_vs_cp_sync: %.2f (same durability; no goal)\n", a / s }'
