#!/usr/bin/env bash
# Installs the .deb on a fresh minimal Debian of this machine's release, in a chroot that
# has apt and nothing of the build (no compiler, no -dev package), as a user's machine
# would: apt brings only the runtime dependencies. Then both programs run there, the
# dialog under Xvfb and the CLI on a real MP3, and dpkg -r takes everything away again.
# Needs root and the Debian archive that apt here uses.
#   clean_system_check.sh PACKAGE.deb AUDIO_TOOL
set -euo pipefail
deb=$(readlink -f "$1") audio_tool=$(readlink -f "$2")
[ "$(id -u)" = 0 ] || { echo "clean_system_check: needs root" >&2; exit 1; }
. /etc/os-release

root=$(mktemp -d /tmp/jadeotter-clean-XXXXXX)
# The chroot's mounts live only in the namespace below; never delete through one that stayed.
trap 'mountpoint -q "$root/dev" || mountpoint -q "$root/proc" || rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "a minimal Debian $VERSION_CODENAME with apt, Xvfb, xdotool and man"
mmdebstrap --quiet --variant=apt --include=xvfb,xauth,xdotool,man-db "$VERSION_CODENAME" "$root" \
  >"$root.log" 2>&1 || { cat "$root.log" >&2; rm -f "$root.log"; fail "mmdebstrap failed"; }
rm -f "$root.log"
cp "$deb" "$root/tmp/jadeotter.deb"
"$audio_tool" make mp3 6 "$root/tmp/song.mp3"
"$audio_tool" decode "$root/tmp/song.mp3" "$root/decoded.raw"

# Everything inside runs in a mount namespace of its own, so /proc and /dev leave with it.
cat >"$root/tmp/inside.sh" <<'EOF'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get update"; }
before=$(dpkg-query -W -f='${Package}\n' | sort)
apt-get install -y -q --no-install-recommends /tmp/jadeotter.deb >/tmp/apt.log 2>&1 ||
  { cat /tmp/apt.log; fail "apt-get install ./jadeotter.deb"; }
added=$(comm -13 <(echo "$before") <(dpkg-query -W -f='${Package}\n' | sort))
echo "$added" | grep -q -- '-dev$' && fail "a -dev package came with it: $(echo "$added" | grep -- '-dev$')"
echo "   apt added $(echo "$added" | wc -l) packages with it, no -dev package among them"
dpkg-query -W -f='${Package}\n' | grep -E '^(g\+\+|gcc|cmake)(-[0-9]+)?$' && fail "the system has a compiler"

echo "== in the chroot: jadeotter-cli on a real MP3, man jadeotter-cli"
cd /tmp && jadeotter-cli -n 4 --min 1000 --max 1000 -s 3 -o out song.mp3
MANPAGER=cat man jadeotter-cli | head -n1 | grep -q '^jadeotter-cli(1)' || fail "man jadeotter-cli"

echo "== in the chroot: the dialog under Xvfb"
exec 3> /tmp/display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s /tmp/display ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 /tmp/display) XDG_RUNTIME_DIR=/tmp/xdg
mkdir -m 700 -p /tmp/xdg
jadeotter >/tmp/app.log 2>&1 &
app=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^jade otter 1\.1$' | head -n1) ||
  { cat /tmp/app.log; fail "the dialog did not appear"; }
echo "   window $window: $(xdotool getwindowname "$window")"
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key Escape
status=0
timeout 10 tail --pid="$app" -f /dev/null || fail "the dialog did not close on Escape"
wait "$app" || status=$?
kill "$xvfb"
[ "$status" = 0 ] || { cat /tmp/app.log; fail "the dialog ended with $status"; }
echo "   Escape closed it, exit status 0"

echo "== in the chroot: dpkg -r"
dpkg -r jadeotter >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
left=$(ls -d /usr/bin/jadeotter* /usr/share/doc/jadeotter /usr/share/man/man1/jadeotter* 2>/dev/null || true)
[ -z "$left" ] || fail "left behind: $left"
dpkg-query -W jadeotter >/dev/null 2>&1 && fail "dpkg still knows jadeotter"
echo "   nothing of it is left"
EOF
step "in the chroot: apt-get install ./jadeotter.deb, with no recommends"
unshare --mount --fork sh -c "mount -t proc proc '$root/proc' && mount --rbind /dev '$root/dev' &&
                              chroot '$root' bash /tmp/inside.sh" || fail "the check in the chroot failed"

count=0
for slice in "$root"/tmp/out/*.wav; do
  "$audio_tool" check-slice "$slice" "$root/decoded.raw" 176400 || fail "$slice is not the decoded audio"
  count=$((count + 1))
done
[ "$count" = 4 ] || fail "the CLI in the chroot wrote $count files, not 4"
echo "   the CLI's 4 slices there are the decoded audio at their places"
echo "clean system check passed"
