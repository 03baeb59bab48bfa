#!/usr/bin/env bash
# Fault runs of the whole agent as real processes: the Korvex Cloud stand-in
# stopped mid-job, the S3 emulator stopped mid-upload, a job process killed
# with signal 9, a backup folder that runs out of space, and polls answered
# with garbage. Each ends with the right failure status, the service still
# running and polling, nothing lost and no process left over.
#
#   faults.sh <korvex test build> <fake_cloud program> <case>
#   case: cloud_stopped | s3_stopped | killed | disk_full | bad_replies
set -euo pipefail
KORVEX=$1
CASE=$3
. "$(dirname "$0")/lib.sh"

# The loopback servers' facts (the garbage polls need none of them).
[ "$CASE" = bad_replies ] || . "$KORVEX_SERVICES_ENV"

new_run_folder
start_cloud "$2"
SHELF=$RUN/shelf
mkdir -p "$SHELF"
S3_SETTINGS=()
if [ "$CASE" = s3_stopped ]; then
  # An emulator of this run's own: stopping the shared one would fail other tests.
  S3_DIR=$RUN/s3
  S3_CLI=$NPM_PREFIX/node_modules/@20minutes/s3rver/lib/cli.js
  [ -f "$S3_CLI" ] || fail "@20minutes/s3rver is not installed under $NPM_PREFIX"
  mkdir -p "$S3_DIR/data" "$S3_DIR/tmp"
  printf 'require(%s).parseAsync(process.argv);\n' "'$S3_CLI'" >"$S3_DIR/s3rver.js"
  S3_PORT=$(free_port)
  S3_SETTINGS=("S3Endpoint=http://127.0.0.1:$S3_PORT" "S3Region=us-east-1")
fi
new_installation "Flt-Key_$(rand_hex 4)" "${S3_SETTINGS[@]}"

# The private emulator, on its port and data folder (again after a stop).
start_s3() {
  TMPDIR=$S3_DIR/tmp setsid node "$S3_DIR/s3rver.js" -d "$S3_DIR/data" -a 127.0.0.1 -p "$S3_PORT" --silent \
    --configure-bucket faults </dev/null >>"$S3_DIR/s3rver.log" 2>&1 &
  S3_PID=$!
  started "$S3_PID"
  wait_for 'ss -Htln "sport = :$S3_PORT" | grep -q .' 30 || fail "the S3 emulator did not start: $(cat "$S3_DIR/s3rver.log")"
}

# A registered agent polling every second, with a MariaDB connection (sets
# CREDENTIALS) unless $1 is "none".
prepare_agent() {
  make_state_file
  register_agent "$ACCOUNT_KEY"
  [ "${1:-}" = none ] || CREDENTIALS=$(add_connection mysql "$MARIADB_USER" "$MARIADB_PORT" "$MARIADB_PASSWORD")
  start_polling
}
ACCOUNT_KEY=Acc0unt-Secret-Key-0001

# A sample database of $1 rows (about 45 bytes each in the dump); sets DB.
sample_database() {
  maria_root=(mariadb --no-defaults -S "$MARIADB_SOCKET" -uroot -N -B)
  DB=kx_fault_$(rand_hex 3)
  "${maria_root[@]}" -e "CREATE DATABASE $DB; USE $DB; CREATE TABLE t (id INT PRIMARY KEY, v CHAR(32));
    INSERT INTO t SELECT seq, MD5(seq) FROM seq_1_to_$1;"
  trap '"${maria_root[@]}" -e "DROP DATABASE IF EXISTS $DB" || true; stop_started' EXIT
}

# The jobs' archives: zip, no password.
ZIP='<CompressionInfo IsCompressionEnabled="true" Engine="EInternal" CompressionLevel="Normal"
  IsEncryptionEnabled="false" Password="" EncryptionMethod="ZipCrypto"/>'

# The folder destination (id 11) saved, and job $1 of the sample database to
# it, zipped, saved without a schedule; $2: the job description's further
# inner elements.
save_folder_job() {
  FOLDER=$(folder_destination 11 Shelf "$SHELF")
  queue_save_job 201 "$1" "Fault $1" "$CREDENTIALS" "$(backup_job_info "$DB" "$ZIP${2:-}")" "" "[$FOLDER]" \
    "[$(destination_link 11 "$SHELF" 1)]"
  await_success 201
}

