#!/usr/bin/env bash
# scripts/first-run as a user runs it, with the tree's programs: with a
# database named (on the loopback MariaDB, its password on standard input),
# with none (its own throwaway MariaDB and sample database), and with a named
# database that does not exist (the job fails). Each time: the exit status,
# the job's status and the archive it names, and that nothing it started is
# still running and neither the agent's settings nor its state file stays.
#
#   first_run.sh <korvex program> <fake_cloud program>
set -euo pipefail
korvex=$1 cloud=$2
. "$(dirname "$0")/lib.sh"
. "$KORVEX_SERVICES_ENV"
repo=$(cd "$here/../.." && pwd)

maria_root=(mariadb --no-defaults -S "$MARIADB_SOCKET" -uroot -N -B)
DB=kx_first_$(rand_hex 2)
"${maria_root[@]}" -e "CREATE DATABASE $DB; CREATE TABLE $DB.t (id INT PRIMARY KEY, v VARCHAR(30));
  INSERT INTO $DB.t SELECT seq, CONCAT('first-run row ', seq) FROM $DB.seq_1_to_120;"
scratch=$(mktemp -d)
left=()
cleanup() {
  "${maria_root[@]}" -e "DROP DATABASE IF EXISTS $DB" || true
  rm -rf "$scratch" "${left[@]}"
}
trap cleanup EXIT

named=(--db-user "$MARIADB_USER" --db-host 127.0.0.1 --db-port "$MARIADB_PORT")
# name | exit status | Status of the job | a text of the archived dump ("": no archive) | options
cases=(
  "a database named|0|1|first-run row 120|--database $DB ${named[*]}"
  "no database named|0|1|customer 1000|"
  "a database that does not exist|1|3||--database ${DB}_absent ${named[*]}"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected job_status dumped options <<<"$entry"
  note "$name"
  status=0
  # shellcheck disable=SC2086 # the options are words without blanks
  out=$(printf '%s\n' "$MARIADB_PASSWORD" |
    "$repo/scripts/first-run" --korvex "$korvex" --cloud "$cloud" --timeout 120 $options 2>&1) || status=$?
  run=$(grep -o '/tmp/korvex-first-run-[A-Za-z0-9]*' <<<"$out" | tail -n 1 || true)
  [ -n "$run" ] && left+=("$run")
  [ "$status" = "$expected" ] || fail "$name: exit status $status: $out"
  [ -n "$run" ] && [ -d "$run" ] || fail "$name: no run folder named: $out"
  grep -q "the job ended with Status $job_status " <<<"$out" || fail "$name: not Status $job_status: $out"

  # Nothing it started runs on: no process names the run's folder in its
  # argument list or environment (the throwaway MariaDB inherits the folder of
  # its facts file). The folder is read from a file, so grep's own argument
  # list does not name it.
  printf '%s/\n' "$run" >"$scratch/pattern"
  stray=$(grep -l -z -F -f "$scratch/pattern" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null || true)
  [ -z "$stray" ] || fail "$name: processes left running: $stray"
  [ ! -e "$run/agent" ] && [ ! -e "$run/korvex.conf" ] || fail "$name: the agent's state or settings stayed in $run"

  archives=$(find "$run/backups" -type f)
  if [ -z "$dumped" ]; then
    [ -z "$archives" ] || fail "$name: an archive after a failed job: $archives"
    continue
  fi
  [ "$(wc -l <<<"$archives")" = 1 ] && [ -n "$archives" ] || fail "$name: archives: '$archives'"
  grep -q -F "archive $archives ($(stat -c %s "$archives") bytes)" <<<"$out" ||
    fail "$name: the archive's path and size are not printed: $out"
  unzip -p "$archives" | grep -q -F "$dumped" || fail "$name: '$dumped' is not in the archived dump"
done
note "passed"
