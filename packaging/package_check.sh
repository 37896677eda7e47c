#!/usr/bin/env bash
# Checks the built .deb the way a user meets it, on this machine: lintian, then dpkg -i,
# both programs started from the PATH (the dialog under Xvfb, the CLI on a real file),
# the manual pages, the menu entry's Exec and Icon, and dpkg -r leaving nothing behind.
# It installs and removes a package, so it is not part of `make test`.
#   package_check.sh PACKAGE_BUILD_DIR TEST_BUILD_DIR (whose audio_tool makes and decodes audio)
set -euo pipefail
build=$(cd "$1" && pwd)
audio_tool=$(cd "$2" && pwd)/tests/audio_tool
[ -x "$audio_tool" ] || { echo "package_check: no $audio_tool; build the tests first" >&2; exit 1; }

[ "$(id -u)" = 0 ] || { echo "package_check: dpkg -i needs root" >&2; exit 1; }
debs=("$build"/package/jadeotter_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "package_check: expected one .deb in $build/package" >&2; exit 1; }
deb=${debs[0]}
if dpkg-query -W -f='${Status}' jadeotter 2>/dev/null | grep -q "ok installed"; then
  echo "package_check: jadeotter is installed already; remove it first (dpkg -r jadeotter)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/jadeotter-package-XXXXXX)
installed=0 xvfb_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ "$installed" = 1 ] && dpkg -r jadeotter >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "package $(basename "$deb")"
dpkg-deb -f "$deb" Package Version Section Depends | sed 's/^/   /'

step "lintian (fails on errors; warnings and infos listed)"
lintian --fail-on error --display-level ">=pedantic" --info "$deb" 2>&1 |
  grep -v 'running with root privileges' | tee "$work/lintian" | grep -v '^N:' || true
lintian --fail-on error "$deb" >/dev/null 2>&1 || fail "lintian reports errors"
grep -q '^[EW]:' "$work/lintian" && echo "   (warnings above)" || echo "   no errors, no warnings"

# Every library the programs load directly comes from a runtime package the .deb
# depends on, so a machine with no -dev package runs them.
step "shared libraries come from runtime packages in Depends"
mkdir "$work/tree"
dpkg-deb -x "$deb" "$work/tree"
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*//; s/ //g')
for elf in "$work"/tree/usr/bin/*; do
  for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldd "$elf" | awk -v l="$lib" '$1 == l && $2 == "=>" {print $3}')
    [ -n "$path" ] || fail "$(basename "$elf") needs $lib, which no installed library provides"
    owner=$( (dpkg -S "$path" || dpkg -S "$(readlink -f "$path")") 2>/dev/null | head -n1 | cut -d: -f1)
    [ -n "$owner" ] || fail "$lib ($path) belongs to no package"
    case $owner in *-dev) fail "$lib comes from the -dev package $owner" ;; esac
    grep -qx "$owner" <<<"$depends" || fail "$(basename "$elf") needs $lib from $owner, which Depends does not name"
    echo "   $(basename "$elf"): $lib <- $owner"
  done
done

# The packages a machine gets when it installs the .deb with nothing but its dependencies.
dependency_closure() {
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances jadeotter 2>/dev/null | grep -v '^ ' | sed 's/:.*//' | LC_ALL=C sort -u
}
owner_of() {  # file: the package that holds it, under either name of a merged /usr
  local f=$1
  for candidate in "$f" "${f#/usr}" "$(readlink -f "$f")"; do
    dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1 && return
  done
}
# Loaded when present, and done without: libX11 opens libXcursor (and it libXrender) for
# themed cursors and falls back to the core cursors where it is missing.
optional_packages="libxcursor1 libxrender1"
check_loaded() {  # what, then the shared objects it loaded, one a line
  local what=$1 lib owner missing=0
  while read -r lib; do
    owner=$(owner_of "$lib")
    [ -n "$owner" ] || { echo "   $what loaded $lib, which no package holds" >&2; missing=1; continue; }
    case " $optional_packages " in *" $owner "*) continue ;; esac
    grep -qx "$owner" "$work/closure" || { echo "   $what loaded $lib from $owner, outside the dependencies" >&2; missing=1; }
  done
  [ "$missing" = 0 ] || fail "$what needs more than the package's dependencies bring"
}

snapshot() { find /usr /etc /opt /var/lib/dpkg/info -xdev 2>/dev/null | LC_ALL=C sort; }
snapshot >"$work/before"

step "dpkg -i"
dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg-i.log")"
installed=1
dependency_closure >"$work/closure"
dpkg -L jadeotter | LC_ALL=C sort >"$work/files"
sed 's/^/   /' "$work/files" | grep -E 'bin/|\.desktop|metainfo|man1|completions|scalable'

