# PostgreSQL 15: a throwaway cluster, scram-sha-256 everywhere, TCP on
# 127.0.0.1 and a socket in its folder; a login role with CREATEDB.

srv_start() {
  local port bin su_pass pass role=korvex_backup
  port=$(free_port)
  bin=$(pg_config --bindir)
  su_pass="sup er \"pw\" 'x' \\ \$y $(rand_hex 4)"
  pass="b k \"q\" 's' \\ \$x $(rand_hex 4)"
  chown postgres: "$DIR"
  ( umask 077; printf '%s\n' "$su_pass" > "$DIR/pw" ); chown postgres "$DIR/pw"
  runuser -u postgres -- "$bin/initdb" -D "$DIR/data" -U postgres --pwfile="$DIR/pw" \
    --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 \
    --no-sync >"$DIR/initdb.log" 2>&1
  rm -f "$DIR/pw"
  runuser -u postgres -- "$bin/pg_ctl" -D "$DIR/data" -l "$DIR/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $DIR -c fsync=off -c max_connections=200" \
    start >/dev/null
  local pid
  pid=$(head -1 "$DIR/data/postmaster.pid")
  record_pid "$pid"
  await_listen "$pid" "$port" 30
  only_loopback "$pid"
  PGPASSWORD=$su_pass "$bin/psql" -h "$DIR" -p "$port" -U postgres -d postgres -X -q \
    -v ON_ERROR_STOP=1 <<SQL
CREATE ROLE $role LOGIN CREATEDB PASSWORD \$kx\$$pass\$kx\$;
SQL
  fact POSTGRESQL_HOST 127.0.0.1
  fact POSTGRESQL_PORT "$port"
  fact POSTGRESQL_USER "$role"
  fact POSTGRESQL_PASSWORD "$pass"
  fact POSTGRESQL_SUPERUSER postgres
  fact POSTGRESQL_SUPERUSER_PASSWORD "$su_pass"
  fact POSTGRESQL_SOCKET_DIR "$DIR"
  fact POSTGRESQL_DATA_DIR "$DIR/data"
  fact POSTGRESQL_BIN_DIR "$bin"
}

srv_shutdown() {
  [ -f "$DIR/data/postmaster.pid" ] || return 0
  runuser -u postgres -- "$(pg_config --bindir)/pg_ctl" -D "$DIR/data" -m fast -w -t 30 stop
}
