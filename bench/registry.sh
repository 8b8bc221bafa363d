#!/usr/bin/env bash
# Registry listing: GET /repos with 1, 3, 10, 100 and 1,000 registered
# repositories (the basic repository and internal ones created through
# POST /repos), each level against nginx serving the same bytes as a static
# file, in one run. nginx runs with one worker per CPU. For each level:
#   - requests per second under wrk, 64 connections (4 threads, DURATION
#     seconds, default 5), the service's over nginx's (goal at 3 repositories:
#     >= 0.5);
#   - the latency of one listing on an idle service (curl's time_total, best
#     of RUNS, default 20) and the microseconds per repository it makes, both
#     as latency / repositories and as the growth over the one-repository
#     listing (goal: < 20 us per repository, 1,000 repositories < 25 ms).
# The figures are those of a warm service: the first listings after each
# creation round read every repository database once and are not measured.
#
#   BUILD=build bash bench/registry.sh   (needs nginx and wrk)
source "$(dirname "$0")/lib.sh"
DURATION="${DURATION:-5}"
RUNS="${RUNS:-20}"
LEVELS="${LEVELS:-1 3 10 100 1000}"

mkdir -p "$work/www"
start_service
NGINX_WORKERS="$(nproc)" start_nginx "$work/www"

# Creates internal repositories r<from>..r<to> over one keep-alive connection.
create_repos() {
  python3 - "$service_url" "$home" "$1" "$2" <<'PY'
import http.client, json, os, sys, urllib.parse
url, home, first, last = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
u = urllib.parse.urlparse(url)
conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
for i in range(first, last + 1):
    name = "r%04d" % i
    os.makedirs(os.path.join(home, name), exist_ok=True)
    body = json.dumps({"name": name, "root_path": name, "is_internal": True, "repo_type": "none"})
    conn.request("POST", "/repos", body, {"Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    if reply.status != 200:
        sys.exit("creation of %s failed: %d %s" % (name, reply.status, data[:200]))
PY
}

# Requests per second of wrk on $1.
rps() {
  local out
  out=$(wrk -t4 -c64 -d"${DURATION}s" "$1")
  echo "$out" | grep -E 'Non-2xx|Socket errors' | sed "s|^ *|wrk $1: |" >&2 || true
  echo "$out" | awk '/^Requests\/sec/ { print $2 }'
}

# Best curl time_total of RUNS listings, in seconds.
best_listing() {
  local best="" s
  for _ in $(seq "$RUNS"); do
    s=$(curl -s -o /dev/null -w '%{time_total}' "$service_url/repos")
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
  done
  echo "$best"
}

print_machine
have=1  # the basic repository
base_latency=""
for level in $LEVELS; do
  if [ "$level" -gt "$have" ]; then
    create_repos "$have" "$((level - 1))"
    have=$level
  fi
  count=$(curl -s "$service_url/repos" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
  if [ "$count" != "$level" ]; then
    echo "GET /repos listed $count repositories, expected $level" >&2
    exit 1
  fi
  curl -s "$service_url/repos" >"$work/www/repos.json"
  curl -s "$service_url/repos" >"$work/second.json"
  if ! cmp -s "$work/www/repos.json" "$work/second.json"; then
    echo "GET /repos is not stable between two calls at $level repositories" >&2
    exit 1
  fi
  latency=$(best_listing)
  if [ -z "$base_latency" ]; then base_latency=$latency; fi
  nginx_rps=$(rps "$nginx_url/repos.json")
  service_rps=$(rps "$service_url/repos")
  awk -v n="$nginx_rps" -v s="$service_rps" -v l="$latency" -v l1="$base_latency" \
    -v r="$level" -v b="$(wc -c <"$work/www/repos.json")" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    grow = (r > 1) ? (l - l1) * 1e6 / (r - 1) : 0
    printf "%d repositories (%d bytes): nginx %.0f req/s, service %.0f req/s; one listing %.2f ms = %.1f us per repository (%.1f us per added one); load %s\n", r, b, n, s, l * 1e3, l * 1e6 / r, grow, load
    goal = (r == 3) ? "goal >= 0.50" : "no goal; reported"
    printf "ratio registry_%d: %.2f (%s)\n", r, s / n, goal
    printf "figures registry_%d: %.0f req/s | %.0f req/s\n", r, s, n
    if (r == 1000) printf "ratio registry_1000_us_per_repo: %.1f (goal <= 20.0)\n", l * 1e6 / r
  }'
done
