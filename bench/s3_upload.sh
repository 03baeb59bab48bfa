#!/usr/bin/env bash
# Upload of a 2 GB file to the loopback S3 emulator of tests/services by
# AmazonDestination (through bench/s3_upload_probe), by `rclone copyto` and by
# `aws s3 cp`, timed with hyperfine; the agent's peak memory from
# /usr/bin/time -v. Run by hand; never part of CI. Target: throughput at least
# that of the better reference, peak RSS at most 32 MB.
#
#   bench/s3_upload.sh [build dir] [runs]     (defaults: build, 3)
#
# Needs hyperfine, Debian's rclone and awscli (/usr/bin/aws), GNU time, a built
# tree (cmake --build <build> --target s3_upload_probe) and about 8 GB free
# under /tmp. Both references get static credentials, the region and the
# endpoint, path style, and nothing that makes them look for credentials off
# the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
probe=$build/bench/s3_upload_probe
[ -x "$probe" ] || { echo "build $probe first (cmake --build $build --target s3_upload_probe)" >&2; exit 1; }
for tool in hyperfine rclone /usr/bin/aws /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d /tmp/korvex-bench-XXXXXX)
export KORVEX_SERVICES_ENV=$work/env
trap 'tests/services/service stop s3 >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
tests/services/service start s3
. "$KORVEX_SERVICES_ENV"
bucket=kx-bench

head -c $((2 * 1024 * 1024 * 1024)) /dev/urandom > "$work/big.bin"

# The agent: its own settings file and application root.
mkdir -p "$work/agent/app"
: > "$work/agent/app/korvex.log"
printf 'SECRET_KEY=Bench-Key_012345\nS3Endpoint=%s\nS3Region=%s\n' "$S3_ENDPOINT" "$S3_REGION" > "$work/korvex.conf"
export KORVEX_CONF=$work/korvex.conf KORVEX_ROOT=$work/agent/
printf '%s\n%s\n' "$S3_ACCESS_KEY" "$S3_SECRET_KEY" > "$work/keys"

# aws: static keys, region, path style, no instance metadata, no shared files.
export AWS_ACCESS_KEY_ID=$S3_ACCESS_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET_KEY AWS_DEFAULT_REGION=$S3_REGION
export AWS_EC2_METADATA_DISABLED=true AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_CONFIG_FILE=$work/aws.conf
printf '[default]\ns3 =\n    addressing_style = path\n' > "$AWS_CONFIG_FILE"
aws=(/usr/bin/aws --endpoint-url "$S3_ENDPOINT")

# rclone: the same, env_auth off. rclone 1.60 refuses to start when
# AWS_CA_BUNDLE names a file ("unsupported transport"); the endpoint is plain
# http, so no CA is needed by anyone.
unset AWS_CA_BUNDLE
cat > "$work/rclone.conf" <<CONF
[emu]
type = s3
provider = Other
env_auth = false
access_key_id = $S3_ACCESS_KEY
secret_access_key = $S3_SECRET_KEY
region = $S3_REGION
endpoint = $S3_ENDPOINT
force_path_style = true
CONF

"${aws[@]}" s3 mb "s3://$bucket" >/dev/null
ls -l "$work/big.bin"

# Each run starts with no stored copy: rclone would skip an unchanged file.
hyperfine --warmup 1 --runs "$runs" --export-markdown "$work/results.md" \
  --prepare "${aws[*]} s3 rm --quiet --recursive s3://$bucket" \
  -n agent "$probe $work/ big.bin $bucket agent < $work/keys" \
  -n rclone "rclone --config $work/rclone.conf copyto $work/big.bin emu:$bucket/rclone/big.bin" \
  -n aws "${aws[*]} s3 cp --only-show-errors $work/big.bin s3://$bucket/aws/big.bin"
cat "$work/results.md"

/usr/bin/time -v "$probe" "$work/" big.bin "$bucket" agent < "$work/keys" 2> "$work/time.txt"
grep -E "Maximum resident set size|Elapsed" "$work/time.txt"