# The ends reported for remote backup $1, as [Status, IsSuccess] pairs.
end_statuses() { end_reports_of "$1" | jq -c '[.[] | [.Status, .IsSuccess]]'; }

# Every process of this installation (the agent's own and all it started),
# one pid a line.
installation_processes() {
  grep -l -z -F -x "KORVEX_ROOT=$KORVEX_ROOT" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | sort -n || true
}

# The service and its four workers are running, and nothing else of this
# installation: no job, dump or archiver was left behind. Waits for it (a
# batch of the poll may be ending).
only_service_left() {
  alive "$SERVICE" || fail "the service has ended: $(tail -20 "$RUN/service.out")"
  wait_for '[ "$(installation_processes | grep -v -x -F -f <(echo "$SERVICE"; children "$SERVICE"))" = "" ] &&
    [ "$(children "$SERVICE" | wc -l)" = 4 ]' 30 ||
    fail "processes left besides the service: $(ps -o pid,ppid,pgid,args -p "$(installation_processes | paste -sd,)")"
}

# The service still polls and handles messages: a destination saved now is
# answered.
still_polling() {
  control POST messages "$(printf '{"JobId": 52, "Destinations": [%s]}' "$(folder_destination 12 Again "$SHELF")" |
    message "$1" 101 -)" >/dev/null
  # A poll that failed waits the default interval (45 s) before the next.
  await_success "$1" 60
}

# The collector delivers the record of backup $1 (local id) once its job is
# gone: one document with that backup's key and every step kept locally;
# then the record is closed.
await_collected() {
  local key logs
  key=$(state_sql "SELECT BackupKey FROM Backup WHERE Id = $1")
  logs=$(state_sql "SELECT COUNT(*) FROM BackupLog WHERE BackupId = $1")
  wait_for '[ "$(state_sql "SELECT EndTime IS NOT NULL AND IsSent FROM Backup WHERE Id = '"$1"'")" = 1 ]' 60 ||
    fail "the collector did not deliver backup $1: $(grep -i 'lost\|collector' "${APP}korvex.log" | tail -10)"
  requests_to UploadJobBackupX | jq -r '.[].body | fromjson | .backupRecord' >"$RUN/documents"
  grep -q -F "BackupKey=\"$key\"" "$RUN/documents" || fail "no document of backup $1 was uploaded"
  [ "$logs" -gt 0 ] && [ "$(grep -o -F 'BackupLogKey=' "$RUN/documents" | wc -l)" -ge "$logs" ] ||
    fail "the document lacks steps kept locally ($logs): $(cat "$RUN/documents")"
}

case $CASE in
cloud_stopped)
  # The stand-in goes away while a job waits in its command: the job ends,
  # keeping its steps locally; the end report fails and the record stays open
  # until the stand-in is back and the collector delivers it.
  sample_database 200
  prepare_agent
  save_folder_job 31 "$(command_before "$(hold_command)")"
  queue_run_job 202 31
  await_held 31
  stop_cloud
  release_hold
  wait_for '! alive "$JOB_PID"' 60 || fail "the job did not end without the stand-in"
  [ "$(find "$SHELF" -name "$DB*.zip" | wc -l)" = 1 ] || fail "the archive is not in the folder: $(ls -R "$SHELF")"
  [ "$(state_sql "SELECT EndTime IS NULL AND NOT IsSent FROM Backup WHERE Id = $BACKUP")" = 1 ] ||
    fail "the record of the job is not left open"
  [ "$(state_sql "SELECT COUNT(*) FROM BackupLog WHERE BackupId = $BACKUP AND RemoteId IS NULL")" -gt 0 ] ||
    fail "no step was kept locally"
  restart_cloud
  await_collected "$BACKUP"
  grep -q -F "the end of the job was not reported" "$RUN/documents" ||
    fail "the delivered record does not say the end went unreported"
  only_service_left
  still_polling 203
  ;;

