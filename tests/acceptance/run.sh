#!/usr/bin/env bash
# The acceptance run: the agent as real processes against the Korvex Cloud
# stand-in, the loopback MariaDB, PostgreSQL and S3 emulator, and a folder.
# Registration and connections through the console (secrets on standard
# input), then the service (`korvex --init`) polling every second: two
# destinations and a scheduled backup job per database, both ending with
# Status 1; the log upload; a restore of each database under a new name; a
# download of one archive; a job cancelled while it runs. Throughout, the
# run's secrets are looked for in every process's argument list; at the end
# in the log, the console output, every file the run wrote and the state
# file.
#
#   run.sh <korvex test build> <fake_cloud program>
set -euo pipefail
KORVEX=$1
. "$(dirname "$0")/lib.sh"
. "$KORVEX_SERVICES_ENV"

new_run_folder
start_cloud "$2"
S3_PREFIX=kx-accept-$(rand_hex 3)
new_installation "Acc-Key_$(rand_hex 4)" "S3Endpoint=$S3_ENDPOINT" "S3Region=$S3_REGION"
ACCOUNT_KEY=Acc0unt-Secret-Key-0001
ARCHIVE_PASSWORD="Arch pw-$(rand_hex 4)"
SHELF=$RUN/shelf
mkdir -p "$SHELF"

# The run's secrets, one a line, for the scans (outside every scanned place).
secrets_file=$RUN/secrets
printf '%s\n' "$ACCOUNT_KEY" "$MARIADB_PASSWORD" "$POSTGRESQL_PASSWORD" "$ARCHIVE_PASSWORD" "$S3_SECRET_KEY" \
  >"$secrets_file"

# Every few tens of milliseconds, the argument list of every process of this
# installation: the agent's and every program it started (they carry
# KORVEX_ROOT in their environment; other tests on the machine do not).
sample_command_lines() {
  local mine
  while [ ! -e "$RUN/stop-sampling" ]; do
    mine=$(grep -l -z -F -x "KORVEX_ROOT=$KORVEX_ROOT" /proc/[0-9]*/environ 2>/dev/null || true)
    if [ -n "$mine" ]; then
      for f in $mine; do cat "${f%/environ}/cmdline" 2>/dev/null | tr '\0' '\n'; done |
        grep -n -F -f "$secrets_file" >>"$RUN/cmdline-hits" || true
      echo >>"$RUN/samples"
    fi
    sleep 0.03
  done
  touch "$RUN/sampling-stopped"
}
sample_command_lines &
started $!

# ---- Sample databases.
maria_root=(mariadb --no-defaults -S "$MARIADB_SOCKET" -uroot -N -B)
export PGPASSWORD=$POSTGRESQL_SUPERUSER_PASSWORD
pg_root=(psql -X -q -t -A -h "$POSTGRESQL_HOST" -p "$POSTGRESQL_PORT" -U "$POSTGRESQL_SUPERUSER")
MDB=kx_accept_m$(rand_hex 2) PDB=kx_accept_p$(rand_hex 2)
"${maria_root[@]}" -e "CREATE DATABASE $MDB; USE $MDB; CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20));
  INSERT INTO t SELECT seq, CONCAT('row ', seq) FROM seq_1_to_250;"
"${pg_root[@]}" -d postgres -c "CREATE DATABASE $PDB OWNER \"$POSTGRESQL_USER\""
"${pg_root[@]}" -d "$PDB" -c "CREATE TABLE t (id INT PRIMARY KEY, v TEXT); ALTER TABLE t OWNER TO \"$POSTGRESQL_USER\";
  INSERT INTO t SELECT g, 'row ' || g FROM generate_series(1, 170) g;"
drop_samples() {
  "${maria_root[@]}" -e "DROP DATABASE IF EXISTS $MDB; DROP DATABASE IF EXISTS ${MDB}_r;" || true
  PGPASSWORD=$POSTGRESQL_SUPERUSER_PASSWORD "${pg_root[@]}" -d postgres -c "DROP DATABASE IF EXISTS $PDB" \
    -c "DROP DATABASE IF EXISTS ${PDB}_r" || true
}
trap 'drop_samples; stop_started' EXIT
unset PGPASSWORD

# ---- The service's first start makes the state file; then registration.
make_state_file

# ---- Registration and connections through the console.
note "registration"
register_agent "$ACCOUNT_KEY"
# From here the agent key is looked for too, but for the state file's Agent row.
printf '%s\n' "$AGENT_KEY" >>"$secrets_file"
grep -v -x -F -- "$AGENT_KEY" "$secrets_file" >"$RUN/secrets-at-rest"
MARIA_CREDENTIALS=$(add_connection mysql "$MARIADB_USER" "$MARIADB_PORT" "$MARIADB_PASSWORD")
PG_CREDENTIALS=$(add_connection postgresql "$POSTGRESQL_USER" "$POSTGRESQL_PORT" "$POSTGRESQL_PASSWORD")

