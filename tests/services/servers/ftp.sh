# vsftpd twice for one throwaway user: plain FTP with explicit FTPS (AUTH TLS)
# on one port, implicit FTPS on another; certificate from a throwaway CA. TLS
# is left at the server's default (1.3), so clients' TLS limits get exercised.
# The certificate also names 127.0.0.2-33, where the tests' fault proxies listen.

srv_start() {
  local port iport pasv user pass crt=$DIR/certs
  port=$(free_port); iport=$(free_port)
  pasv=$(( RANDOM % 11000 + 20000 ))
  user=kxftp$(rand_hex 3)
  pass="ftp pw 'a' \"b\" \\ \$c $(rand_hex 4)"
  make_user "$user" "$DIR/root" "$pass"
  mkdir -p "$crt" "$DIR/empty"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Korvex test CA' \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$crt/ca.key" -out "$crt/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' \
    -keyout "$crt/server.key" -out "$crt/server.csr" 2>/dev/null
  local proxies='' k
  for k in $(seq 2 33); do proxies+=",IP:127.0.0.$k"; done
  printf 'subjectAltName=IP:127.0.0.1%s,DNS:localhost\nextendedKeyUsage=serverAuth\n' "$proxies" > "$crt/ext.cnf"
  openssl x509 -req -in "$crt/server.csr" -CA "$crt/ca.pem" -CAkey "$crt/ca.key" \
    -CAcreateserial -days 2 -extfile "$crt/ext.cnf" -out "$crt/server.pem" 2>/dev/null
  rm -f "$crt/ca.key" "$crt/server.csr"
  chmod 600 "$crt/server.key"
  conf() {
    cat <<CFG
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$1
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
userlist_enable=NO
pam_service_name=vsftpd
seccomp_sandbox=NO
secure_chroot_dir=$DIR/empty
pasv_address=127.0.0.1
pasv_min_port=$pasv
pasv_max_port=$((pasv + 40))
max_clients=100
max_per_ip=100
xferlog_enable=YES
vsftpd_log_file=$DIR/$2.log
ssl_enable=YES
rsa_cert_file=$crt/server.pem
rsa_private_key_file=$crt/server.key
ssl_ciphers=HIGH
require_ssl_reuse=NO
allow_anon_ssl=NO
CFG
  }
  { conf "$port" explicit; printf 'force_local_logins_ssl=NO\nforce_local_data_ssl=NO\n'; } > "$DIR/explicit.conf"
  { conf "$iport" implicit; printf 'implicit_ssl=YES\n'; } > "$DIR/implicit.conf"
  setsid vsftpd "$DIR/explicit.conf" </dev/null >"$DIR/explicit.out" 2>&1 &
  local pid1=$!
  record_pid "$pid1"
  setsid vsftpd "$DIR/implicit.conf" </dev/null >"$DIR/implicit.out" 2>&1 &
  local pid2=$!
  record_pid "$pid2"
  await_listen "$pid1" "$port" 20
  await_listen "$pid2" "$iport" 20
  only_loopback "$pid1"; only_loopback "$pid2"
  fact FTP_HOST 127.0.0.1
  fact FTP_PORT "$port"
  fact FTP_IMPLICIT_PORT "$iport"
  fact FTP_USER "$user"
  fact FTP_PASSWORD "$pass"
  fact FTP_ROOT "$DIR/root"
  fact FTP_CA_FILE "$crt/ca.pem"
  fact FTP_PASV_MIN "$pasv"
  fact FTP_PASV_MAX "$((pasv + 40))"
}
