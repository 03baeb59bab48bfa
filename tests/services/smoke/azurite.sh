#!/usr/bin/env bash
# Azurite: a blob round trip with an account SAS made from the account key
# (container, put, list, get, delete), and a tampered signature refused.
. "$(dirname "$0")/common.sh"
head -c 300000 /dev/urandom > "$WORK/blob.bin"
SAS=$(AZ_ACCOUNT=$AZURITE_ACCOUNT AZ_KEY=$AZURITE_KEY node -e '
  const crypto = require("crypto");
  const key = Buffer.from(process.env.AZ_KEY, "base64");
  const sv = "2021-08-06", ss = "b", srt = "sco", sp = "rwdlac";
  const se = new Date(Date.now() + 3600e3).toISOString().replace(/\.\d+Z$/, "Z");
  const sts = [process.env.AZ_ACCOUNT, sp, ss, srt, "", se, "", "", sv, ""].join("\n") + "\n";
  const sig = crypto.createHmac("sha256", key).update(sts).digest("base64");
  console.log(Object.entries({ sv, ss, srt, sp, se, sig })
    .map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join("&"));')
C=$AZURITE_BLOB_ENDPOINT/$TAG
code() { curl -sS -o "$WORK/body" -w '%{http_code}' "$@"; }
CLEANUP+=("curl -sS -o /dev/null -X DELETE '$C?restype=container&$SAS'")

expect_eq "create container" 201 "$(code -X PUT "$C?restype=container&$SAS")"
expect_eq "put blob" 201 "$(code -X PUT -H 'x-ms-blob-type: BlockBlob' --data-binary @"$WORK/blob.bin" "$C/dir/db.sql?$SAS")"
expect_eq "list" "<Name>dir/db.sql</Name>" "$(curl -sS "$C?restype=container&comp=list&$SAS" | grep -o '<Name>[^<]*</Name>')"
curl -sS "$C/dir/db.sql?$SAS" -o "$WORK/back.bin"
cmp "$WORK/blob.bin" "$WORK/back.bin" || fail "downloaded blob differs"
# A well-formed signature of 32 zero bytes in place of the real one (editing
# one character missed when the signature began with an escaped "+" or "/").
bad=$(sed -E 's/sig=[^&]*/sig=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D/' <<<"$SAS")
[ "$bad" != "$SAS" ] || fail "the signature was not replaced"
expect_eq "tampered signature refused" 403 "$(code "$C/dir/db.sql?$bad")"
expect_eq "delete blob" 202 "$(code -X DELETE "$C/dir/db.sql?$SAS")"
expect_eq "deleted blob gone" 404 "$(code "$C/dir/db.sql?$SAS")"
expect_eq "delete container" 202 "$(code -X DELETE "$C?restype=container&$SAS")"
