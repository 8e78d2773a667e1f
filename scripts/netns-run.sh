#!/usr/bin/env bash
# Runs a command inside a private network namespace with only loopback up, so that nothing it
# does can reach, probe or resolve through the machine's own interfaces.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net -- /bin/sh -c 'ip link set lo up && exec "$@"' netns "$@"
fi
exec unshare --user --map-root-user --net -- /bin/sh -c 'ip link set lo up && exec "$@"' netns "$@"
