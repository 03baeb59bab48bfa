# Helpers shared by the loopback test servers and their smoke tests (sourced).

NPM_PREFIX=${KORVEX_NPM_PREFIX:-/opt/korvex-test-npm}

die() { echo "services: $*" >&2; exit 1; }

# One KEY='value' line that bash's `source` and tests/support/services.cpp both
# read back verbatim: the value in single quotes, each ' written as '\''.
fact_line() {
  [[ $1 =~ ^[A-Z][A-Z0-9_]*$ ]] || die "bad fact name: $1"
  local v=${2//\'/\'\\\'\'}
  printf "%s='%s'\n" "$1" "$v"
}

# Random lowercase hex, for names and passwords that must differ per run.
rand_hex() { od -An -N"${1:-4}" -tx1 /dev/urandom | tr -d ' \n'; }

# A TCP port nobody listens on, below the kernel's ephemeral range so that
# outgoing connections do not take it meanwhile.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$(( (RANDOM * 32768 + RANDOM) % 12000 + 20000 ))
    ss -Htuln "sport = :$p" | grep -q . || { echo "$p"; return 0; }
  done
  return 1
}

# Start time of a process (clock ticks since boot): with the pid it names the
# process uniquely, so a recycled pid is never signalled.
start_time() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  set -- $s
  echo "${20}"
}

# Zombies count as dead: PID 1 here reaps late.
alive() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  [ "${s%% *}" != Z ]
}

# True while pid $1 is still the process that had start time $2.
same_process() { alive "$1" && [ "$(start_time "$1")" = "$2" ]; }

children() { ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' ' || true; }

descendants() {
  local c
  for c in $(children "$1"); do echo "$c"; descendants "$c"; done
}

# Stops one process and everything it forked: TERM, up to 10 s, then KILL.
stop_tree() {
  local pid=$1 start=$2 p list=() starts=()
  same_process "$pid" "$start" || return 0
  for p in "$pid" $(descendants "$pid"); do
    list+=("$p"); starts+=("$(start_time "$p" || echo gone)")
  done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do same_process "$pid" "$start" || break; sleep 0.1; done
  local i
  for i in "${!list[@]}"; do
    same_process "${list[$i]}" "${starts[$i]}" && kill -TERM "${list[$i]}" 2>/dev/null || true
  done
  for _ in $(seq 30); do
    local left=0
    for i in "${!list[@]}"; do same_process "${list[$i]}" "${starts[$i]}" && left=1; done
    [ "$left" -eq 0 ] && return 0
    sleep 0.1
  done
  for i in "${!list[@]}"; do
    same_process "${list[$i]}" "${starts[$i]}" && kill -KILL "${list[$i]}" 2>/dev/null || true
  done
  wait "$pid" 2>/dev/null || true
}

# Waits up to $3 seconds until pid $1 listens on 127.0.0.1:$2. Fails when the
# process dies or another process holds the port (a lost race for it).
await_listen() {
  local pid=$1 port=$2 secs=${3:-30} line
  for _ in $(seq $(( secs * 10 ))); do
    alive "$pid" || { echo "process $pid exited before listening on $port" >&2; return 1; }
    line=$(ss -Htlnp "sport = :$port" || true)
    if [ -n "$line" ]; then
      grep -q "pid=$pid," <<<"$line" && return 0
      echo "port $port is taken by another process: $line" >&2; return 1
    fi
    sleep 0.1
  done
  echo "process $pid did not listen on $port within ${secs}s" >&2; return 1
}

# Fails when process $1 or its descendants listen anywhere but 127.0.0.1.
only_loopback() {
  local p bad
  for p in "$1" $(descendants "$1"); do
    bad=$(ss -Htulnp | grep "pid=$p," | awk '$5 !~ /^127\.0\.0\.1:/ {print $5}' || true)
    [ -z "$bad" ] || { echo "process $p listens on $bad" >&2; return 1; }
  done
}
