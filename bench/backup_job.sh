#!/usr/bin/env bash
# A backup job of a small MariaDB database (about 50 MB) and of one of about
# 1 GB (zip, Normal, a folder destination), run through bench/backup_job_probe
# with the Korvex Cloud stand-in running as its own program, against the same
# work by hand (mysqldump, zip -6, cp, removing its scratch files), timed with
# hyperfine in alternating rounds; then the probe's
# own peak resident size (VmHWM, not the tools') at 1 GB and at a larger size.
# Run by hand against the loopback MariaDB of tests/services; never in CI.
# Targets: the 1 GB job within 1.03x and the small job within 1.10x of the
# hand-made run; VmHWM at most 32 MB and flat from 1 GB to the large size.
#
#   bench/backup_job.sh [build dir] [large size in GB] [runs]     (defaults: build, 10, 5)
#
# A large size of 0 skips the large run; runs is the number of timed runs of
# the 1 GB comparison (the small one gets twice as many), 0 skips both
# comparisons. Needs hyperfine, a built tree
# (backup_job_probe and fake_cloud) and free space under /tmp of about three
# times the large size. The load average is printed before each timing: the
# figures mean little on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
large_gb=${2:-10}
runs=${3:-5}
probe=$build/bench/backup_job_probe
cloud=$build/tests/support/fake_cloud
for program in "$probe" "$cloud"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target backup_job_probe fake_cloud)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/korvex-bench-XXXXXX)
export KORVEX_SERVICES_ENV=$work/env
cloud_pid=
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
  tests/services/service stop mariadb >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
tests/services/service start mariadb
. "$KORVEX_SERVICES_ENV"
root=(mysql --no-defaults -S "$MARIADB_SOCKET" -uroot)

# A table of rows of about 250 bytes, filled by INSERT ... SELECT until it
# holds about `size` MB of row data.
make_database() {
  local name=$1 size_mb=$2
  local rows=$((size_mb * 4000))
  "${root[@]}" -e "DROP DATABASE IF EXISTS $name; CREATE DATABASE $name;
    CREATE TABLE $name.t (id BIGINT AUTO_INCREMENT PRIMARY KEY, a CHAR(120), b VARCHAR(130)) ENGINE=InnoDB;
    INSERT INTO $name.t (a, b) VALUES (MD5(RAND()), REPEAT(SHA1(RAND()), 3));"
  local count=1
  # At most a million rows per statement (a larger one exceeds the server's
  # lock table at several GB), drawn from the sequence engine rather than
  # from the table itself, which would need a temporary copy of it.
  while [ "$count" -lt "$rows" ]; do
    local batch=$((rows - count < 1000000 ? rows - count : 1000000))
    "${root[@]}" -e "INSERT INTO $name.t (a, b) SELECT MD5(RAND()), REPEAT(SHA1(seq), 3) FROM $name.seq_1_to_$batch;"
    count=$("${root[@]}" -N -e "SELECT COUNT(*) FROM $name.t")
  done
  "${root[@]}" -N -e "ANALYZE TABLE $name.t" >/dev/null
  "${root[@]}" -N -e "SELECT '$name', ROUND(SUM(data_length) / 1e6), 'MB' FROM information_schema.tables WHERE table_schema = '$name'"
}

"$cloud" --port-file "$work/cloud_port" >"$work/cloud.log" 2>&1 &
cloud_pid=$!
for _ in $(seq 50); do [ -s "$work/cloud_port" ] && break; sleep 0.1; done

export KORVEX_ROOT=$work/agent/ KORVEX_CONF=$work/korvex.conf
printf 'SECRET_KEY=Bench-Key-012345\nWebApiPath=http://127.0.0.1:%s/\n' "$(cat "$work/cloud_port")" >"$KORVEX_CONF"
app=$work/agent/app
store=$work/store/
mkdir -p "$app" "$store" "$work/hand" "$work/working"
printf 'is_dev_mode=False\nis_logging_activated=False\n' >"$app/dynamic_settings.txt"
: >"$app/korvex.log"
# Each timed job starts from the same state file, made once per database
# (the service has its state file before any job; making it is not timed).
fresh_state="cp $work/state.db $app/korvex.db; rm -f $store* $work/hand/*"
agent="$(printf '%q' "$probe") run"
# The same job started as the service starts one: forked from a running
# process that has its libraries and the transfer layer loaded.
mkdir "$work/serve"
mkfifo "$work/serve/go" "$work/serve/done"
"$probe" serve "$work/serve" 2>>"$work/serve.log" &
serve_pid=$!
agent_forked="echo run >$work/serve/go && read -r answer <$work/serve/done && [ \"\$answer\" = 0 ]"
prepare_state() {
  rm -f "$app/korvex.db"
  touch "$app/korvex.db"
  "$probe" prepare 127.0.0.1 "$MARIADB_PORT" "$MARIADB_USER" "$1" "$store" "$work/working/"
  cp "$app/korvex.db" "$work/state.db"
}

