# Helpers of the acceptance runs (sourced): the Korvex Cloud stand-in as its
# program, driven over its /_control/ interface, and an agent installation of
# its own (KORVEX_ROOT, KORVEX_CONF) under one temporary folder.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# free_port, alive, start_time, stop_tree, rand_hex
. "$here/../services/lib.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "--- $*"; }

# Waits up to $2 seconds (default 60) until the shell condition $1 holds; the
# limit is on the clock, however long each look at the condition takes.
wait_for() {
  local condition=$1 until=$((SECONDS + ${2:-60}))
  until eval "$condition"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

# The run's folder; everything below it goes at the end.
new_run_folder() {
  RUN=$(mktemp -d /tmp/korvex-acceptance-XXXXXX)
  chmod 755 "$RUN"
  PIDS=()
  trap 'stop_started' EXIT
}

# Stops every process this run started, by recorded pid and start time.
stop_started() {
  local entry
  for entry in "${PIDS[@]}"; do stop_tree "${entry%:*}" "${entry#*:}"; done
  [ -n "${KEEP_RUN:-}" ] || rm -rf "$RUN"
}

# Records a started process for stop_started.
started() { PIDS+=("$1:$(start_time "$1")"); }

# fake_cloud program: starts it on a free port, or on port $2 (a restart
# where the agent expects it); sets CLOUD (its root), CLOUD_PID and
# CLOUD_PROGRAM.
start_cloud() {
  CLOUD_PROGRAM=$1
  local port=()
  [ -z "${2:-}" ] || port=(--port "$2")
  rm -f "$RUN/cloud.port"
  setsid "$CLOUD_PROGRAM" "${port[@]}" --port-file "$RUN/cloud.port" >>"$RUN/cloud.out" 2>&1 </dev/null &
  CLOUD_PID=$!
  started "$CLOUD_PID"
  wait_for '[ -s "$RUN/cloud.port" ]' 10 || fail "the cloud stand-in did not start: $(cat "$RUN/cloud.out")"
  CLOUD=http://127.0.0.1:$(cat "$RUN/cloud.port")/
}

# Stops the stand-in; it forgets everything but its port.
stop_cloud() { stop_tree "$CLOUD_PID" "$(start_time "$CLOUD_PID")"; }

# The stand-in again on the port the agent knows, with the agent's polling
# parameters (the rest of its memory is gone, as after a restart of the
# service).
restart_cloud() {
  local root=${CLOUD%/}
  start_cloud "$CLOUD_PROGRAM" "${root##*:}"
  control POST request-parameters '{"CheckInterval": 1000, "CheckDuration": 3600000}' >/dev/null
}

# control METHOD PATH [JSON BODY]: the stand-in's control interface. The body
# goes on standard input: it may carry the run's secrets.
control() {
  if [ $# -ge 3 ]; then
    printf '%s' "$3" | curl -sS --fail -X "$1" -H 'Content-Type: application/json' --data-binary @- "${CLOUD}_control/$2"
  else
    curl -sS --fail -X "$1" "${CLOUD}_control/$2"
  fi
}

# The recorded requests to one endpoint, as a JSON list.
requests_to() { control GET requests | jq -c --arg e "$1" '[.[] | select(.path | endswith("/" + $e))]'; }
count_requests() { requests_to "$1" | jq length; }

# The Data of the SendMessage answer to message $1, empty when none yet.
answer_of() {
  requests_to SendMessage | jq -r --argjson id "$1" \
    '[.[] | .body | fromjson? | select(.MessageId == $id) | .Data] | last // empty'
}

# An installation of the agent under $RUN/agent with the settings given as
# lines after the cloud's root; its program is $KORVEX (the test build).
new_installation() {
  KORVEX_ROOT=$RUN/agent/ KORVEX_CONF=$RUN/korvex.conf
  mkdir -p "$KORVEX_ROOT"
  (umask 077; {
    printf 'SECRET_KEY=%s\n' "$1"
    printf 'WebApiPath=%s\nReleaseIndexUrl=%s\n' "$CLOUD" "$CLOUD"
    shift
    printf '%s\n' "$@"
  } >"$KORVEX_CONF")
  APP=${KORVEX_ROOT}app/
}

# The agent's program in this installation (only its processes carry the
# installation in their environment).
agent() { KORVEX_ROOT=$KORVEX_ROOT KORVEX_CONF=$KORVEX_CONF "$KORVEX" "$@"; }

# korvex ARGS... with standard input from $KORVEX_INPUT; output appended to
# the run's console capture.
korvex() {
  printf '%s' "${KORVEX_INPUT:-}" | agent "$@" >>"$RUN/console.out" 2>&1
}

# Starts the service (`korvex --init`) in a session of its own; sets SERVICE.
# With SERVICE_SETUP set, the service runs in a mount namespace of its own,
# that shell text run there first (its mounts are the service's alone).
start_service() {
  local namespace=()
  [ -z "${SERVICE_SETUP:-}" ] || namespace=(unshare -m --propagation private)
  setsid "${namespace[@]}" bash -c 'eval "$4" || exit 1; KORVEX_ROOT=$1 KORVEX_CONF=$2 exec "$3" --init' service \
    "$KORVEX_ROOT" "$KORVEX_CONF" "$KORVEX" "${SERVICE_SETUP:-}" >>"$RUN/service.out" 2>&1 </dev/null &
  SERVICE=$!
  started "$SERVICE"
}

# Stops the service and its workers, with every job they run.
stop_service() { stop_tree "$SERVICE" "$(start_time "$SERVICE")"; }

# The local state file as the sqlite3 client reads it.
# It waits while the agent writes.
state_sql() { sqlite3 -batch -noheader -cmd '.timeout 10000' "${APP}korvex.db" "$1"; }

# The first start of the service makes the state file (the console needs its
# tables), then it stops.
make_state_file() {
  start_service
  wait_for '[ -n "$(state_sql "SELECT name FROM sqlite_master WHERE name = '"'Agent'"'" 2>/dev/null)" ]' 20 ||
    fail "the service made no state file: $(cat "$RUN/service.out")"
  stop_service
}

# Registers the agent through the console, the account key $1 on standard
# input; sets AGENT_KEY.
register_agent() {
  KORVEX_INPUT="$1"$'\n' korvex -r -k - -n accept-pc || fail "registration: $(cat "$RUN/console.out")"
  AGENT_KEY=$(control GET agents | jq -r '.[0].AgentKey')
  [ -n "$AGENT_KEY" ] && [ "$AGENT_KEY" != null ] || fail "no agent registered"
}

# A connection through the console, its password through the prompt: server
# type, user, port, password; prints its credentials id.
add_connection() {
  KORVEX_INPUT="$4"$'\n' korvex -ac -st "$1" -u "$2" -h 127.0.0.1 -p "$3" ||
    fail "$1 connection: $(cat "$RUN/console.out")"
  local id
  id=$(state_sql "SELECT ConnCredentialId FROM Connection WHERE ServerType = '$1' AND Port = $3")
  [ -n "$id" ] || fail "the $1 connection is not stored"
  echo "$id"
}

# The service polling every second (the stand-in's polling parameters).
start_polling() {
  control POST request-parameters '{"CheckInterval": 1000, "CheckDuration": 3600000}' >/dev/null
  start_service
}

# Waits for the answer to message $1 and checks it reports success.
await_success() {
  wait_for '[ -n "$(answer_of '"$1"')" ]' "${2:-20}" || fail "message $1 unanswered"
  [ "$(answer_of "$1" | jq .IsSuccess)" = true ] || fail "message $1: $(answer_of "$1")"
}

# A message for the stand-in's queue: id, type, data (JSON, on standard input
# when "-").
message() {
  if [ "$3" = - ]; then
    jq -c --argjson id "$1" --argjson type "$2" '{MessageId: $id, MessageType: $type, Data: .}'
  else
    jq -cn --argjson id "$1" --argjson type "$2" --argjson data "$3" '{MessageId: $id, MessageType: $type, Data: $data}'
  fi
}

# An XML attribute value with its special characters escaped.
xml_value() {
  local v=${1//&/&amp;}
  v=${v//</&lt;}; v=${v//>/&gt;}; v=${v//\"/&quot;}; v=${v//\'/&apos;}
  printf '%s' "$v"
}

# A folder destination: id, name, path (a JSON object).
folder_destination() {
  jq -cn --argjson id "$1" --arg name "$2" --arg path "$3" '{DestinationId: $id, DestinationName: $name,
    DestinationType: 1, DestinationSettings: ("<FolderSettings Path=\"" + $path + "\"/>"), AccessInfo: "<AccessInfo/>"}'
}

# An S3 destination of the bucket $3 (the endpoint is the installation's);
# the keys come from S3_ACCESS_XML and S3_SECRET_XML in the environment,
# never an argument list.
s3_destination() {
  jq -cn --argjson id "$1" --arg name "$2" --arg bucket "$3" '$ENV.S3_ACCESS_XML as $access |
    $ENV.S3_SECRET_XML as $secret | {DestinationId: $id, DestinationName: $name, DestinationType: 3,
    DestinationSettings: ("<S UseSsl=\"false\" BucketName=\"" + $bucket + "\"/>"),
    AccessInfo: ("<A AccessKey=\"" + $access + "\" SecretKey=\"" + $secret + "\"/>")}'
}

# A job's link to a destination: destination id, path, order, and optionally
# the retention in days.
destination_link() {
  jq -cn --argjson id "$1" --arg path "$2" --argjson ord "$3" --arg days "${4:-}" '{DestinationId: $id,
    Configuration: ("<DestinationConfiguration Path=\"" + $path + "\">"
      + (if $days == "" then "" else "<KeepInfo KeepMonths=\"0\" KeepDays=\"" + $days + "\"/>" end)
      + "</DestinationConfiguration>"), Ord: $ord}'
}

# A schedule of full backups every $2 minutes from $1 (a time for `date -d`),
# every day of the week.
schedule_xml() {
  local day out
  out="<Schedule StartAt=\"$(date -u -d "$1" '+%m/%d/%Y %H:%M:%S')\"><BusinessDays>"
  for day in Monday Tuesday Wednesday Thursday Friday Saturday Sunday; do
    out+="<BusinessDay DayOfWeek=\"$day\"/>"
  done
  printf '%s' "$out</BusinessDays><FullBackup Enabled=\"true\" Interval=\"$2\"/></Schedule>"
}

# A backup job's description: database $1, then optional inner elements $2
# (scripts, compression). An "@ARCHIVE@" in it is replaced by ARCHIVE_XML,
# from the environment, when the job is saved.
backup_job_info() {
  printf '%s' "<Job JobType=\"Backup\" OutputFileNameFormat=\"Date\"><DatabaseBackupInfo><Databases>"
  printf '%s' "<Database>$1</Database></Databases></DatabaseBackupInfo>${2:-}</Job>"
}

# One shell command run before each database's dump (XML text: "&", "<" and
# ">" escaped by the caller).
# A before-backup command that records its shell's pid in $RUN/held and then
# blocks reading the pipe $RUN/release until release_hold writes to it: the
# job stops there until the test lets it go on (or cancels it). XML-escaped.
hold_command() {
  [ -p "$RUN/release" ] || mkfifo -m 600 "$RUN/release"
  printf '%s' "echo \$\$ &gt; $RUN/held; read -r go &lt; $RUN/release"
}

# Lets the held command go on. Opening the pipe waits for its reader, which a
# held command is; the limit only bounds a test that lost its job.
release_hold() {
  timeout 30 sh -c 'echo go >"$1"' _ "$RUN/release" || fail "no held command took the release"
}

# Waits until job $1's run is held in its command; sets BACKUP (the
# backup's local id), REMOTE (its remote id) and JOB_PID.
await_held() {
  wait_for '[ -s "$RUN/held" ] && [ -n "$(state_sql "SELECT RemoteId FROM Backup WHERE JobId = '"$1"'")" ]' 60 ||
    fail "job $1 did not reach its command: $(tail -20 "${APP}korvex.log")"
  read -r BACKUP REMOTE JOB_PID < <(state_sql "SELECT Id, RemoteId, Pid FROM Backup WHERE JobId = $1" | tr '|' ' ')
}

command_before() {
  printf '%s' "<JobScripts><ScriptsBefore><E><K ScriptType=\"Shell\"><T><S>$1</S></T></K></E></ScriptsBefore></JobScripts>"
}

# Queues SAVE_JOB message $1 of job $2 named $3 with credentials $4: job
# description $5, schedule $6 (empty: none), destinations $7 and links $8
# (JSON lists).
queue_save_job() {
  control POST messages "$(jq -cn --argjson job "$2" --arg name "$3" --argjson cred "$4" --arg info "$5" \
    --arg schedule "$6" --argjson destinations "$7" --argjson links "$8" \
    '{JobId: $job, JobName: $name, JobInfo: ($info | sub("@ARCHIVE@"; $ENV.ARCHIVE_XML // "")), JobVersion: 1,
      IsScheduled: ($schedule != ""), ScheduleInfo: (if $schedule == "" then null else $schedule end),
      JobCredentialsId: $cred, JobTriggers: [], Destinations: $destinations, JobDestinations: $links}' |
    message "$1" 1 -)" >/dev/null
}

# Queues RUN_JOB message $1 of job $2.
queue_run_job() { control POST messages "$(message "$1" 3 "{\"JobId\": $2}")" >/dev/null; }

# The EndJob reports of the backup whose remote id is $1, as a JSON list.
end_reports_of() { requests_to EndJob | jq -c --argjson id "$1" '[.[].body | fromjson | select(.BackupId == $id)]'; }

# True while a process of group $1 is left (zombies count as gone).
group_alive() {
  local p
  for p in $(pgrep -g "$1" 2>/dev/null); do alive "$p" && return 0; done
  return 1
}
