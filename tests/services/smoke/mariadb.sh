#!/usr/bin/env bash
# MariaDB: TCP login with the awkward password from MYSQL_PWD, a dump, the
# binary log read remotely, and a wrong password refused.
. "$(dirname "$0")/common.sh"
export MYSQL_PWD=$MARIADB_PASSWORD
C=(--no-defaults --protocol=TCP -h "$MARIADB_HOST" -P "$MARIADB_PORT" -u "$MARIADB_USER")
CLEANUP+=("mariadb ${C[*]} -e 'DROP DATABASE IF EXISTS $TAG'")

expect_eq "user, bind address, binary log" "$MARIADB_USER@127.0.0.1 127.0.0.1 1" \
  "$(mariadb "${C[@]}" -N -B -e 'SELECT CURRENT_USER(), @@bind_address, @@log_bin' | tr '\t' ' ')"
mariadb "${C[@]}" -e "CREATE DATABASE $TAG; CREATE TABLE $TAG.t (id INT PRIMARY KEY, v VARCHAR(20));
  INSERT INTO $TAG.t VALUES (1,'one'),(2,'two');"
mysqldump "${C[@]}" --single-transaction --routines --events --triggers --databases "$TAG" > "$WORK/dump.sql"
expect_eq "dump holds the rows" "1 1" \
  "$(grep -c '^INSERT INTO `t`' "$WORK/dump.sql") $(grep -c "^(2,'two');" "$WORK/dump.sql")"

binlog=$(mariadb "${C[@]}" -N -B -e 'SHOW MASTER STATUS' | cut -f1)
mysqlbinlog --no-defaults --read-from-remote-server -h "$MARIADB_HOST" -P "$MARIADB_PORT" \
  -u "$MARIADB_USER" "$binlog" > "$WORK/binlog.txt"
expect_eq "binary log has the insert" 1 "$(grep -c "INSERT INTO $TAG.t VALUES" "$WORK/binlog.txt")"
[ -f "$MARIADB_DATA_DIR/$binlog" ] || fail "binary log $binlog not in $MARIADB_DATA_DIR"

MYSQL_PWD="$MARIADB_PASSWORD-wrong" expect_rc "wrong password refused" 1 mariadb "${C[@]}" -e 'SELECT 1'
grep -q 'ERROR 1045' "$WORK/out" || fail "wrong password: no access-denied error"
mariadb "${C[@]}" -e "DROP DATABASE $TAG"
