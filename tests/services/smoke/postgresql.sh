#!/usr/bin/env bash
# PostgreSQL: scram-sha-256 login over TCP with PGPASSWORD, createdb, a dump
# in custom format, and a wrong password refused.
. "$(dirname "$0")/common.sh"
export PGHOST=$POSTGRESQL_HOST PGPORT=$POSTGRESQL_PORT PGUSER=$POSTGRESQL_USER PGPASSWORD=$POSTGRESQL_PASSWORD
CLEANUP+=("dropdb --if-exists $TAG")

createdb "$TAG"
psql -X -q -d "$TAG" -v ON_ERROR_STOP=1 -c 'CREATE TABLE t(id int primary key, v text)' \
  -c "INSERT INTO t VALUES (1,'one'),(2,'two')"
expect_eq "rows" 2 "$(psql -X -d "$TAG" -t -A -c 'SELECT count(*) FROM t')"
pg_dump -d "$TAG" -Fc -f "$WORK/x.dump"
expect_eq "dump has table data" 1 "$(pg_restore -l "$WORK/x.dump" | grep -c 'TABLE DATA public t ')"

expect_eq "role may create databases, password is SCRAM, listens on loopback" "t|t|127.0.0.1" \
  "$(PGUSER=$POSTGRESQL_SUPERUSER PGPASSWORD=$POSTGRESQL_SUPERUSER_PASSWORD psql -X -d postgres -t -A -c \
     "SELECT rolcreatedb, rolpassword LIKE 'SCRAM-SHA-256\$%', current_setting('listen_addresses')
      FROM pg_authid WHERE rolname = '$POSTGRESQL_USER'")"
expect_eq "host rules all scram" "scram-sha-256" \
  "$(PGUSER=$POSTGRESQL_SUPERUSER PGPASSWORD=$POSTGRESQL_SUPERUSER_PASSWORD psql -X -d postgres -t -A -c \
     "SELECT string_agg(DISTINCT auth_method, ',') FROM pg_hba_file_rules")"

PGPASSWORD="$POSTGRESQL_PASSWORD-wrong" expect_rc "wrong password refused" 2 psql -X -d postgres -c 'SELECT 1'
grep -q 'password authentication failed' "$WORK/out" || fail "wrong password: no authentication error"
dropdb "$TAG"
