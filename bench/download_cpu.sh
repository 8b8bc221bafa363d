#!/usr/bin/env bash
# CPU spent per GiB sent: the service's GET /download?path=disc.iso against
# nginx (started here on loopback: 2 workers, sendfile on, no access log)
# serving the same file (a hard link to it), page cache warm. Each side
# serves RUNS (default 4) whole downloads with curl to /dev/null, one after
# the other; the figure is the server's user and system CPU time (from
# /proc, nginx's master and workers together) over the bytes sent, and the
# ratio is the service's over nginx's (goal <= 1.5). Then CLIENTS (default
# 16) concurrent whole downloads on each side: throughput, service over
# nginx (reported; the goal of at least nginx with one worker per core
# needs nginx started with that many workers).
#
#   BUILD=build ISO_MIB=1024 bash bench/download_cpu.sh   (needs nginx: bench/install-bench-deps.sh)
source "$(dirname "$0")/lib.sh"
RUNS="${RUNS:-4}"
CLIENTS="${CLIENTS:-16}"

make_big_file "$home/disc.iso" "$ISO_MIB"
size=$(stat -c %s "$home/disc.iso")
mkdir -p "$work/www"
ln "$home/disc.iso" "$work/www/disc.iso"
start_service
start_nginx "$work/www"
service_file="$service_url/download?path=disc.iso"
nginx_file="$nginx_url/disc.iso"
cat "$home/disc.iso" >/dev/null

# User and system CPU ticks of the process $1 and of its children.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    if [ -r "/proc/$pid/stat" ]; then
      total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
    fi
  done
  echo "$total"
}

# CPU seconds per GiB of RUNS downloads of $2 served by process $1.
cpu_per_gib() {
  local pid="$1" url="$2" before after got
  before=$(cpu_ticks "$pid")
  for _ in $(seq "$RUNS"); do
    got=$(curl -s -o /dev/null -w '%{size_download}' "$url")
    if [ "$got" != "$size" ]; then
      echo "download of $url: $got of $size bytes" >&2
      return 1
    fi
  done
  after=$(cpu_ticks "$pid")
  awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v b="$((RUNS * size))" \
    'BEGIN { printf "%.3f\n", t / hz / (b / 1073741824) }'
}

# Bytes per second of CLIENTS concurrent downloads of $1.
parallel_speed() {
  local url="$1" start end i
  start=$(now_ns)
  for i in $(seq "$CLIENTS"); do
    curl -s -o /dev/null "$url" &
  done
  wait
  end=$(now_ns)
  awk -v b="$((CLIENTS * size))" -v ns="$((end - start))" 'BEGIN { printf "%.0f\n", b / (ns / 1e9) }'
}

nginx_cpu=$(cpu_per_gib "$nginx_pid" "$nginx_file")
service_cpu=$(cpu_per_gib "$service_pid" "$service_file")
awk -v n="$nginx_cpu" -v s="$service_cpu" 'BEGIN {
  printf "CPU per GiB: nginx %.3f s, service %.3f s\n", n, s
  printf "ratio download_cpu: %.2f (goal <= 1.50)\n", (n > 0 ? s / n : 0) }'

nginx_bps=$(parallel_speed "$nginx_file")
service_bps=$(parallel_speed "$service_file")
awk -v n="$nginx_bps" -v s="$service_bps" -v c="$CLIENTS" 'BEGIN {
  printf "%d clients: nginx %.0f MiB/s, service %.0f MiB/s\n", c, n / 1048576, s / 1048576
  printf "ratio download_%d: %.2f (reported; nginx runs 2 workers here)\n", c, s / n }'