s3_stopped)
  # The emulator stops while the archive goes to it: that upload fails and
  # counts, the folder's copy stands, and nothing at the bucket is cleaned up.
  start_s3
  sample_database 200
  prepare_agent
  # An old backup at each destination that a retention of one day removes:
  # at the folder, where the upload succeeds; not at the bucket.
  old=${DB}202001010000.zip
  # The emulator's fixed keys.
  export S3_ACCESS_XML=S3RVER S3_SECRET_XML=S3RVER
  s3_put() {
    local hash
    hash=$(sha256sum "$2" | cut -d' ' -f1)
    curl -sS --fail --aws-sigv4 "aws:amz:us-east-1:s3" --user "S3RVER:S3RVER" -H "x-amz-content-sha256: $hash" \
      -T "$2" "http://127.0.0.1:$S3_PORT/faults/$1"
  }
  s3_has() {
    curl -sS --fail -o /dev/null --aws-sigv4 "aws:amz:us-east-1:s3" --user "S3RVER:S3RVER" \
      -H "x-amz-content-sha256: $(printf '' | sha256sum | cut -d' ' -f1)" -I "http://127.0.0.1:$S3_PORT/faults/$1"
  }
  echo "an old backup" >"$SHELF/$old"
  s3_put "kept/$old" "$SHELF/$old" || fail "cannot seed the bucket"
  FOLDER=$(folder_destination 11 Shelf "$SHELF")
  queue_save_job 201 32 "Fault 32" "$CREDENTIALS" "$(backup_job_info "$DB" "$ZIP$(command_before "$(hold_command)")")" "" \
    "[$FOLDER,$(s3_destination 13 Bucket faults)]" \
    "[$(destination_link 11 "$SHELF" 1 1),$(destination_link 13 kept 2 1)]"
  await_success 201
  queue_run_job 202 32
  await_held 32
  # Frozen, the emulator still takes connections (the kernel accepts them):
  # the agent is inside its upload when the emulator is killed.
  kill -STOP "$S3_PID"
  release_hold
  wait_for '[ -n "$(ss -Htn state established "dport = :$S3_PORT")" ]' 60 ||
    fail "the agent did not start its upload: $(tail -20 "${APP}korvex.log")"
  kill -KILL "$S3_PID"
  wait_for '[ "$(end_reports_of "$REMOTE" | jq length)" -ge 1 ]' 90 || fail "the job did not end"
  [ "$(end_statuses "$REMOTE")" = '[[3,false]]' ] || fail "the job's end: $(end_reports_of "$REMOTE")"
  [ "$(find "$SHELF" -name "$DB*.zip" | wc -l)" = 1 ] && [ ! -e "$SHELF/$old" ] ||
    fail "the folder's copy is not alone there: $(ls -R "$SHELF")"
  failed=$(requests_to TraceBackupObject | jq '[.[].body | fromjson | select(.IsSuccess == false)] | length')
  [ "$failed" -ge 1 ] || fail "the failed upload was not reported: $(requests_to TraceBackupObject)"
  wait_for '! alive "$JOB_PID"' 30 || fail "the job did not end"
  start_s3
  s3_has "kept/$old" || fail "the old backup at the bucket was removed"
  only_service_left
  still_polling 203
  ;;

