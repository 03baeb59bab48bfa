# MariaDB: a throwaway data folder, TCP on 127.0.0.1, binary logging on, root by
# socket only, one TCP user with an awkward password.

srv_start() {
  local port user pass
  port=$(free_port)
  user=korvex_$(rand_hex 3)
  pass="p@ss w0rd 'single' \"double\" \\back \$dollar $(rand_hex 4)"
  chown mysql:mysql "$DIR"
  mariadb-install-db --no-defaults --user=mysql --datadir="$DIR/data" \
    --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve >"$DIR/install.log" 2>&1
  setsid "$(command -v mariadbd || echo /usr/sbin/mariadbd)" --no-defaults --user=mysql \
    --datadir="$DIR/data" --socket="$DIR/mysqld.sock" --pid-file="$DIR/mysqld.pid" \
    --bind-address=127.0.0.1 --port="$port" --log-error="$DIR/error.log" \
    --log-bin="$DIR/data/binlog" --server-id=1 --skip-name-resolve \
    --innodb-buffer-pool-size=64M --max-connections=300 </dev/null >/dev/null 2>&1 &
  local pid=$!
  record_pid "$pid"
  await_listen "$pid" "$port" 60
  for _ in $(seq 300); do
    mariadb-admin --no-defaults --socket="$DIR/mysqld.sock" -uroot ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  only_loopback "$pid"
  # The password goes in as an SQL string literal, on standard input.
  local lit=${pass//\\/\\\\}; lit=${lit//\'/\\\'}
  mariadb --no-defaults --socket="$DIR/mysqld.sock" -uroot <<SQL
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$lit';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
SQL
  fact MARIADB_HOST 127.0.0.1
  fact MARIADB_PORT "$port"
  fact MARIADB_USER "$user"
  fact MARIADB_PASSWORD "$pass"
  fact MARIADB_SOCKET "$DIR/mysqld.sock"
  fact MARIADB_DATA_DIR "$DIR/data"
  fact MARIADB_BINLOG_BASENAME binlog
}

srv_shutdown() {
  [ -S "$DIR/mysqld.sock" ] || return 0
  mariadb-admin --no-defaults --socket="$DIR/mysqld.sock" -uroot --shutdown-timeout=20 shutdown
}
