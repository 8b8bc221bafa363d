#!/usr/bin/env bash
# Small JSON replies: GET /repos (the basic repository and two internal
# ones) under wrk with 64 connections (4 threads, DURATION seconds, default
# 10) against nginx serving the same bytes as a static file; the figure is
# requests per second, the service's over nginx's (goal >= 0.5). Then the same
# with "Connection: close" on both sides, as a diagnostic.
#
#   BUILD=build bash bench/small_json.sh   (needs nginx and wrk)
source "$(dirname "$0")/lib.sh"
DURATION="${DURATION:-10}"

mkdir -p "$work/www"
start_service
add_internal_repos games systems
curl -s "$service_url/repos" >"$work/www/repos.json"
curl -s "$service_url/repos" >"$work/second.json"
if ! cmp -s "$work/www/repos.json" "$work/second.json"; then
  echo "GET /repos is not stable between two calls" >&2
  exit 1
fi
start_nginx "$work/www"

# Requests per second of wrk on $1 (further wrk options after it).
rps() {
  local url="$1" out
  shift
  out=$(wrk -t4 -c64 -d"${DURATION}s" "$@" "$url")
  # Failed requests are reported beside the figure rather than hiding it.
  echo "$out" | grep -E 'Non-2xx|Socket errors' | sed "s|^ *|wrk $url: |" >&2 || true
  echo "$out" | awk '/^Requests\/sec/ { print $2 }'
}
nginx_rps=$(rps "$nginx_url/repos.json")
service_rps=$(rps "$service_url/repos")
awk -v n="$nginx_rps" -v s="$service_rps" -v b="$(wc -c <"$work/www/repos.json")" 'BEGIN {
  printf "GET /repos (%d bytes), 64 connections: nginx %.0f req/s, service %.0f req/s\n", b, n, s
  printf "ratio small_json: %.2f (goal >= 0.50)\n", s / n }'

# The same with a new connection per request on both sides: the cost of a
# reply without keep-alive (a diagnostic beside the figure above; no goal).
nginx_rps=$(rps "$nginx_url/repos.json" -H 'Connection: close')
service_rps=$(rps "$service_url/repos" -H 'Connection: close')
awk -v n="$nginx_rps" -v s="$service_rps" 'BEGIN {
  printf "same, Connection: close: nginx %.0f req/s, service %.0f req/s\n", n, s
  printf "ratio small_json_conn_close: %.2f (no goal; diagnostic)\n", s / n }'
