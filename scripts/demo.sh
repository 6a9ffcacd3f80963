#!/usr/bin/env bash
# The main job on a small sample volume: build, mount it with stelvane, list it, unmount.
set -euo pipefail
[ "$(id -u)" = 0 ] || exec sudo bash "$0" "$@"
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build-demo" -DTW_TESTS=OFF
work=$(mktemp -d)
trap 'fusermount -u "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
image="$work/sample.img"
"$top/tests/fixtures/make-sample-ntfs.sh" "$image"
mkdir -p "$work/mnt"
name=$(printf 'Sample' | base64)
status=0
"$top/build-demo/Zentrel-Cocoa/stelvane" "$image" "$work/mnt" "$name" || status=$?
if [ $status -ne 0 ]; then
  echo "stelvane could not mount the sample volume (status $status); see /tmp/mounter-log.log" >&2
  exit 1
fi
echo "Mounted $image on $work/mnt:"
ls -la "$work/mnt" "$work/mnt/Documents"
echo "--- hello.txt:"
cat "$work/mnt/hello.txt"
fusermount -u "$work/mnt"
echo "Unmounted."
