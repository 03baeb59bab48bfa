# S3 emulator that checks SigV4 signatures (@20minutes/s3rver), path-style,
# with the emulator's fixed credentials.

srv_start() {
  local port cli=$NPM_PREFIX/node_modules/@20minutes/s3rver/lib/cli.js
  [ -f "$cli" ] || die "@20minutes/s3rver is not installed under $NPM_PREFIX (run scripts/install-deps)"
  port=$(free_port)
  mkdir -p "$DIR/data" "$DIR/tmp"
  # The package ships no command file: a one-line launcher runs its CLI.
  printf 'require(%s).parseAsync(process.argv);\n' "'$cli'" > "$DIR/s3rver.js"
  TMPDIR=$DIR/tmp setsid node "$DIR/s3rver.js" -d "$DIR/data" -a 127.0.0.1 -p "$port" \
    --silent --configure-bucket kx-backups </dev/null >"$DIR/s3rver.log" 2>&1 &
  local pid=$!
  record_pid "$pid"
  await_listen "$pid" "$port" 30
  only_loopback "$pid"
  fact S3_HOST 127.0.0.1
  fact S3_PORT "$port"
  fact S3_ENDPOINT "http://127.0.0.1:$port"
  fact S3_REGION us-east-1
  fact S3_ACCESS_KEY S3RVER
  fact S3_SECRET_KEY S3RVER
  fact S3_BUCKET kx-backups   # made at the start, for tests that store through the agent
}
