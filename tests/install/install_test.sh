#!/usr/bin/env bash
# Installs the build into temporary folders under two prefixes (DESTDIR) and checks every
# file: exactly the expected set, icons of the right sizes, the menu entry and the
# metadata through their validators, manual pages that render without a warning.
#   install_test.sh BUILD_DIR APP_ID "ICON SIZES" [CLI_PROGRAM]
set -euo pipefail
build=$1 app_id=$2 sizes=$3 cli=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

work=$(mktemp -d /tmp/jadeotter-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

expected_files() {  # prefix
  local p=$1
  echo "$p/bin/jadeotter"
  echo "$p/share/applications/$app_id.desktop"
  echo "$p/share/metainfo/$app_id.metainfo.xml"
  echo "$p/share/icons/hicolor/scalable/apps/jadeotter.svg"
  for s in $sizes; do echo "$p/share/icons/hicolor/${s}x${s}/apps/jadeotter.png"; done
  echo "$p/share/man/man1/jadeotter.1.gz"
  for f in README.md LICENSE copyright changelog.gz; do echo "$p/share/doc/jadeotter/$f"; done
  if [ -n "$cli" ]; then
    echo "$p/bin/jadeotter-cli"
    echo "$p/share/man/man1/jadeotter-cli.1.gz"
    echo "$p/share/bash-completion/completions/jadeotter-cli"
  fi
}

png_size() {  # file: "WIDTHxHEIGHT COLOURTYPE" from the PNG header
  local sig w h t
  sig=$(od -An -tx1 -N8 "$1" | tr -d ' \n')
  [ "$sig" = 89504e470d0a1a0a ] || { echo "not-png"; return; }
  w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
  h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
  t=$(od -An -tu1 -j25 -N1 "$1" | tr -d ' ')
  echo "${w}x${h} $t"
}

check_prefix() {  # prefix
  local prefix=$1 dest="$work/dest${1//\//_}" root
  echo "== install with prefix $prefix into a DESTDIR"
  DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { fail "cmake --install failed: $(cat "$work/install.log")"; return; }
  root="$dest$prefix"

  # Exactly these files, nothing outside the prefix, nothing more.
  expected_files "$dest$prefix" | sort >"$work/expected"
  find "$dest" -type f -o -type l | sort >"$work/found"
  if ! diff -u "$work/expected" "$work/found" >"$work/diff"; then
    fail "installed files differ from the expected set:"; cat "$work/diff" >&2
  fi

  [ -x "$root/bin/jadeotter" ] || fail "bin/jadeotter is not executable"
  if [ -n "$cli" ]; then
    "$root/bin/jadeotter-cli" --version >"$work/version" 2>&1 || fail "installed jadeotter-cli --version failed"
    grep -q '1\.1' "$work/version" || fail "installed jadeotter-cli --version does not say 1.1: $(cat "$work/version")"
  fi

  for s in $sizes; do
    local png="$root/share/icons/hicolor/${s}x${s}/apps/jadeotter.png"
    [ -f "$png" ] || continue
    [ "$(png_size "$png")" = "${s}x${s} 6" ] || fail "$png is $(png_size "$png"), not a ${s}x${s} RGBA PNG"
  done
  grep -q '<svg' "$root/share/icons/hicolor/scalable/apps/jadeotter.svg" || fail "the scalable icon is not an SVG"

  # The menu entry: valid, and its Exec and Icon name what this install put in place.
  local desktop="$root/share/applications/$app_id.desktop"
  if [ -f "$desktop" ]; then
    desktop-file-validate "$desktop" >"$work/dfv" 2>&1 || fail "desktop-file-validate: $(cat "$work/dfv")"
    [ -s "$work/dfv" ] && fail "desktop-file-validate says: $(cat "$work/dfv")"
    local exec icon
    exec=$(sed -n 's/^Exec=//p' "$desktop") icon=$(sed -n 's/^Icon=//p' "$desktop")
    [ "$exec" = jadeotter ] || fail "Exec is '$exec', not the dialog with no argument"
    [ -x "$root/bin/${exec%% *}" ] || fail "Exec's program $exec is not in bin/"
    [ -f "$root/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "Icon $icon has no 48x48 icon"
    [ -f "$root/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon $icon has no scalable icon"
    grep -qx 'Categories=AudioVideo;Audio;' "$desktop" || fail "Categories are not AudioVideo;Audio;"
  fi

  # The metadata: valid offline, naming the entry, the release and the licence.
  local meta="$root/share/metainfo/$app_id.metainfo.xml"
  if [ -f "$meta" ]; then
    appstreamcli validate --no-net "$meta" >"$work/asv" 2>&1 || fail "appstreamcli validate: $(cat "$work/asv")"
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$meta" ||
      fail "the metadata does not launch $app_id.desktop"
    grep -q '<release version="1.1"' "$meta" || fail "the metadata has no release 1.1"
    grep -q '<project_license>MIT</project_license>' "$meta" || fail "the metadata has no MIT licence"
    grep -q '<screenshot type="default">' "$meta" || fail "the metadata has no screenshot"
    grep -q '<content_rating type="oars-1.1"' "$meta" || fail "the metadata has no content rating"
    if [ -n "$cli" ]; then grep -q '<binary>jadeotter-cli</binary>' "$meta" || fail "the metadata does not name jadeotter-cli"; fi
  fi

  # Manual pages render with no warning from the formatter.
  for page in "$root"/share/man/man1/*.1.gz; do
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/man.txt" 2>"$work/man.err" ||
      fail "man could not render $page: $(cat "$work/man.err")"
    [ -s "$work/man.err" ] && fail "$page renders with warnings: $(cat "$work/man.err")"
    grep -q '^NAME' "$work/man.txt" || fail "$page has no NAME section"
  done

  # The documents are the project's own.
  local doc="$root/share/doc/jadeotter"
  cmp -s "$doc/LICENSE" "$source_dir/LICENSE" || fail "share/doc's LICENSE is not the project's"
  cmp -s "$doc/README.md" "$source_dir/README.md" || fail "share/doc's README is not the project's"
  grep -q '^License: Expat' "$doc/copyright" || fail "the copyright file names no Expat (MIT) licence"
  gzip -dc "$doc/changelog.gz" | head -n1 | grep -q '^jadeotter (1\.1)' || fail "the changelog's first entry is not 1.1"
}

check_prefix /usr
check_prefix /opt/jade-otter

if [ "$failures" -ne 0 ]; then echo "$failures failures" >&2; exit 1; fi
echo "all install checks passed"
