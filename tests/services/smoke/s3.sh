#!/usr/bin/env bash
# S3 emulator: a SigV4-signed round trip (bucket, put, list, get, delete), and
# a wrong secret and an unknown access key refused.
. "$(dirname "$0")/common.sh"
head -c 300000 /dev/urandom > "$WORK/blob.bin"
sha() { sha256sum "$1" | cut -d' ' -f1; }
E=$(printf '' | sha256sum | cut -d' ' -f1)
# curl 7.88 signs x-amz-content-sha256 but does not add it, and does not
# canonicalise the query: send the header, write queries sorted and encoded.
printf 'user = "%s:%s"\n' "$S3_ACCESS_KEY" "$S3_SECRET_KEY" > "$WORK/curlrc"
A=(-sS -K "$WORK/curlrc" --aws-sigv4 "aws:amz:$S3_REGION:s3")
B=$S3_ENDPOINT/$TAG
code() { curl "$@" -o "$WORK/body" -w '%{http_code}'; }
CLEANUP+=("curl ${A[*]} -H 'x-amz-content-sha256: $E' -X DELETE '$B/one/x.bin' -o /dev/null; curl ${A[*]} -H 'x-amz-content-sha256: $E' -X DELETE '$B' -o /dev/null")

expect_eq "create bucket" 200 "$(code "${A[@]}" -H "x-amz-content-sha256: $E" -X PUT "$B")"
expect_eq "put object" 200 "$(code "${A[@]}" -H "x-amz-content-sha256: $(sha "$WORK/blob.bin")" -T "$WORK/blob.bin" "$B/one/x.bin")"
expect_eq "list v2" "<Key>one/x.bin</Key>" \
  "$(curl "${A[@]}" -H "x-amz-content-sha256: $E" "$B?list-type=2&prefix=one%2F" | grep -o '<Key>[^<]*</Key>')"
curl "${A[@]}" -H "x-amz-content-sha256: $E" "$B/one/x.bin" -o "$WORK/back.bin"
cmp "$WORK/blob.bin" "$WORK/back.bin" || fail "downloaded object differs"
printf 'user = "%s:%s-wrong"\n' "$S3_ACCESS_KEY" "$S3_SECRET_KEY" > "$WORK/badrc"
expect_eq "wrong secret refused" 403 \
  "$(code -sS -K "$WORK/badrc" --aws-sigv4 "aws:amz:$S3_REGION:s3" -H "x-amz-content-sha256: $E" "$B/one/x.bin")"
grep -q SignatureDoesNotMatch "$WORK/body" || fail "wrong secret: no SignatureDoesNotMatch"
printf 'user = "%s:%s"\n' "NOSUCHKEY" "$S3_SECRET_KEY" > "$WORK/badrc"
expect_eq "unknown access key refused" 403 \
  "$(code -sS -K "$WORK/badrc" --aws-sigv4 "aws:amz:$S3_REGION:s3" -H "x-amz-content-sha256: $E" "$B/one/x.bin")"
# Note: the emulator serves requests with no signature at all (anonymous).
expect_eq "delete object" 204 "$(code "${A[@]}" -H "x-amz-content-sha256: $E" -X DELETE "$B/one/x.bin")"
expect_eq "delete bucket" 204 "$(code "${A[@]}" -H "x-amz-content-sha256: $E" -X DELETE "$B")"
