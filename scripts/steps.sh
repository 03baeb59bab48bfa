# shellcheck shell=bash
# Sourced by scripts/install, scripts/test and scripts/container-image: one
# line per step with its elapsed time; the step's own output (apt, cmake, the
# compiler, mmdebstrap, docker) goes to one log file, named with the last
# lines of it when a step fails.
#   steps_begin <log file> [<fd for the step lines, default 1>]
#   step <what> <command...>     runs the command; on failure ends the script
#                                with its status
#   step_shown <what> <command...>   the same, its output shown (the tests)

steps_begin() {
  steps_log=$1
  steps_fd=${2:-1}
  mkdir -p "$(dirname "$steps_log")"
  : >"$steps_log"
  steps_start=$SECONDS
}

# "<what> ... <n> s", printed in two parts so the step shows while it runs.
_step_head() { printf '%-22s' "$1 ..." >&"$steps_fd"; _step_at=$SECONDS; }
_step_tail() { printf ' %s (%d s)\n' "$1" "$((SECONDS - _step_at))" >&"$steps_fd"; }

step() {
  local what=$1 status=0
  shift
  _step_head "$what"
  printf '\n== %s: %s\n' "$what" "$*" >>"$steps_log"
  "$@" </dev/null >>"$steps_log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    _step_tail "FAILED, status $status"
    {
      echo "---- last lines of $steps_log:"
      tail -n 25 "$steps_log"
      echo "---- the whole output of the step is in $steps_log"
    } >&2
    exit "$status"
  fi
  _step_tail "done"
}

step_shown() {
  local what=$1 status=0
  shift
  printf '%s ...\n' "$what" >&"$steps_fd"
  _step_at=$SECONDS
  "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    printf '%s FAILED, status %d (%d s)\n' "$what" "$status" "$((SECONDS - _step_at))" >&"$steps_fd"
    exit "$status"
  fi
  printf '%s done (%d s)\n' "$what" "$((SECONDS - _step_at))" >&"$steps_fd"
}

steps_end() { printf 'all steps done in %d s (log: %s)\n' "$((SECONDS - steps_start))" "$steps_log" >&"$steps_fd"; }
