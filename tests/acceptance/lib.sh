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

# fake_cloud program: starts it on a free port; sets CLOUD (its root).
start_cloud() {
  local program=$1
  rm -f "$RUN/cloud.port"
  setsid "$program" --port-file "$RUN/cloud.port" >"$RUN/cloud.out" 2>&1 </dev/null &
  CLOUD_PID=$!
  started "$CLOUD_PID"
  wait_for '[ -s "$RUN/cloud.port" ]' 10 || fail "the cloud stand-in did not start: $(cat "$RUN/cloud.out")"
  CLOUD=http://127.0.0.1:$(cat "$RUN/cloud.port")/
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
start_service() {
  setsid bash -c 'KORVEX_ROOT=$1 KORVEX_CONF=$2 exec "$3" --init' service "$KORVEX_ROOT" "$KORVEX_CONF" "$KORVEX" \
    >>"$RUN/service.out" 2>&1 </dev/null &
  SERVICE=$!
  started "$SERVICE"
}

# The local state file as the sqlite3 client reads it.
state_sql() { sqlite3 -batch -noheader "${APP}korvex.db" "$1"; }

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
