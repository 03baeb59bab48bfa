#!/usr/bin/env bash
# Docker engine and loopback registry: an imported, labelled image pushed,
# removed locally, pulled back and run without a network.
. "$(dirname "$0")/common.sh"
export DOCKER_HOST PATH=$DOCKER_BIN_DIR:$PATH
IMAGE=$DOCKER_REGISTRY/smoke/$TAG
CLEANUP+=("docker rm -f $TAG >/dev/null 2>&1; docker rmi -f $IMAGE:1.2.3 >/dev/null 2>&1")

docker import -c 'LABEL org.opencontainers.image.version=1.2.3' -c 'CMD ["/bin/sleep","600"]' \
  "$DOCKER_ROOTFS_TAR" "$IMAGE:1.2.3" >/dev/null
docker push -q "$IMAGE:1.2.3" >/dev/null
docker rmi "$IMAGE:1.2.3" >/dev/null
docker pull -q "$IMAGE:1.2.3" >/dev/null
expect_eq "label after pull" 1.2.3 \
  "$(docker image inspect -f '{{index .Config.Labels "org.opencontainers.image.version"}}' "$IMAGE:1.2.3")"
docker run -d --network none --name "$TAG" "$IMAGE:1.2.3" >/dev/null
expect_eq "container runs" true "$(docker inspect -f '{{.State.Running}}' "$TAG")"
expect_eq "no network" none "$(docker inspect -f '{{.HostConfig.NetworkMode}}' "$TAG")"
expect_rc "unknown tag refused" 1 docker pull "$IMAGE:9.9.9"
