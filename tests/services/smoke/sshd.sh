#!/usr/bin/env bash
# OpenSSH: an SFTP round trip with the host key pinned, a wrong pin and a wrong
# password refused, the known-hosts file checked by ssh, and a TCP forward.
. "$(dirname "$0")/common.sh"
head -c 300000 /dev/urandom > "$WORK/blob.bin"
printf 'user = "%s:%s"\n' "$SSH_USER" "$(printf '%s' "$SSH_PASSWORD" | sed 's/[\\"]/\\&/g')" > "$WORK/curlrc"
SF=(-sS -K "$WORK/curlrc" --hostpubsha256 "$SSH_HOST_KEY_SHA256")
B=sftp://$SSH_HOST:$SSH_PORT
CLEANUP+=("rm -rf '$SSH_HOME/$TAG'")

curl "${SF[@]}" --ftp-create-dirs -T "$WORK/blob.bin" "$B/~/$TAG/blob.bin"
cmp "$WORK/blob.bin" "$SSH_HOME/$TAG/blob.bin" || fail "uploaded file differs on disk"
expect_eq "listing" "blob.bin" "$(curl "${SF[@]}" -l "$B/~/$TAG/" | grep -v '^\.')"
curl "${SF[@]}" "$B/~/$TAG/blob.bin" -o "$WORK/back.bin"
cmp "$WORK/blob.bin" "$WORK/back.bin" || fail "downloaded file differs"
curl "${SF[@]}" -Q "rm $SSH_HOME/$TAG/blob.bin" -Q "rmdir $SSH_HOME/$TAG" "$B/~/" -o /dev/null
[ ! -e "$SSH_HOME/$TAG" ] || fail "sftp rm/rmdir left $SSH_HOME/$TAG"
echo "ok: sftp upload, list, download, remove"

expect_rc "wrong host key pin refused" 60 \
  curl -sS -K "$WORK/curlrc" --hostpubsha256 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" "$B/~/"
printf 'user = "%s:wrong"\n' "$SSH_USER" > "$WORK/badrc"
expect_rc "wrong password refused" 67 curl -sS -K "$WORK/badrc" --hostpubsha256 "$SSH_HOST_KEY_SHA256" "$B/~/"

export SSHPASS=$SSH_PASSWORD
O=(-p "$SSH_PORT" -o UserKnownHostsFile="$SSH_KNOWN_HOSTS" -o StrictHostKeyChecking=yes
   -o PubkeyAuthentication=no -o BatchMode=no -o ConnectTimeout=10)
expect_eq "command over ssh" "$SSH_USER" "$(sshpass -e ssh "${O[@]}" "$SSH_USER@$SSH_HOST" id -un </dev/null)"
: > "$WORK/empty_known_hosts"
expect_rc "unknown host key refused" 255 sshpass -e ssh -p "$SSH_PORT" -o UserKnownHostsFile="$WORK/empty_known_hosts" \
  -o StrictHostKeyChecking=yes -o PubkeyAuthentication=no "$SSH_USER@$SSH_HOST" true </dev/null

# A local forward to sshd's own port: its banner must come back through it.
fwd=$(free_port)
setsid sshpass -e ssh "${O[@]}" -N -o ExitOnForwardFailure=yes -L "127.0.0.1:$fwd:127.0.0.1:$SSH_PORT" \
  "$SSH_USER@$SSH_HOST" </dev/null >"$WORK/fwd.log" 2>&1 &
fwd_pid=$!
CLEANUP+=("stop_tree $fwd_pid $(start_time $fwd_pid)")
banner=
for _ in $(seq 100); do
  banner=$( (exec 3<>"/dev/tcp/127.0.0.1/$fwd" && timeout 5 head -c 8 <&3) 2>/dev/null || true)
  [ -n "$banner" ] && break
  alive "$fwd_pid" || { cat "$WORK/fwd.log" >&2; fail "ssh -L exited"; }
  sleep 0.1
done
expect_eq "tcp forwarding" "SSH-2.0-" "$banner"