# ---- The service again, now registered, polling every second.
start_polling

# ---- Destinations and jobs.
folder_destination=$(folder_destination 11 Shelf "$SHELF")
# Secrets reach jq through its environment, never its arguments.
export S3_ACCESS_XML=$(xml_value "$S3_ACCESS_KEY") S3_SECRET_XML=$(xml_value "$S3_SECRET_KEY")
export ARCHIVE_PASSWORD ARCHIVE_XML=$(xml_value "$ARCHIVE_PASSWORD")
destinations="[$folder_destination,$(s3_destination 12 Bucket "$S3_BUCKET")]"
control POST messages "$(printf '{"JobId": 21, "Destinations": %s}' "$destinations" | message 101 101 -)" >/dev/null
await_success 101

# A backup job of one database, zip with a password, both destinations, its
# full backup due within half a minute: far enough ahead that a loaded
# machine saves the job before then (a start already past when saved moves a
# whole interval on).
save_job() {  # message id, job id, name, credentials id, database
  queue_save_job "$1" "$2" "$3" "$4" "$(backup_job_info "$5" '<CompressionInfo IsCompressionEnabled="true"
    Engine="EInternal" CompressionLevel="Normal" IsEncryptionEnabled="true" Password="@ARCHIVE@"
    EncryptionMethod="ZipCrypto"/>')" "$(schedule_xml '+25 seconds' 1440)" "$destinations" \
    "[$(destination_link 11 "$SHELF" 1),$(destination_link 12 "$S3_PREFIX" 2)]"
}
note "jobs"
save_job 102 21 "MariaDB nightly" "$MARIA_CREDENTIALS" "$MDB"
save_job 103 22 "PostgreSQL nightly" "$PG_CREDENTIALS" "$PDB"
for id in 102 103; do await_success $id; done

# Both scheduled runs end, each with Status 1.
wait_for '[ "$(count_requests EndJob)" -ge 2 ]' 90 || fail "the scheduled jobs did not end: $(tail -40 "${APP}korvex.log")"
statuses=$(requests_to EndJob | jq -c '[.[].body | fromjson | .Status] | sort')
[ "$statuses" = "[1,1]" ] || fail "EndJob statuses $statuses: $(requests_to EndJob)"
[ "$(requests_to EndJob | jq '[.[].body | fromjson | select(.IsSuccess != true)] | length')" = 0 ] ||
  fail "an EndJob reported failure"
# Every backup object and its result were accepted by the service.
[ "$(requests_to TraceBackupObject | jq '[.[].body | fromjson | select(.IsSuccess != true)] | length')" = 0 ] ||
  fail "a backup object failed: $(requests_to TraceBackupObject)"

# Archives at both destinations: one per database in the folder, the same
# files in the bucket, byte for byte.
note "archives"
for db in "$MDB" "$PDB"; do
  found=$(find "$SHELF" -type f -name "$db*.zip" | wc -l)
  [ "$found" = 1 ] || fail "$found archives of $db in the folder: $(ls -lR "$SHELF")"
