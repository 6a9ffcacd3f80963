#!/usr/bin/env bash
# prefix-test.sh SOURCE CMAKE: configures a scratch build for /usr/local, then again for another
# prefix (as scripts/start.sh does with TARNWELL_PREFIX), and reads what it would install.
set -euo pipefail
src=$1
cmake=$2
scratch=$(mktemp -d /tmp/tw-prefix-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build
other=/opt/tw-prefix-test
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" -G "Unix Makefiles" -S "$src" -B "$build" -DTW_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr/local >"$scratch/first.log" 2>&1 ||
  { cat "$scratch/first.log" >&2; fail "the first configure failed"; }
grep -q "/usr/local/libexec/tarnwell/tarnwell-root-helper" "$build/Tarnwell/root-helper/com.vexorin.tarnwell.root-helper.policy" ||
  fail "the first configure's polkit actions do not name /usr/local"
"$cmake" -S "$src" -B "$build" -DCMAKE_INSTALL_PREFIX="$other" >"$scratch/second.log" 2>&1 ||
  { cat "$scratch/second.log" >&2; fail "the second configure failed"; }

helper=$other/libexec/tarnwell/tarnwell-root-helper
policy=$build/Tarnwell/root-helper/com.vexorin.tarnwell.root-helper.policy
# Every action names the helper in the new place, none the old one.
[ "$(grep -c "<annotate key=\"org.freedesktop.policykit.exec.path\">$helper</annotate>" "$policy")" = \
  "$(grep -c 'org.freedesktop.policykit.exec.path' "$policy")" ] || { cat "$policy" >&2; fail "polkit actions: $policy"; }
grep -q /usr/local "$policy" && fail "the polkit actions still name /usr/local"
grep -qx "ExecStart=$other/libexec/tarnwell/tarnwelld" "$build/Tarnwell/tarnwelld/tarnwelld.service" ||
  fail "the unit does not start $other/libexec/tarnwell/tarnwelld"
# Each program that calls the helper is built with its new path (the compile flags of its sources).
found=0
while IFS= read -r flags; do
  found=$((found + 1))
  grep -q "TW_ROOT_HELPER_PATH=\\\\\"$helper\\\\\"" "$flags" || { grep -o 'TW_ROOT_HELPER_PATH=[^ ]*' "$flags" >&2; fail "$flags"; }
done < <(grep -rl TW_ROOT_HELPER_PATH --include=flags.make "$build")
[ "$found" -ge 4 ] || fail "only $found targets are built with the helper's path"

# An install into yet another place is refused with the reason, before anything is copied.
if "$cmake" --install "$build" --prefix "$scratch/elsewhere" >"$scratch/install.log" 2>&1; then
  fail "an install into another prefix than the configured one went ahead"
fi
# (CMake breaks the message into lines.)
tr -s ' \n' '  ' <"$scratch/install.log" | grep -q "configure it with -DCMAKE_INSTALL_PREFIX=$scratch/elsewhere first" ||
  { cat "$scratch/install.log" >&2; fail "the refusal does not say why"; }
[ ! -e "$scratch/elsewhere" ] || fail "something was installed into $scratch/elsewhere"
echo "ok"