step "menu entry and metadata"
desktop=$(grep '/usr/share/applications/.*\.desktop$' "$work/files") || fail "no desktop entry installed"
metainfo=$(grep '/usr/share/metainfo/.*\.xml$' "$work/files") || fail "no metadata installed"
desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
icon=$(sed -n 's/^Icon=//p' "$desktop")
exec_path=$(command -v "${exec_line%% *}") || fail "Exec=$exec_line is not on the PATH"
dpkg -S "$exec_path" | grep -q '^jadeotter:' || fail "Exec=$exec_line resolves to $exec_path, not the package's"
echo "   Exec=$exec_line -> $exec_path"
for size in 16x16 32x32 48x48 64x64 128x128 256x256 scalable; do
  found=""
  for f in /usr/share/icons/hicolor/$size/apps/"$icon".{png,svg}; do [ -f "$f" ] && found=$f; done
  [ -n "$found" ] || fail "Icon=$icon has no $size icon in hicolor"
  dpkg -S "$found" | grep -q '^jadeotter:' || fail "$found is not the package's"
done
echo "   Icon=$icon -> /usr/share/icons/hicolor/{16x16..256x256,scalable}/apps/$icon.*"

has_cli=0
grep -qx /usr/bin/jadeotter-cli "$work/files" && has_cli=1
[ "$has_cli" = 1 ] || echo "!! this build has no jadeotter-cli: its checks are left out, and the check fails at the end"
pages=jadeotter
[ "$has_cli" = 1 ] && pages="jadeotter jadeotter-cli"

step "man $pages"
for page in $pages; do
  MANPAGER=cat MANWIDTH=80 man "$page" >"$work/$page.man" 2>"$work/man.err" || fail "man $page: $(cat "$work/man.err")"
  head -n1 "$work/$page.man" | grep -q "^$page(1)" || fail "man $page shows another page"
  echo "   man $page: $(wc -l <"$work/$page.man") lines"
done
check_cli() {
  grep -q -- '--dialog-draws' "$work/jadeotter-cli.man" || fail "man jadeotter-cli lacks --dialog-draws"

  step "bash completion is found by bash-completion's loader"
  bash -c 'source /usr/share/bash-completion/bash_completion && _completion_loader jadeotter-cli;
           complete -p jadeotter-cli' >"$work/complete" 2>&1 || fail "no completion for jadeotter-cli: $(cat "$work/complete")"
  echo "   $(cat "$work/complete")"

  step "jadeotter-cli from the PATH on a real MP3"
  mkdir "$work/cli" && cd "$work/cli"
  "$audio_tool" make mp3 8 song.mp3
  "$audio_tool" decode song.mp3 decoded.raw
  [ "$(command -v jadeotter-cli)" = /usr/bin/jadeotter-cli ] || fail "jadeotter-cli on the PATH is $(command -v jadeotter-cli)"
  jadeotter-cli --version
  ldd /usr/bin/jadeotter-cli | awk '$2 == "=>" {print $3} $1 ~ /^\// {print $1}' | LC_ALL=C sort -u >"$work/cli.libs"
  check_loaded "jadeotter-cli" <"$work/cli.libs"
  status=0
  jadeotter-cli -n 5 --min 1000 --max 1000 -s 7 -o slices song.mp3 || status=$?
  [ "$status" = 0 ] || fail "jadeotter-cli ended with $status"
  count=0
  for slice in slices/*.wav; do
    "$audio_tool" check-slice "$slice" decoded.raw 176400 || fail "$slice is not the decoded audio"
    count=$((count + 1))
  done
  [ "$count" = 5 ] || fail "jadeotter-cli wrote $count files, not 5"
  echo "   5 slices of 1 s, each the decoded audio at its place"
}
if [ "$has_cli" = 1 ]; then check_cli; fi

step "the dialog from the menu entry's Exec, under Xvfb"
exec 3> >(cat >"$work/display")
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
mkdir "$work/gui" && cd "$work/gui"
sh -c "exec $exec_line" >"$work/app.log" 2>&1 &
app_pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^jade otter 1\.1$' | head -n1) ||
  fail "the dialog did not appear: $(cat "$work/app.log")"
echo "   dialog window $window is up: $(xdotool getwindowname "$window")"
awk '$6 ~ /\.so/ {print $6}' "/proc/$app_pid/maps" | LC_ALL=C sort -u >"$work/dialog.libs"
check_loaded "the dialog" <"$work/dialog.libs"
echo "   the $(wc -l <"$work/dialog.libs") libraries and plugins it loaded all come with the package's $(wc -l <"$work/closure") dependencies"
# Escape as real input (XTEST) to the focused dialog, as a person would press it.
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool key Escape
status=0
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the dialog did not close on Escape"
wait "$app_pid" || status=$?
app_pid=""
[ "$status" = 0 ] || fail "the dialog ended with $status: $(cat "$work/app.log")"
echo "   Escape closed it, exit status 0"
kill "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""
cd /

step "dpkg -r"
dpkg -r jadeotter >"$work/dpkg-r.log" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg-r.log")"
installed=0
dpkg-query -W -f='${Status}\n' jadeotter 2>/dev/null | grep -qv "not-installed" &&
  fail "dpkg still knows jadeotter: $(dpkg-query -W -f='${Status}' jadeotter)"
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/left"; then
  fail "the system differs after dpkg -r:$(echo; cat "$work/left")"
fi
echo "   every file and folder under /usr /etc /opt and dpkg's info is as before"
[ "$has_cli" = 1 ] || fail "package check incomplete: the package has no jadeotter-cli"
echo "package check passed"
