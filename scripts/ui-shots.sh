#!/usr/bin/env bash
# ui-shots.sh [OUTDIR]: screenshots of the tray application as a person sees it (run as root).
# Starts Xvfb with trayer at the top right, the real corbeld and Tarnwell, two 64 MiB loop
# devices (NTFS by mkntfs, FAT by mkfs.fat), a small ext4 one mounted at /home inside this
# script's own mount namespace (a system volume), small sticks that come and go, and a drive
# whose image lies on a volume whose stelvane is stopped (a drive that stops answering), clicks
# with xdotool and saves PNGs into OUTDIR (default build/ui-shots). Every loop device, mount and
# process it makes is its own and ends with it; the application and the helper are told to watch
# only the script's own images (TARNWELL_ONLY_DEVICES), so no other drive on the machine is
# mounted, held or shown.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$top/build/ui-shots}")
[ "$(id -u)" = 0 ] || { echo "ui-shots.sh: run as root (loop devices, the helper daemon)" >&2; exit 1; }

# A mount namespace of its own: the system-volume example is seen by nobody else.
if [ -z "${TW_UI_SHOTS_NS:-}" ]; then
  exec env TW_UI_SHOTS_NS=1 unshare --mount --propagation private bash "$0" "$out"
fi

need=()
for pkg in qt6-base-dev xvfb trayer xdotool imagemagick x11-utils fonts-dejavu-core ntfs-3g dosfstools e2fsprogs; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

