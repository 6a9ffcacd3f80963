#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (as root, through sudo if need be).
set -euo pipefail
[ "$(id -u)" = 0 ] || exec sudo bash "$0" "$@"
pkgs=(cmake g++ clang make pkg-config libfuse-dev fuse3 libmbedtls-dev libssl-dev libgtest-dev
      unicode-data python3 ntfs-3g dosfstools mtools exfatprogs cryptsetup-bin xz-utils gzip
      libblkid-dev desktop-file-utils)
# The daemons: the console user from systemd-logind, the unit's check, setpriv/losetup/partx in
# their tests.
pkgs+=(libsystemd-dev systemd util-linux)
# The update kit, the FUSE updater and the root helper.
pkgs+=(qt6-base-dev libcurl4-openssl-dev nlohmann-json3-dev openssl fonts-dejavu-core)
# The tutorial and the installer: SVG images, the video (with a media backend), Chinese glyphs.
pkgs+=(qt6-svg-dev qt6-multimedia-dev fonts-noto-cjk)
# The walk through the application's windows runs on an Xvfb display.
pkgs+=(xvfb)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
