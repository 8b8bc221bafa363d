#!/usr/bin/env bash
# Catalogue listing: GET /repos/1/repoisos with 10,000 and then 100,000
# records (rows written straight into the basic repository's database with
# sqlite3 while the service is stopped) against `sqlite3 -json DB 'select *
# from repoisos'` dumping the same table, both to /dev/null, page cache warm,
# best of RUNS (default 5) each; the figure is latency, the service's
# request (curl's time_total) over the sqlite3 process (goal <= 2).
#
#   BUILD=build bash bench/listing.sh
source "$(dirname "$0")/lib.sh"
RUNS="${RUNS:-5}"
best_of() {  # best wall seconds of RUNS runs of "$@", output discarded
  local best="" t0 s
  for _ in $(seq "$RUNS"); do
    t0=$(now_ns)
    "$@" >/dev/null
    s=$(awk -v a="$t0" -v b="$(now_ns)" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
  done
  echo "$best"
}
service_best() {  # best curl time_total of RUNS listings
  local best="" s
  for _ in $(seq "$RUNS"); do
    s=$(curl -s -o /dev/null -w '%{time_total}' "$service_url/repos/1/repoisos")
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
  done
  echo "$best"
}

start_service  # creates the basic repository and its database
stop_service
done_rows=0
for rows in 10000 100000; do
  insert_rows $((done_rows + 1)) "$rows"
  done_rows=$rows
  start_service
  listed=$(curl -s "$service_url/repos/1/repoisos" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
  if [ "$listed" != "$rows" ]; then
    echo "listing gave $listed records, expected $rows" >&2
    exit 1
  fi
  sqlite3 -json "$var/repo.db" 'select * from repoisos' >/dev/null
  ref=$(best_of sqlite3 -json "$var/repo.db" 'select * from repoisos')
  got=$(service_best)
  bytes=$(curl -s "$service_url/repos/1/repoisos" | wc -c)
  awk -v r="$ref" -v s="$got" -v n="$rows" -v b="$bytes" 'BEGIN {
    printf "%d records (%.1f MiB reply): sqlite3 -json %.1f ms, service %.1f ms\n", n, b / 1048576, r * 1e3, s * 1e3
    printf "ratio listing_%dk: %.2f (goal <= 2.00)\n", n / 1000, s / r }'
  stop_service
done