build=${TW_BUILD_DIR:-$top/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DTW_TESTS=ON >/dev/null
cmake --build "$build" --target Tarnwell corbeld stelvane -j "$(nproc)" >/dev/null
app=$build/Tarnwell/Tarnwell/Tarnwell
corbeld=${TW_CORBELD:-$(find "$build" -name corbeld -type f -perm -u+x | head -n1)}
[ -x "$app" ] && [ -n "$corbeld" ] || { echo "ui-shots.sh: Tarnwell or corbeld did not build" >&2; exit 1; }

mkdir -p "$out"
tmp=$(realpath "$(mktemp -d /tmp/tw-ui-shots-XXXXXX)")
# An application folder with its plug-in in place (the program is copied: it finds its plug-in
# beside its own file); the user below is past the first run. tutorial-shots.sh shows that run.
# The helper runs the mount service only from a folder that root alone may change (not under /tmp).
stelvane=$(find "$build" -name stelvane -type f -perm -u+x | head -n1)
programs=$(mktemp -d /run/tw-ui-shots-XXXXXX)
chmod 0755 "$programs"
cp "$corbeld" "$stelvane" "$programs/"
corbeld=$programs/corbeld
mkdir -p "$tmp/app"
cp "$app" "$tmp/app/Tarnwell"
ln -s "$programs/stelvane" "$tmp/app/stelvane"
ln -s "$programs/corbeld" "$tmp/app/corbeld"
app=$tmp/app/Tarnwell
pids=()
loops=()
cleanup() {
  set +e
  [ -n "${outer_pid:-}" ] && kill -CONT "$outer_pid" 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for point in "$tmp"/media/0/vexorin_ntfs_*_; do
    [ -d "$point" ] && fusermount -u -z "$point" 2>/dev/null
  done
  mountpoint -q /home && umount -l /home
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null; done
  mountpoint -q "$tmp/outer" && fusermount -u -z "$tmp/outer"
  mkdir -p "$out/logs" && cp "$tmp"/*.log "$out/logs/" 2>/dev/null
  rm -rf "$tmp" "$programs"
}
trap cleanup EXIT

# The display: Xvfb, a calm background, trayer at the top right.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$tmp/display")"
convert -size 1280x800 gradient:'#5d7fa3'-'#2f4763' "$tmp/background.png"
display -window root "$tmp/background.png" 2>/dev/null || true  # sets it, then answers 1
trayer --edge top --align right --widthtype request --height 24 --tint 0xe8e8e8 --transparent true --alpha 0 \
  --SetDockType true --SetPartialStrut true >"$tmp/trayer.log" 2>&1 &
pids+=($!)
sleep 1

# The application's world: its own runtime folder, mount base and settings.
export TARNWELL_RUNTIME_DIR=$tmp/run TARNWELL_MOUNT_BASE=$tmp/media XDG_CONFIG_HOME=$tmp/config
export TARNWELL_OPENER=/bin/true QT_QPA_PLATFORM=xcb
# Only the images this script makes (the kernel names a loop device's image by its real path).
only=
for image in ntfs fat system archive locked twin stick1 stick2 stick3 stick4 stick5 stick6 stick7 stick8 stick9 \
  outer/stuck; do
  only+=${only:+:}$tmp/$image.img
done
export TARNWELL_ONLY_DEVICES=$only
mkdir -p "$TARNWELL_RUNTIME_DIR" "$TARNWELL_MOUNT_BASE" "$XDG_CONFIG_HOME/Tarnwell"
echo '{"FIRST_USE_FLAG": true}' >"$XDG_CONFIG_HOME/Tarnwell/defaults.json"  # stored inverted: not the first use
chmod 0755 "$TARNWELL_RUNTIME_DIR"
"$corbeld" --console-user 0 >"$tmp/corbeld.log" 2>&1 &
corbeld_pid=$!
pids+=($corbeld_pid)
"$app" >"$tmp/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
sleep 3  # the icon is embedded in the tray

shot() {  # shot NAME [GEOMETRY]: the screen, or a part of it (WxH+X+Y), saved as NAME.png
  sleep "${SHOT_WAIT:-0.6}"
  import -window root "$tmp/screen.png"
  if [ -n "${2:-}" ]; then
    convert "$tmp/screen.png" -crop "$2" +repage "$out/$1.png"
  else
    cp "$tmp/screen.png" "$out/$1.png"
  fi
}
click() { xdotool mousemove "$1" "$2" click "${3:-1}"; }
icon_x=1268 icon_y=12
menu_area=520x360+760+0

# Tray icon and the menu without drives.
shot 01-tray-icon 220x48+1060+0
convert "$out/01-tray-icon.png" -filter point -resize 300% "$out/01-tray-icon.png"
click $icon_x $icon_y
shot 02-menu-no-drives $menu_area
xdotool key Escape

# Two drives of 64 MiB, and a small system volume (ext4 mounted at /home in this namespace).
truncate -s 64M "$tmp/ntfs.img" "$tmp/fat.img"
truncate -s 8M "$tmp/system.img"
mkntfs -Q -F -L Projects "$tmp/ntfs.img" >/dev/null 2>&1
mkfs.fat -F 32 -n CAMERA "$tmp/fat.img" >/dev/null
mkfs.ext4 -q -L System "$tmp/system.img"
attach_loop() {  # attach_loop IMAGE VAR: a loop device for IMAGE, without stale partitions of an earlier user
  local dev
  for _ in $(seq 16); do
    dev=$(losetup -f --show "$1")
    loops+=("$dev")
    if ! compgen -G "/sys/class/block/${dev#/dev/}/${dev#/dev/}p*" >/dev/null; then
      printf -v "$2" '%s' "$dev"
      return 0
    fi
  done
  echo "ui-shots.sh: no clean loop device" >&2
  return 1
}
attach_loop "$tmp/ntfs.img" ntfs_loop
attach_loop "$tmp/fat.img" fat_loop
attach_loop "$tmp/system.img" system_loop
mount "$system_loop" /home
ntfs_name=${ntfs_loop#/dev/}
# Automatic mounting is on: the NTFS drive is mounted read-write two seconds after it appears.
for _ in $(seq 100); do
  findmnt -rn -M "$TARNWELL_MOUNT_BASE/0/vexorin_ntfs_${ntfs_name}_" >/dev/null && break
  sleep 0.1
done

click $icon_x $icon_y
shot 03-menu $menu_area
# The first drive's submenu (just under "Eject All").
xdotool mousemove 1100 108
shot 04-submenu 620x360+660+0
xdotool mousemove 600 600 key Escape
sleep 0.2
xdotool key Escape
sleep 0.3
click $icon_x $icon_y 3
shot 05-menu-extended-right $menu_area
xdotool key Escape
xdotool keydown alt
sleep 0.2
click $icon_x $icon_y
sleep 0.3
xdotool keyup alt
shot 06-menu-extended-alt $menu_area
# A drive plugged while the menu is open shows in it at once.
xdotool key Escape
sleep 0.3
click $icon_x $icon_y
sleep 0.5
truncate -s 64M "$tmp/archive.img"
mkntfs -Q -F -L Archive "$tmp/archive.img" >/dev/null 2>&1
attach_loop "$tmp/archive.img" archive_loop
SHOT_WAIT=1.5 shot 06a-menu-drive-plugged-while-open $menu_area
# "Manage Drives" in the plain menu, found from the bottom (the drives above it come and go).
xdotool key Escape
sleep 0.3
click $icon_x $icon_y
sleep 0.4
xdotool mousemove 600 600 key Up Up Up Up Up Up
shot 07-menu-manage-drives $menu_area
xdotool key Return
window=240x500+240+150
SHOT_WAIT=1 shot 08-window-hint 820x520+230+140

select_drive() {  # types a drive's name into the list
  click 380 190
  xdotool type --delay 40 "$1"
  sleep 0.5
}
# Pane buttons, on the screen: columns and rows of the operation grid.
col0=762 col1=917 row0=442 row1=486
select_drive Projects
SHOT_WAIT=1 shot 09-window-ntfs-pane 820x520+230+140
select_drive CAMERA
SHOT_WAIT=1 shot 10-window-other-pane 820x520+230+140

# A long list: eight sticks more. The scroll bar's thumb is at the top, the visible share of the track.
for i in 1 2 3 4 5 6 7 8; do
  truncate -s 8M "$tmp/stick$i.img"
  mkfs.fat -n "STICK$i" "$tmp/stick$i.img" >/dev/null
  attach_loop "$tmp/stick$i.img" stick_loop
done
SHOT_WAIT=2 shot 10a-window-long-list-top 820x520+230+140
# Scrolled to the end: the thumb is at the bottom of the track. The last drive is chosen.
xdotool mousemove 380 400
for _ in $(seq 12); do xdotool click 5; sleep 0.05; done
SHOT_WAIT=1 shot 10b-window-long-list-end 820x520+230+140
click 380 578
# Another stick comes: the chosen drive stays chosen, with its pane, and the list stays where it was.
truncate -s 8M "$tmp/stick9.img"
mkfs.fat -n STICK9 "$tmp/stick9.img" >/dev/null
attach_loop "$tmp/stick9.img" stick_loop
SHOT_WAIT=2 shot 10c-window-selection-kept-as-a-drive-comes 820x520+230+140

# Both confirmations, cancelled.
select_drive Projects
click $col0 $row1
shot 11-confirm-check 820x520+230+140
xdotool key Escape
select_drive CAMERA
click $col1 $row0
shot 12-confirm-erase 820x520+230+140
xdotool key Escape

# The keyboard: from the list, Tab walks the pane's buttons, the focused one wearing a ring.
select_drive Projects
for i in 1 2 3 4; do
  xdotool key Tab
  SHOT_WAIT=0.4 shot 12a-focus-tab-$i 820x520+230+140
done

# A check, running and done; Return presses "complete".
select_drive Projects
click $col0 $row1
sleep 0.4
xdotool key Return
SHOT_WAIT=0.5 shot 13-check-running 820x520+230+140
SHOT_WAIT=6 shot 14-check-done 820x520+230+140
xdotool key Return
SHOT_WAIT=0.5 shot 14a-check-closed-by-return 820x520+230+140

# An erase of the FAT drive into NTFS, running and done.
select_drive CAMERA
click $col1 $row0
sleep 0.4
xdotool key shift+Tab space
SHOT_WAIT=0.4 shot 15-erase-running 820x520+230+140
SHOT_WAIT=6 shot 16-erase-done 820x520+230+140
click 795 434
SHOT_WAIT=2 shot 17-window-after-erase 820x520+230+140

# A write-protected drive (losetup -r) with a label longer than the row: "(read-only)" after its
# device, its whole name one hover away, and an erase refused with the reason.
truncate -s 64M "$tmp/locked.img"
mkntfs -Q -F -L "Sicherung der Familienfotos – Urlaube, Feste und Reisen – 2019-2026 (Kopie)" "$tmp/locked.img" >/dev/null 2>&1
locked_loop=$(losetup -r -f --show "$tmp/locked.img")
loops+=("$locked_loop")
sleep 3
select_drive Sicherung
SHOT_WAIT=1 shot 22-window-read-only-drive 820x520+230+140
xdotool mousemove 380 260
SHOT_WAIT=2 shot 23-long-name-tooltip 820x520+230+140
click $col1 $row1
shot 24-read-only-erase-refused 820x520+230+140
xdotool key Escape

# A check of the write-protected drive says why nothing was checked.
click $col0 $row1
sleep 0.4
xdotool key Return
SHOT_WAIT=2 shot 25-check-write-protected-says-why 820x520+230+140
xdotool key Return

# The keyboard reaches the list (with its ring) and the help link. "open" mounts Projects again
# first (its check left it unmounted).
select_drive Projects
click $col0 $row0
for _ in $(seq 100); do
  findmnt -rn -M "$TARNWELL_MOUNT_BASE/0/vexorin_ntfs_${ntfs_name}_" >/dev/null && break
  sleep 0.1
done
select_drive Projects
SHOT_WAIT=1 shot 26-focus-ring-on-the-list 820x520+230+140
for _ in 1 2 3 4 5; do xdotool key Tab; done
SHOT_WAIT=0.4 shot 26a-focus-on-the-help-link 820x520+230+140

# Two drives named alike, told apart by their devices in the menu and the list; the menu's cut
# name shows whole above its item while the pointer rests on it.
truncate -s 64M "$tmp/twin.img"
mkntfs -Q -F -L Projects "$tmp/twin.img" >/dev/null 2>&1
attach_loop "$tmp/twin.img" twin_loop
twin_name=${twin_loop#/dev/}
for _ in $(seq 100); do
  findmnt -rn -M "$TARNWELL_MOUNT_BASE/0/vexorin_ntfs_${twin_name}_" >/dev/null && break
  sleep 0.1
done
sleep 1
click $icon_x $icon_y
shot 27-menu-same-names-told-apart $menu_area
# The drive items, in the order of their device numbers, from y 108 on, 22 apart.
ntfs_items=$(for l in "$ntfs_loop" "$archive_loop" "$locked_loop" "$twin_loop" "$fat_loop"; do echo "${l#/dev/loop}"; done | sort -n)
locked_row=$(echo "$ntfs_items" | grep -nx "${locked_loop#/dev/loop}" | cut -d: -f1)
xdotool mousemove 1100 $((108 + 22 * (locked_row - 1)))
SHOT_WAIT=2 shot 27a-menu-cut-name-tooltip 1280x300+0+0
xdotool mousemove 600 600 key Escape
sleep 0.2
xdotool key Escape
sleep 0.3
SHOT_WAIT=0.5 shot 27b-list-same-names-told-apart 820x520+230+140

# A check of a volume that Windows holds (hibernated): nothing is checked, and the sheet says why
# and what to do.
twin_point=$TARNWELL_MOUNT_BASE/0/vexorin_ntfs_${twin_name}_
printf 'hibr' | dd of="$twin_point/hiberfil.sys" bs=4096 conv=sync status=none
sync
select_drive "Projects (${twin_name}"
click $col0 $row1
sleep 0.4
xdotool key Return
SHOT_WAIT=4 shot 28-check-windows-holds-the-volume 820x520+230+140
xdotool key Return

# A drive in use: its unmount and "Eject All" say so.
ntfs_point=$TARNWELL_MOUNT_BASE/0/vexorin_ntfs_${ntfs_name}_
echo held >"$ntfs_point/held.txt"
bash -c "exec 3<'$ntfs_point/held.txt'; exec sleep 60" &
holder=$!
pids+=($holder)
sleep 0.5
select_drive "Projects (${ntfs_name}"
click $col1 $row0
SHOT_WAIT=2 shot 29-unmount-in-use-says-so 820x520+230+140
xdotool key Return
click $icon_x $icon_y
sleep 0.5
xdotool mousemove 600 600 key Down Down Return
SHOT_WAIT=4 shot 29a-eject-all-names-the-drive-in-use
xdotool key Return
kill "$holder" 2>/dev/null

# A drive that stops answering beside a healthy one: the stuck drive's image lies on an NTFS
# volume served by stelvane, whose server is then stopped. Its check waits, says so and can be
# closed; the healthy drive is served meanwhile; the check comes back with its end.
truncate -s 256M "$tmp/outer.img"
mkntfs -Q -F -L Outer "$tmp/outer.img" >/dev/null 2>&1
mkdir -p "$tmp/outer"
"$programs/stelvane" "$tmp/outer.img" "$tmp/outer" "$(printf Outer | base64)" rw
outer_pid=$(pgrep -f "^$programs/stelvane $tmp/outer.img")
truncate -s 48M "$tmp/outer/stuck.img"
mkntfs -Q -F -L StuckOne "$tmp/outer/stuck.img" >/dev/null 2>&1
attach_loop "$tmp/outer/stuck.img" stuck_loop
for _ in $(seq 100); do
  findmnt -rn -M "$TARNWELL_MOUNT_BASE/0/vexorin_ntfs_${stuck_loop#/dev/}_" >/dev/null && break
  sleep 0.1
done
sync
kill -STOP "$outer_pid"
blockdev --flushbufs "$stuck_loop"
sleep 1.5
select_drive StuckOne
click $col0 $row1
sleep 0.4
xdotool key Return
SHOT_WAIT=6 shot 30-stuck-check-waits-and-can-be-closed 820x520+230+140
xdotool key Return
SHOT_WAIT=0.5 shot 30a-stuck-drive-says-it-waits 820x520+230+140
select_drive "Projects (${ntfs_name}"
click $col1 $row0
SHOT_WAIT=1.5 shot 31-healthy-drive-served-beside-the-stuck-one 820x520+230+140
# Both at once: the healthy drive's pane says it is unmounted while the menu turns the stuck
# drive's ring; then the stuck drive's pane still says that it waits.
click $icon_x $icon_y
SHOT_WAIT=1 shot 31a-menu-beside-the-stuck-drive 1280x660+0+0
xdotool key Escape
select_drive StuckOne
SHOT_WAIT=0.5 shot 31b-stuck-drive-still-waits 820x520+230+140
kill -CONT "$outer_pid"
SHOT_WAIT=12 shot 32-stuck-check-back-with-its-end 820x520+230+140
xdotool key Return

# The system volume is refused.
select_drive System
click $col1 $row0
shot 18-system-volume-refusal 820x520+230+140
xdotool key Escape

# A check while the helper is not running.
kill "$corbeld_pid"; wait "$corbeld_pid" 2>/dev/null || true
select_drive Projects
click $col0 $row1
sleep 0.4
xdotool key Return
SHOT_WAIT=2 shot 19-check-failed 820x520+230+140
click 795 434

# Ctrl+Q, shown beside Quit, ends the application with the menu open.
click $icon_x $icon_y
sleep 0.5
SHOT_WAIT=0.3 shot 20-menu-before-ctrl-q $menu_area
xdotool key ctrl+q
for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "ui-shots.sh: Ctrl+Q did not end the application" >&2
else
  echo "Ctrl+Q ended the application"
fi
shot 21-tray-after-ctrl-q 220x48+1060+0
convert "$out/21-tray-after-ctrl-q.png" -filter point -resize 300% "$out/21-tray-after-ctrl-q.png"

ls "$out"/*.png

# The first run, the tip and the About window, and the installer, on a display of their own.
bash "$top/scripts/tutorial-shots.sh" "$out/tutorial"
