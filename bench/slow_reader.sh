#!/usr/bin/env bash
# A slow reader and a stalled one, on the service and on nginx (serving a
# hard link to the same file, its send_timeout at its default of 60 s) at
# the same time, from bench/http_load.py:
#   - slow-read: a download of a FILE_MIB MiB file (default 16) read at
#     RATE bytes/s (default 4096) for SLOW_SECONDS (default 90; 300 with
#     --long), then the rest at full speed: every byte must arrive (goal:
#     complete, 1; 0 when the server cut it, and when);
#   - stall: a download that is never read: seconds until the server closes
#     its end of the connection (goal: 60 to 70 s; STALL_MAX, default 150 s,
#     when it does not).
#
#   BUILD=build bash bench/slow_reader.sh [--long]   (needs nginx)
source "$(dirname "$0")/lib.sh"
FILE_MIB="${FILE_MIB:-16}"
RATE="${RATE:-4096}"
SLOW_SECONDS="${SLOW_SECONDS:-90}"
STALL_MAX="${STALL_MAX:-150}"
if [ "${1:-}" = --long ] || [ "${LONG:-0}" = 1 ]; then SLOW_SECONDS=300; fi

print_machine
make_shared_file slow.iso "$FILE_MIB"
start_service
NGINX_WORKERS="$(nproc)" start_nginx "$work/www"
service_file="$service_url/download?path=slow.iso"
nginx_file="$nginx_url/slow.iso"

load="python3 bench/http_load.py"
clients=()
$load slow-read --url "$service_file" --pid "$service_pid" --rate "$RATE" --seconds "$SLOW_SECONDS" >"$work/s_read" &
clients+=($!)
$load slow-read --url "$nginx_file" --rate "$RATE" --seconds "$SLOW_SECONDS" >"$work/n_read" &
clients+=($!)
$load stall --url "$service_file" --pid "$service_pid" --max-seconds "$STALL_MAX" >"$work/s_stall" &
clients+=($!)
$load stall --url "$nginx_file" --max-seconds "$STALL_MAX" >"$work/n_stall" &
clients+=($!)
wait "${clients[@]}"
for f in s_read n_read s_stall n_stall; do echo "$f: $(tail -n 1 "$work/$f")"; done

# "1 or 0, text" of the slow-read result in file $1.
read_figure() {
  local r received length closed
  r=$(tail -n 1 "$work/$1")
  received=$(json_field "$r" received)
  length=$(json_field "$r" length)
  closed=$(json_field "$r" server_closed_after_s)
  if [ "$(json_field "$r" complete)" = True ]; then
    echo "1 complete, $received bytes"
  else
    echo "0 cut: $received of $length bytes, the server closed after about $closed s"
  fi
}
# "seconds, text" of the stall result in file $1.
stall_figure() {
  local s
  s=$(json_field "$(tail -n 1 "$work/$1")" closed_after_s)
  if [ "$s" = null ]; then echo "$STALL_MAX not closed in ${STALL_MAX} s"; else echo "$s closed after $s s"; fi
}
read -r s_ok s_text <<<"$(read_figure s_read)"
read -r n_ok n_text <<<"$(read_figure n_read)"
read -r s_close s_close_text <<<"$(stall_figure s_stall)"
read -r n_close n_close_text <<<"$(stall_figure n_stall)"
echo "load $(cut -d' ' -f1 /proc/loadavg) at end"
report value "slow_read_${SLOW_SECONDS}s" "$s_ok" "goal >= 1; 1 = every byte arrived" "$s_text" "$n_text"
report value stall_close_s "$s_close" "goal 60-70" "$s_close_text" "$n_close_text"
