#!/usr/bin/env bash
# Whole downloads at several levels of concurrency: the service's
# GET /download?path=disc.iso against nginx (started here on loopback: one
# worker per CPU, sendfile on, no access log) serving the same file (a hard
# link to it), page cache warm. At each level of LEVELS (default "1 16 64")
# that many curl clients download the file of ISO_MIB MiB (default 256) to
# /dev/null at once, each as many times over as brings the level to about
# TOTAL_GIB GiB (default 8; at least once per window). A level runs in
# WINDOWS windows (default 4) that take turns between nginx and the service,
# so that what the machine does meanwhile weighs on both alike; each figure
# is taken over the sum of a server's windows. Two figures per level, the
# service's over nginx's:
#   - throughput, the bytes of the level over its wall time (goal >= 1.00);
#   - CPU per GiB: the server's user and system CPU time over the level
#     (from /proc, nginx's master and workers together) over the bytes sent
#     (goal <= 1.00).
#
#   BUILD=build bash bench/download_cpu.sh   (needs nginx: bench/install-bench-deps.sh)
ISO_MIB="${ISO_MIB:-256}"
source "$(dirname "$0")/lib.sh"
LEVELS="${LEVELS:-1 16 64}"
TOTAL_GIB="${TOTAL_GIB:-8}"
WINDOWS="${WINDOWS:-4}"

print_machine
make_shared_file disc.iso "$ISO_MIB"
start_service
NGINX_WORKERS="$(nproc)" start_nginx "$work/www"
service_file="$service_url/download?path=disc.iso"
nginx_file="$nginx_url/disc.iso"
cat "$home/disc.iso" >/dev/null

# One client: $2 downloads of $1 one after the other; fails on a short one.
client() {
  local url="$1" rounds="$2" got
  for _ in $(seq "$rounds"); do
    got=$(curl -s -o /dev/null -w '%{size_download}' "$url")
    if [ "$got" != "$size" ]; then
      echo "download of $url: $got of $size bytes" >&2
      return 1
    fi
  done
}

# "bytes, nanoseconds, CPU ticks" of $3 clients downloading $2 $4 times
# each, served by process $1.
window() {
  local pid="$1" url="$2" clients="$3" rounds="$4" before after start end i failed=0 pids=()
  before=$(cpu_ticks "$pid")
  start=$(now_ns)
  for i in $(seq "$clients"); do
    client "$url" "$rounds" &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  end=$(now_ns)
  after=$(cpu_ticks "$pid")
  if [ "$failed" -ne 0 ]; then return 1; fi
  echo "$((clients * rounds * size)) $((end - start)) $((after - before))"
}

# "bytes per second, CPU seconds per GiB" of the sums of windows ("bytes
# nanoseconds ticks" a line).
rates() {
  awk -v hz="$(getconf CLK_TCK)" '{ b += $1; ns += $2; t += $3 }
    END { printf "%.0f %.3f\n", b / (ns / 1e9), t / hz / (b / 1073741824) }'
}

for clients in $LEVELS; do
  rounds=$(((TOTAL_GIB * 1024) / (ISO_MIB * clients * WINDOWS)))
  if [ "$rounds" -lt 1 ]; then rounds=1; fi
  nginx_windows="" service_windows=""
  for _ in $(seq "$WINDOWS"); do
    nginx_windows+="$(window "$nginx_pid" "$nginx_file" "$clients" "$rounds")"$'\n' || exit 1
    service_windows+="$(window "$service_pid" "$service_file" "$clients" "$rounds")"$'\n' || exit 1
  done
  read -r nginx_bps nginx_cpu <<<"$(printf '%s' "$nginx_windows" | rates)"
  read -r service_bps service_cpu <<<"$(printf '%s' "$service_windows" | rates)"
  rounds=$((rounds * WINDOWS))
  gib=$(awk -v b="$((clients * rounds * size))" 'BEGIN { printf "%.1f", b / 1073741824 }')
  echo "$clients clients, $rounds download(s) each of $ISO_MIB MiB ($gib GiB): nginx $((nginx_bps / 1048576)) MiB/s, $nginx_cpu s CPU/GiB; service $((service_bps / 1048576)) MiB/s, $service_cpu s CPU/GiB; load $(cut -d' ' -f1 /proc/loadavg)"
  report ratio "download_$clients" "$(awk -v n="$nginx_bps" -v s="$service_bps" 'BEGIN { printf "%.2f", s / n }')" \
    "goal >= 1.00" "$((service_bps / 1048576)) MiB/s" "$((nginx_bps / 1048576)) MiB/s"
  report ratio "download_cpu_$clients" \
    "$(awk -v n="$nginx_cpu" -v s="$service_cpu" 'BEGIN { printf "%.2f", (n > 0 ? s / n : 0) }')" \
    "goal <= 1.00" "$service_cpu s/GiB" "$nginx_cpu s/GiB"
done
