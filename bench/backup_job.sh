#!/usr/bin/env bash
# A backup job of a MariaDB database of about 1 GB (zip, Normal, a folder
# destination), run through bench/backup_job_probe with the Korvex Cloud
# stand-in running as its own program, against the same work by hand
# (mysqldump, zip -6, cp), timed with hyperfine; then the probe's own peak
# resident size (VmHWM, not the tools') at 1 GB and at a larger size.
# Run by hand against the loopback MariaDB of tests/services; never in CI.
# Targets: the job within 1.03x of the hand-made run; VmHWM at most 32 MB.
#
#   bench/backup_job.sh [build dir] [large size in GB]     (defaults: build, 10)
#
# Needs hyperfine, a built tree (backup_job_probe and fake_cloud) and free
# space under /tmp of about three times the large size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
large_gb=${2:-10}
probe=$build/bench/backup_job_probe
cloud=$build/tests/support/fake_cloud
for program in "$probe" "$cloud"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target backup_job_probe fake_cloud)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/korvex-bench-XXXXXX)
export KORVEX_SERVICES_ENV=$work/env
cloud_pid=
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
  tests/services/service stop mariadb >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
tests/services/service start mariadb
. "$KORVEX_SERVICES_ENV"
root=(mysql --no-defaults -S "$MARIADB_SOCKET" -uroot)

# A table of 2^k rows of about 250 bytes, doubled by INSERT ... SELECT until
# it holds about `size` GB of row data.
make_database() {
  local name=$1 size_gb=$2
  local rows=$((size_gb * 4000000))
  "${root[@]}" -e "DROP DATABASE IF EXISTS $name; CREATE DATABASE $name;
    CREATE TABLE $name.t (id BIGINT AUTO_INCREMENT PRIMARY KEY, a CHAR(120), b VARCHAR(130)) ENGINE=InnoDB;
    INSERT INTO $name.t (a, b) VALUES (MD5(RAND()), REPEAT(SHA1(RAND()), 3));"
  local count=1
  while [ "$count" -lt "$rows" ]; do
    "${root[@]}" -e "INSERT INTO $name.t (a, b) SELECT MD5(RAND()), REPEAT(SHA1(id), 3) FROM $name.t LIMIT $((rows - count));"
    count=$("${root[@]}" -N -e "SELECT COUNT(*) FROM $name.t")
  done
  "${root[@]}" -N -e "SELECT '$name', ROUND(SUM(data_length) / 1e9, 2), 'GB' FROM information_schema.tables WHERE table_schema = '$name'"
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
fresh_state="rm -f $app/korvex.db $store* $work/hand/*; touch $app/korvex.db"

# The probe's command line for a database, each word quoted for the shell
# (the password goes in MYSQL_PWD).
agent() { printf '%q ' "$probe" 127.0.0.1 "$MARIADB_PORT" "$MARIADB_USER" "$1" "$store" "$work/working/"; }

make_database bench_job 1
export MYSQL_PWD=$MARIADB_PASSWORD
hyperfine --warmup 1 --runs 5 --prepare "$fresh_state" --export-markdown "$work/results.md" \
  -n by-hand "mysqldump --no-defaults -h 127.0.0.1 -P $MARIADB_PORT -u $MARIADB_USER --single-transaction \
--routines --events --databases bench_job >$work/hand/bench_job.sql && zip -6 -q -j $work/hand/bench_job.zip \
$work/hand/bench_job.sql && cp $work/hand/bench_job.zip $store" \
  -n agent "$(agent bench_job)"
cat "$work/results.md"

echo "peak resident size of the agent at 1 GB:"
eval "$fresh_state"
eval "$(agent bench_job)"

"${root[@]}" -e "DROP DATABASE bench_job"
make_database bench_large "$large_gb"
echo "peak resident size of the agent at $large_gb GB:"
eval "$fresh_state"
eval "$(agent bench_large)"
