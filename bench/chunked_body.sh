#!/usr/bin/env bash
# A chunked request body of BODY_BYTES (default 1 MiB, the service's body
# limit) sent as chunks of one byte, against the same body in one chunk:
# the CPU the server spends on it (every thread's on-CPU time from
# /proc/PID/task/*/schedstat, around the requests), one byte chunks over one
# chunk, against nginx's own ratio for the same bodies in the same run (goal:
# the service's ratio at most nginx's, <= 1.00). The body goes to POST
# /repos and is not JSON, so the service reads all of it and answers 400;
# nginx gets a POST to a static file (405 once it has read the body).
# Then the request parser alone (chunk_bench) on one-byte chunks at 1 and
# 4 MiB: the decoder is linear when the 4 MiB body costs at most 4.4 times
# the 1 MiB one. One-byte bodies are sent REPEAT times (default 3), one-chunk bodies
# 10 times as many, on new connections each.
#
#   BUILD=build bash bench/chunked_body.sh   (needs nginx and the chunk_bench target)
source "$(dirname "$0")/lib.sh"
BODY_BYTES="${BODY_BYTES:-1048576}"
REPEAT="${REPEAT:-3}"

print_machine
mkdir -p "$work/www"
echo '{}' >"$work/www/repos.json"
start_service
NGINX_WORKERS="$(nproc)" start_nginx "$work/www"

# "CPU seconds per body, statuses" of the body in chunks of $3 bytes sent
# $4 times to $2, served by process $1.
body_cpu() {
  local r
  r=$(python3 bench/http_load.py chunked --url "$2" --pid "$1" --bytes "$BODY_BYTES" --chunk "$3" \
    --repeat "$4" | tail -n 1)
  echo "$(json_field "$r" cpu_s_per_body) $(json_field "$r" statuses | tr -d ' ')"
}
read -r s_one s_one_status <<<"$(body_cpu "$service_pid" "$service_url/repos" 1 "$REPEAT")"
read -r s_whole s_whole_status <<<"$(body_cpu "$service_pid" "$service_url/repos" "$BODY_BYTES" $((REPEAT * 10)))"
read -r n_one n_one_status <<<"$(body_cpu "$nginx_pid" "$nginx_url/repos.json" 1 "$REPEAT")"
read -r n_whole n_whole_status <<<"$(body_cpu "$nginx_pid" "$nginx_url/repos.json" "$BODY_BYTES" $((REPEAT * 10)))"
echo "service: one-byte chunks $s_one s CPU per body (replies $s_one_status), one chunk $s_whole s ($s_whole_status)"
echo "nginx: one-byte chunks $n_one s CPU per body (replies $n_one_status), one chunk $n_whole s ($n_whole_status)"
echo "load $(cut -d' ' -f1 /proc/loadavg) at end"
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1e3 }'; }
s_ratio=$(awk -v a="$s_one" -v b="$s_whole" 'BEGIN { printf "%.2f", a / b }')
n_ratio=$(awk -v a="$n_one" -v b="$n_whole" 'BEGIN { printf "%.2f", a / b }')
report ratio chunked_1_byte "$(awk -v a="$s_ratio" -v b="$n_ratio" 'BEGIN { printf "%.2f", a / b }')" \
  "goal <= 1.00; one-byte chunks over one chunk, the service's ratio over nginx's" \
  "$(ms "$s_one") vs $(ms "$s_whole"): $s_ratio" "$(ms "$n_one") vs $(ms "$n_whole"): $n_ratio"
read -r p_one p_four p_ratio <<<"$("$BUILD/chunk_bench")"
report value chunked_1_byte_linear "$p_ratio" \
  "goal <= 4.40; the parser's CPU for 4 MiB of one-byte chunks over 1 MiB" \
  "$p_one ms for 1 MiB, $p_four ms for 4 MiB" "-"
