# OpenSSH: its own host key, password login for one throwaway user, SFTP and
# TCP forwarding, on 127.0.0.1 only.

srv_start() {
  local port user pass sshd
  port=$(free_port)
  user=kxssh$(rand_hex 3)
  pass="s3cr et 'pw' \"x\" \\ \$y $(rand_hex 4)"
  make_user "$user" "$DIR/home" "$pass"
  mkdir -p /run/sshd; chmod 755 /run/sshd   # sshd refuses to start without it
  ssh-keygen -q -t ed25519 -N '' -C korvex-test-host -f "$DIR/host_ed25519"
  cat > "$DIR/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
AddressFamily inet
HostKey $DIR/host_ed25519
PidFile $DIR/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
AllowUsers $user
AllowTcpForwarding yes
GatewayPorts no
X11Forwarding no
MaxStartups 100
MaxSessions 50
Subsystem sftp internal-sftp
LogLevel VERBOSE
CFG
  sshd=$(command -v sshd || echo /usr/sbin/sshd)   # sshd insists on an absolute path
  "$sshd" -t -f "$DIR/sshd_config"
  setsid "$sshd" -D -f "$DIR/sshd_config" -E "$DIR/sshd.log" </dev/null >/dev/null 2>&1 &
  local pid=$!
  record_pid "$pid"
  await_listen "$pid" "$port" 20
  only_loopback "$pid"
  echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$DIR/host_ed25519.pub")" > "$DIR/known_hosts"
  local fp
  fp=$(ssh-keygen -l -E sha256 -f "$DIR/host_ed25519.pub" | awk '{print $2}')
  fact SSH_HOST 127.0.0.1
  fact SSH_PORT "$port"
  fact SSH_USER "$user"
  fact SSH_PASSWORD "$pass"
  fact SSH_HOME "$DIR/home"
  fact SSH_KNOWN_HOSTS "$DIR/known_hosts"
  fact SSH_HOST_KEY_SHA256 "${fp#SHA256:}"
  fact SSH_HOST_KEY_PUB "$DIR/host_ed25519.pub"
}
