#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (run as root).
set -euo pipefail
pkgs=(cmake g++ clang make pkg-config libfuse-dev fuse3 libmbedtls-dev libssl-dev libgtest-dev
      unicode-data python3 ntfs-3g dosfstools mtools exfatprogs cryptsetup-bin xz-utils gzip
      libblkid-dev desktop-file-utils)
# The update kit, the FUSE updater and the root helper.
pkgs+=(qt6-base-dev libcurl4-openssl-dev nlohmann-json3-dev openssl fonts-dejavu-core)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