killed)
  # Signal 9 to the job while its dump waits for a table lock: the dump ends
  # with it, the dead run's record is collected, the next scheduled run works.
  sample_database 200
  prepare_agent
  save_folder_job 33
  coproc LOCKER { "${maria_root[@]}" --unbuffered 2>&1; }
  started "$LOCKER_PID"
  echo "LOCK TABLES $DB.t WRITE; SELECT 'locked';" >&"${LOCKER[1]}"
  read -r -t 30 line <&"${LOCKER[0]}" && [ "$line" = locked ] || fail "the table was not locked: ${line:-}"
  queue_run_job 202 33
  wait_for '[ -n "$(state_sql "SELECT Pid FROM Backup WHERE JobId = 33")" ]' 60 || fail "the job did not begin"
  read -r BACKUP JOB_PID < <(state_sql "SELECT Id, Pid FROM Backup WHERE JobId = 33" | tr '|' ' ')
  wait_for 'dump=$(pgrep -g "$JOB_PID" -x "mariadb-dump|mysqldump")' 60 ||
    fail "the job's dump did not start: $(tail -20 "${APP}korvex.log")"
  job_start=$(start_time "$JOB_PID")
  same_process "$JOB_PID" "$job_start" && kill -KILL "$JOB_PID"
  wait_for '! alive "$dump" && ! group_alive "$JOB_PID"' 30 ||
    fail "the killed job left processes: $(pgrep -a -g "$JOB_PID")"
  echo "UNLOCK TABLES;" >&"${LOCKER[1]}"
  await_collected "$BACKUP"
  # The next scheduled run, a few seconds ahead (a start already past when
  # saved comes a minute later).
  queue_save_job 203 33 "Fault 33" "$CREDENTIALS" "$(backup_job_info "$DB" "$ZIP")" "$(schedule_xml '+10 seconds' 1)" \
    "[$FOLDER]" "[$(destination_link 11 "$SHELF" 1)]"
  await_success 203
  wait_for '[ -n "$(state_sql "SELECT Id FROM Backup WHERE JobId = 33 AND Id > '"$BACKUP"' AND EndTime IS NOT NULL")" ]' 150 ||
    fail "no scheduled run ended: $(tail -20 "${APP}korvex.log")"
  next=$(state_sql "SELECT RemoteId FROM Backup WHERE JobId = 33 AND Id > $BACKUP ORDER BY Id LIMIT 1")
  [ "$(end_statuses "$next")" = '[[1,true]]' ] || fail "the scheduled run's end: $(end_reports_of "$next")"
  [ "$(find "$SHELF" -name "$DB*.zip" | wc -l)" = 1 ] || fail "no archive of the scheduled run: $(ls -R "$SHELF")"
  backups=$(state_sql "SELECT WorkingDir FROM Agent")backups
  [ -z "$(find "$backups" -mindepth 1 -print -quit)" ] ||
    fail "files are left in the backup folder: $(find "$backups" -mindepth 1)"
  only_service_left
  ;;

disk_full)
  # The backup folder is a small tmpfs, seen by the service's processes alone,
  # nearly filled: the dump fails, leaves nothing, and once space is freed the
  # next run succeeds.
  probe=$(mktemp -d "$RUN/mount-probe.XXXXXX")
  if ! unshare -m --propagation private mount -t tmpfs -o size=64k korvex-probe "$probe" 2>/dev/null; then
    echo "no tmpfs can be mounted in a mount namespace of its own here: case skipped"
    exit 77
  fi
  sample_database 30000  # about 1.4 MB of dump
  make_state_file
  register_agent "$ACCOUNT_KEY"
  backups=$(state_sql "SELECT WorkingDir FROM Agent")backups
  mkdir -p "$backups"
  CREDENTIALS=$(add_connection mysql "$MARIADB_USER" "$MARIADB_PORT" "$MARIADB_PASSWORD")
  SERVICE_SETUP="mount -t tmpfs -o size=4m,mode=0700 korvex-faults '$backups' &&
    head -c 3500k /dev/zero >'$backups/filler'"
  start_polling
  unset SERVICE_SETUP
  # The service's view of the folder (its mount namespace).
  inside=/proc/$SERVICE/root$backups
  wait_for '[ -e "$inside/filler" ]' 20 || fail "the service's folder was not mounted: $(cat "$RUN/service.out")"
  [ ! -e "$backups/filler" ] || fail "the mount is not private to the service"
  save_folder_job 34
  queue_run_job 202 34
  wait_for '[ "$(count_requests EndJob)" -ge 1 ]' 90 || fail "the job did not end"
  remote=$(state_sql "SELECT RemoteId FROM Backup WHERE JobId = 34")
  [ "$(end_statuses "$remote")" = '[[3,false]]' ] || fail "the job's end: $(end_reports_of "$remote")"
  # (mysqldump names ENOSPC only by its number)
  grep -q -i -E "no space|errno 28" "${APP}korvex.log" || fail "the log does not name the lack of space"
  wait_for '[ "$(ls -A "$inside")" = filler ]' 30 || fail "files are left in the backup folder: $(ls -lAR "$inside")"
  [ -z "$(find "$SHELF" -name "$DB*")" ] || fail "a file reached the folder destination"
  rm "$inside/filler"
  queue_run_job 203 34
  wait_for '[ "$(count_requests EndJob)" -ge 2 ]' 90 || fail "the second run did not end"
  remote=$(state_sql "SELECT RemoteId FROM Backup WHERE JobId = 34 ORDER BY Id DESC LIMIT 1")
  [ "$(end_statuses "$remote")" = '[[1,true]]' ] || fail "the second run's end: $(end_reports_of "$remote")"
  [ "$(find "$SHELF" -name "$DB*.zip" | wc -l)" = 1 ] || fail "no archive after space was freed"
  wait_for '[ -z "$(ls -A "$inside")" ]' 30 || fail "files are left in the backup folder: $(ls -lAR "$inside")"
  only_service_left
  ;;

