#!/usr/bin/env bash
# wait-unmounted.sh DEVICE: waits until no stelvane serves DEVICE any more, so
# that its unmount and flush are done.
for _ in $(seq 600); do
  pgrep -f -- "stelvane $1 " >/dev/null || exit 0
  sleep 0.05
done
echo "stelvane still serves $1"; exit 1
