#!/usr/bin/env bash
# Runs a command inside a fresh network namespace that has only the loopback
# interface, so nothing a test or benchmark sends can leave this machine.
set -euo pipefail
if [[ ${PELMAR_IN_NETNS:-} == 1 ]]; then exec "$@"; fi
export PELMAR_IN_NETNS=1
inner='ip link set lo up && exec "$@"'
if [[ $(id -u) -eq 0 ]]; then
  exec unshare -n -- sh -c "$inner" sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn -- sh -c "$inner" sh "$@"
else
  echo "netns: cannot create a network namespace here (needs root or user namespaces)" >&2
  exit 1
fi
