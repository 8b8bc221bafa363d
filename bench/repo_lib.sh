# Pieces shared by the re-index, pipeline and load memory benchmarks (sourced
# after lib.sh): a tree of empty ISO files, a repository of the running
# service on a folder below the home root, the full re-index of it, and the
# durations its log lines report.

# Seconds of a duration as the service logs it (1m2.5s, 3.25s, 450ms, 0s).
duration_seconds() {
  python3 -c '
import re, sys
total = 0.0
for value, unit in re.findall(r"([0-9.]+)(h|ms|m|s|µs|us|ns)", sys.argv[1]):
    total += float(value) * {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6, "ns": 1e-9}[unit]
print(f"{total:.3f}")' "$1"
}

# Waits (about $2 seconds, default 600) until the service log holds the
# text $1; fails otherwise.
wait_log() {
  local needle="$1" limit="${2:-600}" i
  for i in $(seq $((limit * 4))); do
    if grep -qF -- "$needle" "$work/service.log"; then return 0; fi
    sleep 0.25
  done
  echo "no \"$needle\" in the service log after ${limit}s" >&2
  return 1
}

# $2 empty ISO files below $1, in folders of 1,000.
make_tree() {
  local root="$1" n="$2" d
  for d in $(seq 0 $(((n + 999) / 1000 - 1))); do
    mkdir -p "$root/d$d"
    (cd "$root/d$d" && touch ubuntu-22.04.{000..999}-desktop-amd64.iso)
  done
}

# Registers an internal repository on the (empty) folder $1 below the home
# root and waits until its first background index has ended; prints its id.
create_repo() {
  local rel="$1" reply id
  mkdir -p "$home/$rel"
  reply=$(curl -s -X POST -H 'Content-Type: application/json' \
    --data "{\"name\": \"$rel\", \"root_path\": \"$rel\", \"is_internal\": true, \"repo_type\": \"none\"}" \
    "$service_url/repos")
  id=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["id"])' "$reply" 2>/dev/null) ||
    { echo "create repo failed: $reply" >&2; return 1; }
  wait_log "CreateRepoAutoNormalize: done repo=$id " 120 >/dev/null
  echo "$id"
}

# Runs the full re-index of repository $1 and waits for the end of the
# pipeline it starts.
reindex() {
  local id="$1" reply
  reply=$(curl -s -X POST --data "" "$service_url/repos/$id/normalize")
  case "$reply" in *'"normalize completed"'*) ;; *) echo "re-index failed: $reply" >&2; return 1 ;; esac
  wait_log "NormalizePipeline: done repo_id=$id " 3600
}

# The elapsed time (seconds) of the last log line holding $1.
logged_elapsed() {
  duration_seconds "$(grep -F -- "$1" "$work/service.log" | tail -n 1 | sed 's/.* elapsed=\([^ ]*\).*/\1/')"
}
