#!/usr/bin/env bash
# CPU per request of a small in-memory reply: GET /rulebook/status under wrk
# (64 connections, 4 threads, DURATION seconds, default 10) against nginx
# (one worker per CPU) serving the same bytes as a file. The figure is the
# server's user and system CPU time over the run (from /proc, nginx's master
# and workers together) over the requests wrk completed, the service's over
# nginx's (goal <= 1.20). Requests per second are printed beside it.
#
#   BUILD=build bash bench/request_cpu.sh   (needs nginx and wrk)
source "$(dirname "$0")/lib.sh"
DURATION="${DURATION:-10}"

print_machine
mkdir -p "$work/www"
start_service
curl -s "$service_url/rulebook/status" >"$work/www/status.json"
curl -s "$service_url/rulebook/status" >"$work/second.json"
if ! cmp -s "$work/www/status.json" "$work/second.json"; then
  echo "GET /rulebook/status is not stable between two calls" >&2
  exit 1
fi
NGINX_WORKERS="$(nproc)" start_nginx "$work/www"

# "microseconds of CPU per request, requests per second" of wrk on $2,
# served by process $1.
cpu_per_request() {
  local pid="$1" url="$2" before after out
  before=$(cpu_ticks "$pid")
  out=$(wrk -t4 -c64 -d"${DURATION}s" "$url")
  after=$(cpu_ticks "$pid")
  echo "$out" | grep -E 'Non-2xx|Socket errors' | sed "s|^ *|wrk $url: |" >&2 || true
  echo "$out" | awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" '
    / requests in / { n = $1 } /^Requests\/sec/ { r = $2 }
    END { printf "%.1f %.0f\n", t / hz / n * 1e6, r }'
}
read -r n_us n_rps <<<"$(cpu_per_request "$nginx_pid" "$nginx_url/status.json")"
read -r s_us s_rps <<<"$(cpu_per_request "$service_pid" "$service_url/rulebook/status")"
echo "GET /rulebook/status ($(wc -c <"$work/www/status.json") bytes): nginx $n_us us CPU per request ($n_rps req/s), service $s_us us ($s_rps req/s); load $(cut -d' ' -f1 /proc/loadavg)"
report ratio rulebook_status_cpu "$(awk -v n="$n_us" -v s="$s_us" 'BEGIN { printf "%.2f", s / n }')" \
  "goal <= 1.20" "$s_us us/request, $s_rps req/s" "$n_us us/request, $n_rps req/s"