done
for archive in "$SHELF"/*.zip; do
  name=$(basename "$archive")
  curl -sS --fail -o "$RUN/from-s3" "$S3_ENDPOINT/$S3_BUCKET/$S3_PREFIX/$name" || fail "$name is not in the bucket"
  cmp -s "$archive" "$RUN/from-s3" || fail "$name differs in the bucket"
  # Encrypted: without the password nothing comes out.
  ! unzip -P wrong -p "$archive" >/dev/null 2>&1 || fail "$name opens without its password"
done

# ---- The log upload.
note "log upload"
control POST messages "$(message 104 14003 '{}')" >/dev/null
wait_for '[ -n "$(answer_of 104)" ]' 20 || fail "UPLOAD_LOGS unanswered"
[ "$(answer_of 104 | jq .IsSuccess)" = true ] || fail "UPLOAD_LOGS: $(answer_of 104)"
[ "$(count_requests UploadLogChunk)" -ge 1 ] || fail "no log chunk uploaded"

# ---- A restore of each database under a new name, from the folder.
note "restores"
restore() {  # message id, credentials id, database, new name
  local file
  file=$(basename "$(find "$SHELF" -type f -name "$3*.zip")")
  control POST script "$(jq -cn --arg folder "$SHELF" --arg name "$3" --arg file "$file" \
    '{endpoint: "GetBackupsForRestoreEx", reply: {data: [{BackupObjects: [{Folder: $folder, ObjectName: $name,
      ObjectFileInfos: [{FileName: $file}]}], BackupObjectResults: [{ObjectType: 1}]}]}}')" >/dev/null
  control POST messages "$(jq -cn --argjson cred "$2" --arg name "$4" --argjson destination "$folder_destination" \
    '{JobCredentialsId: $cred, BackupObjectId: 900, ObjectName: $name, ArchivesPassword: $ENV.ARCHIVE_PASSWORD,
      DestinationInfo: $destination}' | message "$1" 2001 -)" >/dev/null
  wait_for '[ -n "$(answer_of '"$1"')" ]' 60 || fail "RESTORE_BACKUP $1 unanswered"
}
restore 105 "$MARIA_CREDENTIALS" "$MDB" "${MDB}_r"
restore 106 "$PG_CREDENTIALS" "$PDB" "${PDB}_r"
wait_for '[ "$(count_requests EndRestore)" -ge 2 ]' 30 || fail "the restores did not end"
[ "$(requests_to EndRestore | jq -c '[.[].body | fromjson | .Status]')" = "[6,6]" ] ||
  fail "EndRestore: $(requests_to EndRestore)"
[ "$("${maria_root[@]}" -e "SELECT COUNT(*) FROM ${MDB}_r.t")" = 250 ] || fail "MariaDB rows differ"
[ "$(PGPASSWORD=$POSTGRESQL_SUPERUSER_PASSWORD "${pg_root[@]}" -d "${PDB}_r" -c 'SELECT COUNT(*) FROM t')" = 170 ] ||
  fail "PostgreSQL rows differ"

# ---- A download of the MariaDB archive.
note "download"
object=$(state_sql "SELECT o.RemoteId FROM BackupObject o WHERE o.ObjectName = '$MDB' AND o.DestinationId = 11")
[ -n "$object" ] || fail "no backup object of $MDB at the folder"
control POST messages "$(message 107 1501 "{\"BackupObjectId\": $object}")" >/dev/null
wait_for '[ "$(count_requests EndDownload)" -ge 1 ]' 60 || fail "DOWNLOAD_BACKUP did not end"
archive=$(find "$SHELF" -type f -name "$MDB*.zip")
downloaded=$(find "$RUN/agent" -type f -name "$(basename "$archive")" | head -1)
[ -n "$downloaded" ] || fail "the downloaded archive is nowhere under the application root"
cmp -s "$archive" "$downloaded" || fail "the downloaded archive differs"

# ---- A job started from the web interface, held in its command before the
# dump, cancelled: its whole process group ends, it ends as failed.
note "cancellation"
queue_save_job 108 23 "MariaDB held" "$MARIA_CREDENTIALS" \
  "$(backup_job_info "$MDB" "$(command_before "$(hold_command)")")" "" \
  "[$folder_destination]" "[$(destination_link 11 "$SHELF" 1)]"
await_success 108
queue_run_job 109 23
await_held 23
held=$(cat "$RUN/held")
backup=$REMOTE
group=$(state_sql "SELECT Pid FROM MessageProcess WHERE MessageId = 109")
[ -n "$group" ] && group_alive "$group" || fail "the job's process group $group is not running"
control POST messages "$(jq -cn --argjson backup "$backup" \
  '{BackupId: $backup, Data: ({MessageId: 109, BackupId: $backup} | tojson)}' | message 110 4 -)" >/dev/null
await_success 110
wait_for '[ "$(end_reports_of "$backup" | jq length)" -ge 1 ]' 30 || fail "the cancelled job did not end"
[ "$(end_reports_of "$backup" | jq -c '[.[] | [.Status, .IsSuccess]]')" = '[[3,false]]' ] ||
  fail "the cancelled job's end: $(end_reports_of "$backup")"
wait_for '! group_alive "$group" && ! alive "$held"' 20 || fail "the cancelled job's processes are left: $(pgrep -a -g "$group")"
wait_for '[ "$(state_sql "SELECT IsSuccess FROM Backup WHERE JobId = 23 AND EndTime IS NOT NULL")" = 0 ]' 10 ||
  fail "the cancelled job's record is not closed as failed"

# ---- Secret scan.
note "secret scan"
touch "$RUN/stop-sampling"
# The sampler's last look has ended before its findings are read.
wait_for '[ -e "$RUN/sampling-stopped" ]' 30 || fail "the argument-list sampler did not stop"
[ ! -s "$RUN/cmdline-hits" ] || fail "a secret stood in a process's argument list"
[ "$(wc -l <"$RUN/samples")" -ge 20 ] || fail "too few samples of the agent's argument lists"
scan_file() {  # a file that must hold none of the secrets in the list $2
  ! grep -q -a -F -f "$2" "$1" || fail "a secret stands in $1"
}
scan_file "${APP}korvex.log" "$secrets_file"
scan_file "$RUN/console.out" "$secrets_file"
scan_file "$RUN/service.out" "$secrets_file"
while IFS= read -r -d '' f; do
  case $f in */korvex.db*) scan_file "$f" "$RUN/secrets-at-rest" ;; *) scan_file "$f" "$secrets_file" ;; esac
done < <(find "$RUN/agent" "$SHELF" -type f -print0)
# The state file holds the agent key only in its Agent row.
sqlite3 "${APP}korvex.db" .dump | grep -v '^INSERT INTO Agent ' | grep -q -F -- "$AGENT_KEY" &&
  fail "the agent key stands in the state file outside the Agent row"
note "passed"
