#!/usr/bin/env bash
# Download of a 2 GiB record: GET /repos/1/repoisos/:isoId/download with curl
# to /dev/null against nginx (started here on loopback: 2 workers, sendfile
# on, no access log) serving the same file (a hard link to it), page cache
# warm, best of RUNS (default 3) each; the figure is throughput, the
# service's over nginx's (goal >= 0.8). Then 16 concurrent clients (wrk, 4
# threads, DURATION seconds, default 10) each fetching random 1 MiB ranges
# (bench/range.lua): requests per second against nginx (no goal given); then
# the same with "Connection: close" on both sides, as a diagnostic.
#
#   BUILD=build bash bench/download.sh   (needs nginx and wrk: bench/install-bench-deps.sh)
source "$(dirname "$0")/lib.sh"
RUNS="${RUNS:-3}"
DURATION="${DURATION:-10}"

make_shared_file disc.iso "$ISO_MIB"
start_service
id=$(add_record 1 disc.iso)
wait_pipeline 1
start_nginx "$work/www"
service_file="$service_url/repos/1/repoisos/$id/download"
nginx_file="$nginx_url/disc.iso"
cat "$home/disc.iso" >/dev/null

nginx_bps=$(best_speed "$nginx_file")
service_bps=$(best_speed "$service_file")
awk -v n="$nginx_bps" -v s="$service_bps" 'BEGIN {
  printf "nginx:   %.0f MiB/s\nservice: %.0f MiB/s\n", n / 1048576, s / 1048576
  printf "ratio download: %.2f (goal >= 0.80)\n", s / n }'

# Requests per second of wrk on $1 (further wrk options after it); socket errors and non-2xx answers are
# printed on standard error.
ranged_rps() {
  local url="$1" out
  shift
  out=$(BENCH_FILE_SIZE="$size" wrk -t4 -c16 -d"${DURATION}s" -s bench/range.lua "$@" "$url")
  # Failed requests are reported beside the figure rather than hiding it.
  echo "$out" | grep -E 'Non-2xx|Socket errors' | sed "s|^ *|wrk $url: |" >&2 || true
  echo "$out" | awk '/^Requests\/sec/ { print $2 }'
}
nginx_rps=$(ranged_rps "$nginx_file")
service_rps=$(ranged_rps "$service_file")
awk -v n="$nginx_rps" -v s="$service_rps" 'BEGIN {
  printf "ranges, 16 clients: nginx %.0f req/s, service %.0f req/s\n", n, s
  printf "ratio ranges_16: %.2f (no goal; reported)\n", s / n }'

# The same with a new connection per request on both sides (a diagnostic).
nginx_rps=$(ranged_rps "$nginx_file" -H 'Connection: close')
service_rps=$(ranged_rps "$service_file" -H 'Connection: close')
awk -v n="$nginx_rps" -v s="$service_rps" 'BEGIN {
  printf "same, Connection: close: nginx %.0f req/s, service %.0f req/s\n", n, s
  printf "ratio ranges_16_conn_close: %.2f (no goal; diagnostic)\n", s / n }'