# The job against the same steps by hand, for one database. The hand-made
# run also removes its dump and archive at its end, as the job removes its
# run folder; "by-hand-synced" also syncs the stored copy, as the agent does
# with what it keeps. The runs alternate (one of each per round, the order
# turned every round) so that a slow moment of the machine weighs on both
# sides alike; each command's median and the median of the rounds' ratios
# to by-hand are printed.
compare() {
  local name=$1 runs=$2 round
  prepare_state "$name"
  local hand="mysqldump --no-defaults -h 127.0.0.1 -P $MARIADB_PORT -u $MARIADB_USER --single-transaction \
--routines --events --databases $name >$work/hand/$name.sql && zip -6 -q -j $work/hand/$name.zip \
$work/hand/$name.sql && cp $work/hand/$name.zip $store"
  local cleanup="rm $work/hand/$name.sql $work/hand/$name.zip"
  local commands=(-n by-hand "$hand && $cleanup" -n by-hand-synced "$hand && sync $store$name.zip && $cleanup"
                  -n agent "$agent" -n agent-forked "$agent_forked")
  local reversed=(-n agent-forked "$agent_forked" -n agent "$agent"
                  -n by-hand-synced "$hand && sync $store$name.zip && $cleanup" -n by-hand "$hand && $cleanup")
  echo "load average before timing $name: $(cut -d' ' -f1-3 /proc/loadavg)"
  eval "$fresh_state"
  eval "$agent" 2>/dev/null  # warm-ups
  eval "$fresh_state"
  eval "$agent_forked"
  for round in $(seq "$runs"); do
    if [ $((round % 2)) -eq 1 ]; then set -- "${commands[@]}"; else set -- "${reversed[@]}"; fi
    hyperfine --runs 1 --prepare "$fresh_state" --style none --export-json "$work/$name.$round.json" "$@" \
      >/dev/null 2>&1
  done
  echo "load average after timing $name: $(cut -d' ' -f1-3 /proc/loadavg)"
  python3 - "$work/$name" "$runs" <<'REPORT'
import json, statistics, sys
prefix, runs = sys.argv[1], int(sys.argv[2])
times = {}
for round in range(1, runs + 1):
    for r in json.load(open("%s.%d.json" % (prefix, round)))["results"]:
        times.setdefault(r["command"], []).append(r["times"][0])
base = times["by-hand"]
print("| Command | Median [s] | Min [s] | Max [s] | Median of the rounds' ratios |")
print("|:---|---:|---:|---:|---:|")
for name in ("by-hand", "by-hand-synced", "agent", "agent-forked"):
    t = times[name]
    ratio = statistics.median(a / b for a, b in zip(t, base))
    print("| `%s` | %.3f | %.3f | %.3f | %.3fx |" % (name, statistics.median(t), min(t), max(t), ratio))
REPORT
}

export MYSQL_PWD=$MARIADB_PASSWORD
if [ "$runs" -gt 0 ]; then
  make_database bench_small 50
  compare bench_small $((runs * 2))
  "${root[@]}" -e "DROP DATABASE bench_small"

  make_database bench_job 1000
  compare bench_job "$runs"
  echo "peak resident size of the agent at 1 GB:"
  eval "$fresh_state"
  eval "$agent"
  "${root[@]}" -e "DROP DATABASE bench_job"
fi

[ "$large_gb" -gt 0 ] || exit 0
make_database bench_large "$((large_gb * 1000))"
echo "peak resident size of the agent at $large_gb GB:"
prepare_state bench_large
eval "$fresh_state"
eval "$agent"
