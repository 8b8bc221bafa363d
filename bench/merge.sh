#!/usr/bin/env bash
# Merge benchmark: a repository of RECORDS (default 1,000) small ISO files in
# folders of 100 merged (POST /repos/merge-transfer) into an empty repository
# on the same file system, timed from the task's start to its end as the task
# reports them; against merge_bench, the bare per-record work on copies of
# the same two catalogues and trees made just before the merge: a commit in
# the target, a rename, a commit in the source, nothing else. Best of RUNS
# (default 3) each, the two sides taking turns. Goal: at most 1.3x.
#
#   BUILD=build bash bench/merge.sh
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/repo_lib.sh"
runs="${RUNS:-3}"
records="${RECORDS:-1000}"
need_bench_binary merge_bench
merge_bench="$BUILD/merge_bench"

# $2 files of 4 KiB below $1, in folders of 100.
make_files() {
  local root="$1" n="$2" i
  for i in $(seq 0 $((n - 1))); do
    mkdir -p "$root/d$((i / 100))"
    head -c 4096 /dev/zero >"$root/d$((i / 100))/img$i.iso"
  done
}

# Seconds between the task's "started_at" and "finished_at" (RFC 3339, ns).
task_seconds() {
  python3 -c '
import json, sys
from datetime import datetime
t = json.loads(sys.argv[1])
def ns(s):
    head, frac = s.rstrip("Z").split(".")
    return datetime.fromisoformat(head).timestamp() * 1e9 + int(frac.ljust(9, "0"))
seconds = (ns(t["finished_at"]) - ns(t["started_at"])) / 1e9
print(f"{seconds:.3f}")' "$1"
}

# Merges repository $1 into $2 and waits for the end; prints the task.
merge() {
  local reply task i snap
  reply=$(curl -s -X POST -H 'Content-Type: application/json' \
    --data "{\"source_repo_id\": $1, \"target_repo_id\": $2}" "$service_url/repos/merge-transfer")
  task=$(json_field "$reply" task_id) || { echo "merge not started: $reply" >&2; return 1; }
  for i in $(seq 12000); do
    snap=$(curl -s "$service_url/repos/merge-transfer/tasks/$task")
    case "$snap" in *'"status":"running"'*) sleep 0.05 ;; *) break ;; esac
  done
  case "$snap" in *'"status":"completed"'*) ;; *) echo "merge did not complete: $snap" >&2; return 1 ;; esac
  echo "$snap"
}

start_service
best_merge="" best_bare=""
# The smaller of two seconds figures (empty means none yet).
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b + 0 < a + 0) ? b : a }'; }
for run in $(seq "$runs"); do
  src=$(create_repo "src$run")
  dst=$(create_repo "dst$run")
  make_files "$home/src$run" "$records"
  reindex "$src" >/dev/null
  # The reference's copies, taken before the merge moves anything.
  rm -rf "$work/ref"
  mkdir -p "$work/ref"
  cp -a "$home/src$run" "$work/ref/src"
  cp -a "$home/dst$run" "$work/ref/dst"
  sync
  task=$(merge "$src" "$dst")
  merged=$(json_field "$task" flow.merged)
  if [ "$merged" != "$records" ]; then
    echo "the merge moved $merged records of $records" >&2
    exit 1
  fi
  best_merge=$(smaller "$best_merge" "$(task_seconds "$task")")
  bare=$("$merge_bench" "$work/ref/src/repo.db" "$work/ref/dst/repo.db" "$work/ref/src" "$work/ref/dst")
  case "$bare" in "records=$records "*) ;; *) echo "merge_bench: $bare" >&2; exit 1 ;; esac
  best_bare=$(smaller "$best_bare" "${bare##*seconds=}")
done
stop_service
per_record() { awk -v s="$1" -v n="$records" 'BEGIN { printf "%.0f", s * 1e6 / n }'; }
report ratio "merge_$records" "$(awk -v m="$best_merge" -v b="$best_bare" 'BEGIN { printf "%.2f", m / b }')" \
  "goal <= 1.30 of the bare transactions and renames" \
  "$records records in $best_merge s ($(per_record "$best_merge") us each)" \
  "bare: $best_bare s ($(per_record "$best_bare") us each)"