bad_replies)
  # Every endpoint of the poll answers garbage for a while: not JSON, a
  # refusal, an error status. The agent logs each, polls again, and every
  # message waiting meanwhile is handled once.
  prepare_agent none
  wait_for '[ "$(count_requests ConfirmCheck)" -ge 1 ]' 30 || fail "the service does not poll"
  script_fault() {  # endpoint, reply
    control POST script "$(jq -cn --arg endpoint "$1" --argjson reply "$2" '{endpoint: $endpoint, reply: $reply}')" \
      >/dev/null
  }
  faults=('{"notJson": true}' '{"failure": "the service is busy"}' '{"status": 500, "body": "Internal Server Error"}')
  # The fetch fails three times with a message waiting; then the message
  # comes and the confirmations fail three times.
  fetches=$(count_requests GetSimple) confirmations=$(count_requests ConfirmCheck)
  for reply in "${faults[@]}"; do script_fault GetSimple "$reply"; script_fault ConfirmCheck "$reply"; done
  control POST messages "$(message 301 101 "$(jq -cn --argjson d "$(folder_destination 11 Shelf "$SHELF")" \
    '{JobId: 51, Destinations: [$d]}')")" >/dev/null
  await_success 301 60
  [ "$(count_requests GetSimple)" -ge $((fetches + 4)) ] || fail "the message came before the faults: $(requests_to GetSimple)"
  wait_for '[ "$(count_requests ConfirmCheck)" -ge '$((confirmations + 4))' ]' 30 || fail "the confirmations stopped"
  [ "$(grep -c 'the polling parameters were not confirmed' "${APP}korvex.log")" -ge 3 ] ||
    fail "the failed confirmations were not logged: $(tail -30 "${APP}korvex.log")"
  [ "$(grep -c 'messages does not have an appropriate data to handle' "${APP}korvex.log")" -ge 3 ] ||
    fail "the failed fetches were not logged: $(tail -30 "${APP}korvex.log")"
  # The quick check fails (an error page): the polling parameters go, the
  # next poll comes after the default interval, and the message waiting
  # meanwhile is handled.
  checks=$(count_requests Check2)
  script_fault Check2 '{"notJson": true, "status": 500}'
  control POST messages "$(message 302 101 "$(jq -cn --argjson d "$(folder_destination 12 Again "$SHELF")" \
    '{JobId: 52, Destinations: [$d]}')")" >/dev/null
  wait_for '[ "$(count_requests Check2)" -gt '"$checks"' ]' 30 || fail "no quick check after the faults were set"
  wait_for 'grep -q "a request is not success" "${APP}korvex.log"' 10 || fail "the failed quick check was not logged"
  await_success 302 90
  for id in 301 302; do
    [ "$(requests_to SendMessage | jq --argjson id $id '[.[].body | fromjson | select(.MessageId == $id)] | length')" = 1 ] ||
      fail "message $id was not answered exactly once"
  done
  [ "$(state_sql "SELECT COUNT(*) FROM Destination WHERE DestinationId IN (11, 12)")" = 2 ] ||
    fail "a destination was lost"
  only_service_left
  ;;

*) fail "unknown case $CASE" ;;
esac
note "passed"
