#!/usr/bin/env bash
# Memory: the service's peak resident size (VmHWM of /proc/PID/status) while
# it serves one download, and while it lists 100,000 records. The peak is
# reset (clear_refs 5) just before each measured request, after start-up and
# after the background pipeline of the added records has finished, so each
# figure is the peak of that request alone on top of the resident size at
# rest. The download is measured with a 256 MiB and a 2 GiB record: its
# growth must not follow the file (the figure is the 2 GiB download's growth
# over the file size, near 0 when it does not; the 256 MiB growth is printed
# beside it). The listing's growth is printed against the size of its reply.
#
#   BUILD=build bash bench/memory.sh
source "$(dirname "$0")/lib.sh"

kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
reset_peak() { echo 5 >"/proc/$service_pid/clear_refs"; }

make_big_file "$home/disc.iso" "$ISO_MIB"
make_big_file "$home/small.iso" 256
start_service
big=$(add_record 1 disc.iso)
small=$(add_record 1 small.iso)
wait_pipeline 1

# Peak growth in KiB of one download of record $1 to /dev/null.
download_growth() {
  local rest peak
  rest=$(kib "$service_pid" VmRSS)
  reset_peak
  curl -s -o /dev/null "$service_url/repos/1/repoisos/$1/download"
  peak=$(kib "$service_pid" VmHWM)
  echo "$rest $peak"
}
read -r rest_s peak_s <<<"$(download_growth "$small")"
read -r rest_b peak_b <<<"$(download_growth "$big")"
stop_service

insert_rows 3 100002
start_service
curl -s -o /dev/null "$service_url/repos"
rest_l=$(kib "$service_pid" VmRSS)
reset_peak
bytes=$(curl -s "$service_url/repos/1/repoisos" | wc -c)
peak_l=$(kib "$service_pid" VmHWM)

awk -v rs="$rest_s" -v ps="$peak_s" -v rb="$rest_b" -v pb="$peak_b" -v mib="$ISO_MIB" \
    -v rl="$rest_l" -v pl="$peak_l" -v b="$bytes" 'BEGIN {
  gb = pb - rb
  printf "download 256 MiB: resident at rest %.1f MiB, peak %.1f MiB (+%.1f MiB)\n", rs / 1024, ps / 1024, (ps - rs) / 1024
  printf "download %d MiB: resident at rest %.1f MiB, peak %.1f MiB (+%.1f MiB)\n", mib, rb / 1024, pb / 1024, gb / 1024
  printf "listing 100000 records (%.1f MiB reply): resident at rest %.1f MiB, peak %.1f MiB (+%.1f MiB)\n", b / 1048576, rl / 1024, pl / 1024, (pl - rl) / 1024
  printf "ratio memory_download_growth: %.4f (peak growth over file size; must stay near 0 and not follow the file)\n", gb / (mib * 1024)
  printf "ratio memory_listing_growth: %.2f (peak growth over reply size; reported)\n", (pl - rl) * 1024 / b }'
