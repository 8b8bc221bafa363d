# Shared pieces of the benchmark scripts (sourced, not run).
#
# Every script makes its own data below a fresh temporary directory ($work),
# starts the service on a local platform layout there, measures the reference
# tool on the same data in the same run, prints "ratio: X (goal ...)" lines,
# and removes everything it made on exit. Processes are stopped by the pid the
# script got when it started them.
#
# Settings: BUILD (build directory holding discshelf and the bench binaries,
# default build), RUNS (repetitions where the best is taken), ISO_MIB (size of
# the large file in MiB, default 2048), BENCH_TMP (where the temporary
# directory goes, default /tmp).

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD="${BUILD:-build}"
ISO_MIB="${ISO_MIB:-2048}"
BENCH_TMP="${BENCH_TMP:-/tmp}"
SERVICE_BIN="$BUILD/discshelf"
if [ ! -x "$SERVICE_BIN" ]; then
  echo "missing $SERVICE_BIN: cmake --build $BUILD --target discshelf" >&2
  exit 1
fi
case "$SERVICE_BIN" in /*) ;; *) SERVICE_BIN="$PWD/$SERVICE_BIN" ;; esac

# Exits unless the bench binary $1 is built in $BUILD.
need_bench_binary() {
  if [ ! -x "$BUILD/$1" ]; then
    echo "missing $BUILD/$1: cmake --build $BUILD --target $1" >&2
    exit 1
  fi
}

work="$(mktemp -d "$BENCH_TMP/discshelf-bench.XXXXXX")"
chmod 755 "$work"
platform="$work/platform"
home="$platform/kvbapp/run/mnt/home"
var="$platform/kvbapp/var"
mkdir -p "$home" "$platform/kvbapp/media" "$var" "$platform/kvbapp/run/certs" \
  "$platform/kvbapp/run/sys"

service_pid=""
nginx_pid=""
cleanup() {
  stop_service
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# The machine line every benchmark prints first: CPUs and load average.
print_machine() {
  echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at start ($(date -u '+%Y-%m-%d %H:%M UTC'))"
}

# User and system CPU ticks (getconf CLK_TCK per second) of the process $1
# and of its child processes (nginx's workers).
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    if [ -r "/proc/$pid/stat" ]; then
      total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
    fi
  done
  echo "$total"
}

# Prints the field $2 of the JSON object $1 (a path of keys: big.bytes_per_s).
json_field() {
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v[k]
print("null" if v is None else v)' "$1" "$2"
}

# Prints the lines a benchmark's figure is read from (bench/run_all.sh makes
# its table of them): "$1 NAME: FIGURE (GOAL)" where $1 is "ratio" (service
# over reference) or "value" (an absolute figure), then the two sides as text.
#   report KIND NAME FIGURE GOAL SERVICE_TEXT REFERENCE_TEXT
report() {
  echo "$1 $2: $3 ($4)"
  echo "figures $2: $5 | $6"
}

# A free loopback TCP port.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until URL answers at all (any status); fails after about 20 s.
wait_http() {
  local url="$1" i
  for i in $(seq 200); do
    if curl -s -o /dev/null --max-time 1 "$url"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}

# Starts the service on the layout below $platform; sets $service_pid and
# $service_url. Its log goes to $work/service.log.
start_service() {
  local port
  port=$(free_port)
  service_url="http://127.0.0.1:$port"
  DISCSHELF_PLATFORM_ROOT="$platform" DISCSHELF_LISTEN_ADDR="127.0.0.1:$port" \
    "$SERVICE_BIN" -db "$var/discshelf.db" >>"$work/service.log" 2>&1 &
  service_pid=$!
  wait_http "$service_url/repos"
}

# Registers internal repositories on the folders named by the arguments
# (made below the home root) through POST /repos.
add_internal_repos() {
  local r
  for r in "$@"; do
    mkdir -p "$home/$r"
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' \
      --data "{\"name\": \"$r\", \"root_path\": \"$r\", \"is_internal\": true}" "$service_url/repos"
  done
}

stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}

# Starts nginx (NGINX_WORKERS workers, default 2; sendfile, no access log)
# serving the directory $1 on loopback; sets $nginx_pid and $nginx_url.
start_nginx() {
  local docroot="$1" port conf user_line=""
  port=$(free_port)
  nginx_url="http://127.0.0.1:$port"
  mkdir -p "$work/nginx"
  conf="$work/nginx/nginx.conf"
  if [ "$(id -u)" -eq 0 ]; then user_line="user root;"; fi
  cat >"$conf" <<CONF
$user_line
daemon off;
worker_processes ${NGINX_WORKERS:-2};
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  types { application/json json; application/octet-stream iso; }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $docroot;
  }
}
CONF
  nginx -p "$work/nginx" -c "$conf" &
  nginx_pid=$!
  wait_http "$nginx_url/"
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

# Writes a file of $2 MiB of incompressible bytes at $1 (a sparse or zero
# file would be read faster than a real image).
make_big_file() {
  local path="$1" mib="$2"
  # openssl ends on the broken pipe once head has enough.
  { openssl enc -aes-128-ctr -nosalt -pass pass:discshelf-bench -pbkdf2 </dev/zero 2>/dev/null ||
    true; } | head -c "$((mib * 1024 * 1024))" >"$path"
}

# Writes the home file $1 of $2 MiB (make_big_file) with a hard link to it
# at $work/www/$1, for nginx to serve the same bytes; sets $size.
make_shared_file() {
  make_big_file "$home/$1" "$2"
  size=$(stat -c %s "$home/$1")
  mkdir -p "$work/www"
  ln "$home/$1" "$work/www/$1"
}

# Best throughput in bytes per second of ${RUNS:-3} whole downloads of $1
# (curl to /dev/null); fails unless each answers 200 with $size bytes.
best_speed() {
  local url="$1" best=0 out code got speed
  for _ in $(seq "${RUNS:-3}"); do
    out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$url")
    read -r code got speed <<<"$out"
    if [ "$code" != 200 ] || [ "$got" != "$size" ]; then
      echo "download of $url: status $code, $got of $size bytes" >&2
      return 1
    fi
    best=$(awk -v a="$best" -v b="$speed" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "$best"
}

# Adds the home file $2 (relative to the home root) to repository $1; prints
# the new record's id.
add_record() {
  local repo="$1" rel="$2" reply
  reply=$(curl -s -X POST -H 'Content-Type: application/json' \
    --data "{\"path\": \"$rel\"}" "$service_url/repos/$repo/repoisos")
  python3 -c 'import json, sys; print(json.loads(sys.argv[1])["repo_iso"]["id"])' \
    "$reply" 2>/dev/null || { echo "add failed: $reply" >&2; return 1; }
}

# Waits until every record of repository $1 has its MD5 (the background
# pipeline is done), so that it does not compete with a measurement.
wait_pipeline() {
  local repo="$1" i
  for i in $(seq 1200); do
    if curl -s "$service_url/repos/$repo/repoisos" | python3 -c '
import json, sys
rows = json.load(sys.stdin)
sys.exit(0 if rows and all(r.get("md5") for r in rows) else 1)'; then
      return 0
    fi
    sleep 0.5
  done
  echo "pipeline did not finish on repository $repo" >&2
  return 1
}

# Appends rows numbered $1..$2 to the catalogue of the basic repository
# (its database is $var/repo.db); the service must be stopped.
insert_rows() {
  sqlite3 -cmd '.timeout 5000' "$var/repo.db" "
WITH RECURSIVE n(i) AS (SELECT $1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO repoisos (uuid, file_name, path, mount_path, is_missing, is_os, is_entertament,
                      md5, size_bytes, tags, is_mounted)
SELECT '', 'ubuntu-22.04.' || i || '-desktop-amd64.iso',
       'linux/ubuntu/' || (i % 100) || '/ubuntu-22.04.' || i || '-desktop-amd64.iso', '',
       0, 1, 0, lower(hex(randomblob(16))), 4700000000 + i, 'ubuntu,22.04,desktop,amd64', 0
FROM n;"
}
