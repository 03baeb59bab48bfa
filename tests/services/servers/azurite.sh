# Azurite, blob service only, with the emulator's well-known development
# account; a second one on https with a self-signed certificate that no client
# trusts unless it is given AZURITE_HTTPS_CERT.

srv_start() {
  local port bin=$NPM_PREFIX/node_modules/.bin/azurite-blob
  local account=devstoreaccount1
  local key='Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=='
  [ -x "$bin" ] || die "azurite is not installed under $NPM_PREFIX (run scripts/install-deps)"
  port=$(free_port)
  mkdir -p "$DIR/data" "$DIR/tmp"
  # Telemetry off: with it on, Azurite ignores SIGTERM for about 20 s.
  TMPDIR=$DIR/tmp setsid "$bin" --blobHost 127.0.0.1 --blobPort "$port" --location "$DIR/data" \
    --disableTelemetry --silent </dev/null >"$DIR/azurite.log" 2>&1 &
  local pid=$!
  record_pid "$pid"
  await_listen "$pid" "$port" 60
  only_loopback "$pid"
  local endpoint=http://127.0.0.1:$port/$account
  local sport crt=$DIR/certs
  sport=$(free_port)
  mkdir -p "$crt" "$DIR/tls-data"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=127.0.0.1' \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$crt/server.key" -out "$crt/server.pem" 2>/dev/null
  TMPDIR=$DIR/tmp setsid "$bin" --blobHost 127.0.0.1 --blobPort "$sport" --location "$DIR/tls-data" \
    --cert "$crt/server.pem" --key "$crt/server.key" \
    --disableTelemetry --silent </dev/null >"$DIR/azurite-tls.log" 2>&1 &
  local tls_pid=$!
  record_pid "$tls_pid"
  await_listen "$tls_pid" "$sport" 60
  only_loopback "$tls_pid"
  fact AZURITE_HOST 127.0.0.1
  fact AZURITE_PORT "$port"
  fact AZURITE_ACCOUNT "$account"
  fact AZURITE_KEY "$key"
  fact AZURITE_BLOB_ENDPOINT "$endpoint"
  fact AZURITE_HTTPS_ENDPOINT "https://127.0.0.1:$sport/$account"
  fact AZURITE_HTTPS_CERT "$crt/server.pem"
  fact AZURITE_CONNECTION_STRING "DefaultEndpointsProtocol=http;AccountName=$account;AccountKey=$key;BlobEndpoint=$endpoint;"
}
