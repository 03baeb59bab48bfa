# Start of every smoke test: strict mode, the facts, a scratch folder, checks.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
[ -f "${KORVEX_SERVICES_ENV:-}" ] || die "no facts file at '${KORVEX_SERVICES_ENV:-}'"
. "$KORVEX_SERVICES_ENV"
WORK=$(mktemp -d)
CLEANUP=()
trap 'for c in "${CLEANUP[@]}"; do eval "$c" || true; done; rm -rf "$WORK"' EXIT
TAG=smoke$(rand_hex 4)

fail() { echo "FAIL: $*" >&2; exit 1; }
# expect_eq <what> <expected> <actual>
expect_eq() { [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"; echo "ok: $1"; }
# expect_rc <what> <expected exit code> <command...>
expect_rc() {
  local what=$1 want=$2 rc=0; shift 2
  "$@" >"$WORK/out" 2>&1 || rc=$?
  [ "$rc" = "$want" ] || { cat "$WORK/out" >&2; fail "$what: exit $rc, expected $want"; }
  echo "ok: $what (exit $rc)"
}
