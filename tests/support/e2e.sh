# Sourced by the end-to-end scripts (bash).
#
# e2e_private_tmp "$@": runs the calling script again in a mount namespace of its own whose /tmp
# is a fresh tmpfs holding everything the host's /tmp holds, bound back in, save the service log
# (its path is fixed under /tmp). Other programs' FUSE mounts are dropped from the namespace
# first, so that it never keeps their servers alive after they unmount.
e2e_private_tmp() {
  if [ -z "${TW_E2E_PRIVATE_TMP:-}" ]; then
    command -v unshare >/dev/null || { echo "SKIP: unshare is missing"; exit 77; }
    TW_E2E_PRIVATE_TMP=1 exec unshare -m --propagation private bash "$0" "$@"
  fi
  local point host entry name
  findmnt -rn -o TARGET,FSTYPE | awk '$2 ~ /^fuse(blk|\.|$)/ { print $1 }' | tac |
    while read -r point; do umount -l "$(printf '%b' "$point")" 2>/dev/null; done
  exec {host}</tmp
  mount -t tmpfs -o mode=1777 tw-e2e-tmp /tmp || { echo "SKIP: no private /tmp"; exit 77; }
  shopt -s dotglob nullglob
  for entry in "/proc/$$/fd/$host"/*; do
    name=${entry##*/}
    [ "$name" = mounter-log.log ] && continue
    if [ -L "$entry" ]; then
      ln -s "$(readlink "$entry")" "/tmp/$name"
    elif [ -d "$entry" ]; then
      mkdir "/tmp/$name" && { mount -c --bind "$entry" "/tmp/$name" 2>/dev/null || rmdir "/tmp/$name"; }
    else
      : > "/tmp/$name" && { mount -c --bind "$entry" "/tmp/$name" 2>/dev/null || rm -f "/tmp/$name"; }
    fi
  done
  shopt -u dotglob nullglob
  exec {host}<&-
}
