# Docker engine (Debian's docker.io) with its data, exec root and socket in the
# fixture's folder, no bridge and no firewall rules, beside Debian's
# docker-registry on 127.0.0.1. Test images are made offline by `docker import`
# of a busybox root file system; nothing ever comes from a public registry.

DOCKERD=/usr/sbin/dockerd
# The CLI Debian's docker.io installs: a newer client elsewhere on PATH
# negotiates the API too, but tests use this one so every machine runs the same.
DOCKER_CLI=/usr/bin/docker
REGISTRY=/usr/bin/docker-registry
BUSYBOX=/bin/busybox

srv_start() {
  local f port
  for f in "$DOCKERD" "$DOCKER_CLI" "$REGISTRY" "$BUSYBOX"; do
    [ -x "$f" ] || die "$f is missing (run scripts/install-deps)"
  done
  mkdir -p "$DIR/data" "$DIR/exec" "$DIR/bin" "$DIR/registry"
  ln -s "$DOCKER_CLI" "$DIR/bin/docker"
  echo '{}' > "$DIR/daemon.json"   # hermetic: no host daemon.json (mirrors, proxies)
  setsid "$DOCKERD" --config-file "$DIR/daemon.json" --storage-driver=vfs \
    --iptables=false --ip-masq=false --bridge=none --ip-forward=false \
    --data-root "$DIR/data" --exec-root "$DIR/exec" --pidfile "$DIR/dockerd.pid" \
    -H "unix://$DIR/docker.sock" </dev/null >"$DIR/dockerd.log" 2>&1 &
  local dpid=$!
  record_pid "$dpid"
  export DOCKER_HOST=unix://$DIR/docker.sock
  for _ in $(seq 300); do
    alive "$dpid" || { echo "dockerd exited" >&2; return 1; }
    "$DOCKER_CLI" version >/dev/null 2>&1 && break
    sleep 0.1
  done
  "$DOCKER_CLI" version >/dev/null

  port=$(free_port)
  cat > "$DIR/registry.yml" <<CFG
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $DIR/registry
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
CFG
  setsid "$REGISTRY" serve "$DIR/registry.yml" </dev/null >"$DIR/registry.log" 2>&1 &
  local rpid=$!
  record_pid "$rpid"
  await_listen "$rpid" "$port" 20
  only_loopback "$rpid"

  # The root file system every test image is imported from.
  mkdir -p "$DIR/rootfs/bin"
  cp "$BUSYBOX" "$DIR/rootfs/bin/busybox"
  for f in sh sleep true cat; do ln -s busybox "$DIR/rootfs/bin/$f"; done
  tar -C "$DIR/rootfs" -cf "$DIR/rootfs.tar" .

  fact DOCKER_HOST "unix://$DIR/docker.sock"
  fact DOCKER_BIN_DIR "$DIR/bin"
  fact DOCKER_REGISTRY "127.0.0.1:$port"
  fact DOCKER_ROOTFS_TAR "$DIR/rootfs.tar"
}

srv_shutdown() {
  local ids m
  export DOCKER_HOST=unix://$DIR/docker.sock
  if [ -S "$DIR/docker.sock" ]; then
    ids=$("$DOCKER_CLI" ps -aq 2>/dev/null || true)
    [ -z "$ids" ] || "$DOCKER_CLI" rm -f $ids >/dev/null 2>&1 || true
  fi
  if [ -f "$DIR/pids" ]; then
    local pid start
    while read -r pid start; do stop_tree "$pid" "$start"; done < "$DIR/pids"
  fi
  # Nothing mounted below the folder may survive its removal.
  for m in $(awk -v d="$DIR/" 'index($2, d) == 1 {print $2}' /proc/mounts | sort -r); do
    umount -l "$m" || true
  done
}
