# Sourced by the end-to-end scripts (bash): their skip checks, their temporary folder and its
# clean-up on exit. A skip is exit status 77, with a line saying why.

# e2e_need TOOL...: skips unless every program is installed.
e2e_need() {
  local tool
  for tool; do command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }; done
}

# e2e_need_file PATH...: skips unless every file (a test volume, an oracle tool) is there.
e2e_need_file() {
  local file
  for file; do [ -e "$file" ] || { echo "SKIP: $file is missing"; exit 77; }; done
}

# e2e_need_root_fuse: skips unless running as root with /dev/fuse.
e2e_need_root_fuse() {
  [ "$(id -u)" = 0 ] && [ -e /dev/fuse ] || { echo "SKIP: needs root and /dev/fuse"; exit 77; }
}

# e2e_fuse_test NAME CHECK_VOLUME TOOL...: the start of a test through FUSE that check-volume judges:
# skips unless the programs, root with /dev/fuse and the check tool are there, then makes $work
# (e2e_workdir NAME).
e2e_fuse_test() {
  local name=$1 check=$2
  shift 2
  e2e_need "$@"
  e2e_need_root_fuse
  e2e_need_file "$check"
  e2e_workdir "$name"
}

# e2e_workdir [NAME]: makes the folder $work under /tmp for the test's files. On exit whatever is
# mounted inside it is unmounted, the servers of its images are waited for (they write their last
# changes after FUSE lets go), loop devices over its files are detached, and it is removed.
e2e_workdir() {
  work=$(mktemp -d "/tmp/${1:-tw-e2e}.XXXXXX")
  trap e2e_cleanup EXIT
}

# e2e_make_volume KIND IMAGE SIZE: an empty volume of that kind (ntfs, fat32, exfat) made by the
# other systems' tools.
e2e_make_volume() {
  truncate -s "$3" "$2"
  case $1 in
  ntfs) mkntfs -q -F -f "$2" >/dev/null 2>&1 ;;
  fat32) mkfs.fat -F 32 "$2" >/dev/null ;;
  exfat) mkfs.exfat "$2" >/dev/null ;;
  esac
}

# e2e_rename FROM TO: rename(2) itself. mv refuses a name that differs only in letter case, as
# both spellings are one file (one inode number) on a volume whose names ignore case.
e2e_rename() {
  python3 -c 'import os, sys; os.rename(sys.argv[1], sys.argv[2])' "$1" "$2"
}

# e2e_loops: the loop devices over files inside $work.
e2e_loops() {
  losetup -n -O NAME,BACK-FILE 2>/dev/null | awk -v w="$work/" 'index($2, w) == 1 { print $1 }'
}

# e2e_wait_served PATTERN: waits (120 s at most: a loaded machine, a sanitizer build) until no
# process's command line matches PATTERN (a device or image, as pgrep -f takes it), so that the
# server serving it has flushed and ended; false when one still matches.
e2e_wait_served() {
  local _
  for _ in $(seq 1200); do
    pgrep -f -- "$1" >/dev/null || return 0
    sleep 0.1
  done
  echo "a server still holds $1"
  return 1
}

# e2e_mount STELVANE SOURCE MOUNTPOINT LABEL [rw|ro]: mounts SOURCE through stelvane and waits (30 s
# at most: a loaded machine, a sanitizer build) until MOUNTPOINT serves it; false, saying so, when
# it does not.
e2e_mount() {
  local _
  "$1" "$2" "$3" "$(printf %s "$4" | base64)" ${5:+"$5"} || { echo "stelvane did not start"; return 1; }
  for _ in $(seq 300); do mountpoint -q "$3" && return 0; sleep 0.1; done
  echo "stelvane did not mount"
  return 1
}

# e2e_unmount SOURCE MOUNTPOINT: unmounts stelvane's or ntfs-3g's mount and waits until its server
# has written its last changes and ended (after the unmount has returned: a writer that opens
# SOURCE meanwhile finds it in use).
e2e_unmount() {
  fusermount -u "$2" || return 1
  e2e_wait_served "stelvane $1 " && e2e_wait_served "^ntfs-3g .*$1 "
}

e2e_cleanup() {
  local status=$? point dev
  set +e
  for point in $(findmnt -rn -o TARGET | grep -F "$work/" | sort -r); do
    fusermount -u "$point" 2>/dev/null || umount -l "$point" 2>/dev/null
  done
  e2e_wait_served "$work/" >/dev/null
  for dev in $(e2e_loops); do
    e2e_wait_served "$dev " >/dev/null
    losetup -d "$dev"
  done
  rm -rf "$work"
  exit $status
}

# e2e_private_tmp "$@": runs the calling script again in a mount namespace of its own whose /tmp
# is a fresh tmpfs holding everything the host's /tmp holds, bound back in, save the service log
# (its path is fixed under /tmp). Other programs' FUSE mounts are dropped from the namespace
# first, so that it never keeps their servers alive after they unmount. Call it first.
e2e_private_tmp() {
  if [ -z "${TW_E2E_PRIVATE_TMP:-}" ]; then
    e2e_need unshare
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
