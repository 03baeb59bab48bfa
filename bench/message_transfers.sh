#!/usr/bin/env bash
# The two largest transfers of the message handlers, each run by the agent's
# own handler through bench/message_probe and timed with hyperfine; the
# handler's peak resident size from /usr/bin/time -v. Run by hand; never part
# of CI.
#   - UPLOAD_LOGS of a 500 MB application log to the Korvex Cloud stand-in
#     (fake_cloud as its program; it only checks that a body this large is
#     JSON). Reference: curl streaming a body of the same form and size (the
#     transfer alone; the agent also writes its body from the log's lines).
#   - DOWNLOAD_BACKUP of a 1 GB archive from the loopback S3 emulator of
#     tests/services. References: `aws s3 cp` and `rclone copyto`, with
#     static credentials, the region and the endpoint, path style,
#     AWS_EC2_METADATA_DISABLED=true, no shared credential files and rclone
#     env_auth = false: neither looks for credentials off the machine.
#
#   bench/message_transfers.sh [build dir] [runs]     (defaults: build, 3)
#
# Needs hyperfine, GNU time, Debian's rclone and awscli (scripts/install-deps
# bench), a built tree (cmake --build <build> --target message_probe
# fake_cloud) and about 4 GB free under /tmp. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
probe=$(realpath "$build/bench/message_probe")
cloud_program=$build/tests/support/fake_cloud
for program in "$probe" "$cloud_program"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build --target message_probe fake_cloud)" >&2; exit 1; }
done
for tool in hyperfine rclone /usr/bin/aws /usr/bin/time jq curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps bench)" >&2; exit 1; }
done
load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }
peak() {  # peak LABEL COMMAND...: the command's peak resident size, from /usr/bin/time -v
  local label=$1
  shift
  /usr/bin/time -v "$@" 2>"$work/time.txt" >/dev/null
  echo "peak RSS of $label: $(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt") kB"
}

work=$(mktemp -d /tmp/korvex-bench-XXXXXX)
export KORVEX_SERVICES_ENV=$work/env
cloud_pid=""
trap '[ -z "$cloud_pid" ] || kill "$cloud_pid"; tests/services/service stop s3 >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
tests/services/service start s3
. "$KORVEX_SERVICES_ENV"

"$cloud_program" --port-file "$work/cloud.port" >"$work/cloud.out" 2>&1 </dev/null &
cloud_pid=$!
for _ in $(seq 100); do [ -s "$work/cloud.port" ] && break; sleep 0.1; done
[ -s "$work/cloud.port" ] || { echo "the stand-in did not start: $(cat "$work/cloud.out")" >&2; exit 1; }
cloud=http://127.0.0.1:$(cat "$work/cloud.port")/
# Bodies past 4 kB are checked for JSON, not kept.
curl -sS --fail -X POST -H 'Content-Type: application/json' -d '{"bytes": 4096}' "${cloud}_control/body-limit" >/dev/null

# The agent's installation: its settings file and application root.
export KORVEX_ROOT=$work/agent/ KORVEX_CONF=$work/korvex.conf
(umask 077; printf 'SECRET_KEY=Bench-Key_012345\nWebApiPath=%s\nS3Endpoint=%s\nS3Region=%s\n' \
  "$cloud" "$S3_ENDPOINT" "$S3_REGION" >"$KORVEX_CONF")
mkdir -p "${KORVEX_ROOT}app"
(umask 077; : >"${KORVEX_ROOT}app/korvex.log")
"$probe" prepare "$work/downloads/"

# ---- UPLOAD_LOGS of 500 MB of log lines.
log=${KORVEX_ROOT}app/korvex.log
head -c $((500 * 1024 * 1024)) \
  < <(yes 'INFO - 2026-12-18 06:00:00,000 - server_message.cpp - 120 - try to handle a message of the batch') >>"$log"
