#!/usr/bin/env bash
# vsftpd: round trips over plain FTP, explicit FTPS and implicit FTPS, each
# certificate checked against the test CA; TLS 1.3 on offer; foreign CA and
# wrong password refused.
. "$(dirname "$0")/common.sh"
head -c 300000 /dev/urandom > "$WORK/blob.bin"
printf 'user = "%s:%s"\n' "$FTP_USER" "$(printf '%s' "$FTP_PASSWORD" | sed 's/[\\"]/\\&/g')" > "$WORK/curlrc"
CLEANUP+=("rm -rf '$FTP_ROOT/$TAG'")
SYSTEM_CA=/etc/ssl/certs/ca-certificates.crt

for mode in plain explicit implicit; do
  case $mode in
    plain)    B=ftp://$FTP_HOST:$FTP_PORT;           O=() ;;
    # Clients stay at TLS 1.2: libcurl 7.88 truncates FTPS uploads over 1.3.
    explicit) B=ftp://$FTP_HOST:$FTP_PORT;           O=(--ssl-reqd --cacert "$FTP_CA_FILE" --tls-max 1.2) ;;
    implicit) B=ftps://$FTP_HOST:$FTP_IMPLICIT_PORT; O=(--cacert "$FTP_CA_FILE" --tls-max 1.2) ;;
  esac
  F=(-sS -K "$WORK/curlrc" "${O[@]}")
  curl "${F[@]}" --ftp-create-dirs -T "$WORK/blob.bin" "$B/$TAG/$mode.bin"
  cmp "$WORK/blob.bin" "$FTP_ROOT/$TAG/$mode.bin" || fail "$mode: uploaded file differs on disk"
  expect_eq "$mode: listing" "$mode.bin" "$(curl "${F[@]}" -l "$B/$TAG/" | grep "^$mode")"
  expect_eq "$mode: size" 300000 "$(curl "${F[@]}" -I "$B/$TAG/$mode.bin" | tr -d '\r' | sed -n 's/^Content-Length: //p')"
  curl "${F[@]}" "$B/$TAG/$mode.bin" -o "$WORK/back.bin"
  cmp "$WORK/blob.bin" "$WORK/back.bin" || fail "$mode: downloaded file differs"
  curl "${F[@]}" -Q "DELE $TAG/$mode.bin" "$B/" -o /dev/null
  [ ! -e "$FTP_ROOT/$TAG/$mode.bin" ] || fail "$mode: DELE left the file"
done
curl -sS -K "$WORK/curlrc" -Q "RMD $TAG" "ftp://$FTP_HOST:$FTP_PORT/" -o /dev/null

expect_rc "explicit: foreign CA refused" 60 curl -sS -K "$WORK/curlrc" --ssl-reqd --cacert "$SYSTEM_CA" "ftp://$FTP_HOST:$FTP_PORT/"
expect_rc "implicit: foreign CA refused" 60 curl -sS -K "$WORK/curlrc" --cacert "$SYSTEM_CA" "ftps://$FTP_HOST:$FTP_IMPLICIT_PORT/"
printf 'user = "%s:wrong"\n' "$FTP_USER" > "$WORK/badrc"
expect_rc "wrong password refused" 67 curl -sS -K "$WORK/badrc" "ftp://$FTP_HOST:$FTP_PORT/"

for m in "explicit -starttls ftp -connect $FTP_HOST:$FTP_PORT" "implicit -connect $FTP_HOST:$FTP_IMPLICIT_PORT"; do
  set -- $m; mode=$1; shift
  proto=$(openssl s_client "$@" -CAfile "$FTP_CA_FILE" -verify_return_error -verify_ip 127.0.0.1 -brief \
          </dev/null 2>&1 | sed -n 's/^Protocol version: //p')
  expect_eq "$mode: server offers TLS 1.3, certificate verified" TLSv1.3 "$proto"
done
