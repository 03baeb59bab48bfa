#!/usr/bin/env bash
# Restore of a 0.7 GB MySQL dump through DbServer.restore_backup (under its own
# name and under a new one) against the plain client reading the file, timed
# with hyperfine. Run by hand against the loopback MariaDB of tests/services;
# never part of CI. Target: each agent restore within 1.05x of the client.
#
#   bench/mysql_restore.sh [build dir]     (default: build)
#
# Needs hyperfine, a built tree (the bench/restore_probe program) and about
# 3 GB free under /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
probe=$build/bench/mysql_restore_probe
[ -x "$probe" ] || { echo "build $probe first (cmake --build $build --target mysql_restore_probe)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/korvex-bench-XXXXXX)
export KORVEX_SERVICES_ENV=$work/env
trap 'tests/services/service stop mariadb >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
tests/services/service start mariadb
set -a; . "$KORVEX_SERVICES_ENV"; set +a
root=(mysql --no-defaults -S "$MARIADB_SOCKET" -uroot)

# About 0.7 GB of dump: 4 million rows.
"${root[@]}" -e "DROP DATABASE IF EXISTS bench_src; CREATE DATABASE bench_src;
  CREATE TABLE bench_src.t (id INT PRIMARY KEY, a CHAR(120), b VARCHAR(130)) ENGINE=InnoDB;
  INSERT INTO bench_src.t SELECT seq, MD5(seq), REPEAT(SHA1(seq), 3) FROM bench_src.seq_1_to_4000000;"
mysqldump --no-defaults -S "$MARIADB_SOCKET" -uroot --single-transaction --routines --events \
  --databases bench_src >"$work/dump.sql"
ls -l "$work/dump.sql"

export MYSQL_PWD=$MARIADB_PASSWORD
hyperfine --warmup 1 --runs 5 --export-markdown "$work/results.md" \
  -n client "mysql --no-defaults -h 127.0.0.1 -P $MARIADB_PORT -u $MARIADB_USER --database=bench_src < $work/dump.sql" \
  -n agent-same-name "$probe $work/dump.sql bench_src bench_src" \
  -n agent-new-name "$probe $work/dump.sql bench_copy bench_src"
cat "$work/results.md"