# The reference's body: the same form, each line a JSON string ending in "\n".
{
  printf '{"SessionId":"bench","FileName":"korvex.log","FileStream":['
  jq -R -c '. + "\n"' "$log" | paste -s -d, -
  printf ']}'
} >"$work/body.json"
ls -l "$log" "$work/body.json"
load
hyperfine --warmup 1 --runs "$runs" --export-markdown "$work/upload.md" \
  -n agent "$probe upload-logs" \
  -n curl "curl -sS --fail -o /dev/null -X POST -H 'Content-Type: application/json' -H 'Expect:' \
    -T $work/body.json '${cloud}Client/Service/Logging.svc/rest/UploadLogChunk?agentKey=bench-agent'"
cat "$work/upload.md"
peak "the agent's UPLOAD_LOGS" "$probe" upload-logs
# Every run's answer was a success and every agent's body held the whole log.
requests=$(curl -sS --fail "${cloud}_control/requests")
jq -e '[.[] | select(.path | endswith("/SendMessage")) | .body | fromjson | .Data | fromjson | .IsSuccess] |
  length > 0 and all' <<<"$requests" >/dev/null || { echo "an UPLOAD_LOGS failed" >&2; exit 1; }
jq -e '[.[] | select(.path | endswith("/UploadLogChunk")) | .bodySize] |
  all(. > 500 * 1024 * 1024)' <<<"$requests" >/dev/null || { echo "an upload was short" >&2; exit 1; }
rm -f "$work/body.json"

# ---- DOWNLOAD_BACKUP of a 1 GB archive from S3.
export AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY AWS_DEFAULT_REGION=$S3_REGION
export AWS_EC2_METADATA_DISABLED=true AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_CONFIG_FILE=$work/aws.conf
printf '[default]\ns3 =\n    addressing_style = path\n' >"$AWS_CONFIG_FILE"
# rclone 1.60 refuses to start while AWS_CA_BUNDLE names a file; the endpoint is plain http.
unset AWS_CA_BUNDLE
(umask 077; printf '[emu]\ntype = s3\nprovider = Other\nenv_auth = false\naccess_key_id = %s
secret_access_key = %s\nregion = %s\nendpoint = %s\nforce_path_style = true\n' \
  "$S3_ACCESS_KEY" "$S3_SECRET_KEY" "$S3_REGION" "$S3_ENDPOINT" >"$work/rclone.conf")
aws=(/usr/bin/aws --endpoint-url "$S3_ENDPOINT")

head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/bench.zip"
"${aws[@]}" s3 cp --only-show-errors "$work/bench.zip" "s3://$S3_BUCKET/bench/bench.zip"
printf '%s\n%s\n' "$S3_ACCESS_KEY" "$S3_SECRET_KEY" |
  "$probe" object "$S3_BUCKET" bench bench.zip "$(stat -c %s "$work/bench.zip")"
load
hyperfine --warmup 1 --runs "$runs" --export-markdown "$work/download.md" \
  --prepare "rm -f $work/downloads/bench.zip $work/aws.zip $work/rclone.zip" \
  -n agent "$probe download" \
  -n aws "${aws[*]} s3 cp --only-show-errors s3://$S3_BUCKET/bench/bench.zip $work/aws.zip" \
  -n rclone "rclone --config $work/rclone.conf copyto emu:$S3_BUCKET/bench/bench.zip $work/rclone.zip"
cat "$work/download.md"
# (hyperfine's last preparation removed the agent's copy: this run makes it again.)
peak "the agent's DOWNLOAD_BACKUP" "$probe" download
cmp "$work/bench.zip" "$work/downloads/bench.zip"
rm -f "$work/aws.zip" "$work/rclone.zip"
peak "aws s3 cp" "${aws[@]}" s3 cp --only-show-errors "s3://$S3_BUCKET/bench/bench.zip" "$work/aws.zip"
peak "rclone copyto" rclone --config "$work/rclone.conf" copyto "emu:$S3_BUCKET/bench/bench.zip" "$work/rclone.zip"
load
