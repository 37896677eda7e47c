#!/usr/bin/env bash
# Drives the real program in a virtual X display with synthetic mouse and keyboard
# input, as a person would: browse to an MP3, GO with the defaults, then one song in
# continuous order, then a base name longer than the field takes, then a refused
# setting. Checks the files it leaves.
#   dialog_e2e.sh PROGRAM AUDIO_TOOL [SCREENSHOT.png]
set -euo pipefail
program=$(readlink -f "$1")
audio_tool=$(readlink -f "$2")
screenshot=${3:-}

work=$(mktemp -d /tmp/jadeotter-e2e-XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# A display of our own; Xvfb picks a free number and tells it through a pipe.
exec 3> >(cat > "$work/display")
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

step "making a 10-second MP3"
mkdir "$work/run" "$work/music"
"$audio_tool" make mp3 10 "$work/music/song.mp3"
"$audio_tool" decode "$work/music/song.mp3" "$work/decoded.raw"

step "starting the program"
cd "$work/run"
"$program" >"$work/app.log" 2>&1 &
app_pid=$!
dialog=$(timeout 20 xdotool search --sync --onlyvisible --name '^jade otter 1\.1$' | head -n1) ||
  fail "the dialog did not appear: $(cat "$work/app.log")"

# Controls are placed in dialog units; the window is 322 x 135 of them.
eval "$(xdotool getwindowgeometry --shell "$dialog")"
win_x=$X win_y=$Y win_w=$WIDTH win_h=$HEIGHT
click_at() {  # dialog units x y
  local px=$((win_x + $1 * win_w / 322)) py=$((win_y + $2 * win_h / 135))
  xdotool mousemove --sync "$px" "$py" click 1
  sleep 0.3
}
replace_text_at() {  # dialog units x y, new text
  click_at "$1" "$2"
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 20 "$3"
}
finished() {  # path: the header's RIFF size has been patched to match the file
  [ -f "$1" ] && [ "$(od -An -tu4 -j4 -N4 "$1" | tr -d ' ')" = "$(($(stat -c %s "$1") - 8))" ]
}
wait_until_finished() {  # path
  for _ in $(seq 200); do finished "$1" && return 0; sleep 0.1; done
  fail "$1 was not finished (has $(stat -c %s "$1" 2>/dev/null || echo no) bytes)"
}

step "browse, type the MP3's path, accept"
click_at 262 22
chooser=$(timeout 20 xdotool search --sync --onlyvisible --name '.' | grep -vx "$dialog" | tail -n1) ||
  fail "no file dialog"
xdotool windowfocus --sync "$chooser" 2>/dev/null || true
sleep 0.5
xdotool type --delay 20 "$work/music/song.mp3"
xdotool key Return
sleep 1

step "GO with the defaults"
click_at 278 115
wait_until_finished "$work/run/jadeotter005.wav"
for i in 1 2 3 4 5; do
  f="$work/run/jadeotter00$i.wav"
  [ -f "$f" ] || fail "no jadeotter00$i.wav"
  soxi "$f" >/dev/null || fail "sox can't read jadeotter00$i.wav"
  # 176,000 bytes (1000 ms at 176 bytes a millisecond) of the source at a drawn place
  "$audio_tool" check-slice "$f" "$work/decoded.raw" 176000 || fail "jadeotter00$i.wav is not the audio at its place"
done
full=$(for i in 1 2 3 4 5; do stat -c %s "$work/run/jadeotter00$i.wav"; done | grep -c "^$((44 + 176000))$")
echo "   $full of 5 slices hold a whole second (the others start less than a second from the end)"
[ -n "$screenshot" ] && import -window root -crop "${win_w}x${win_h}+${win_x}+${win_y}" "$screenshot"

step "song, continuous"
click_at 23 75   # song
click_at 80 75   # continuous
click_at 278 115
wait_until_finished "$work/run/jadeotter.wav"
[ "$(stat -c %s "$work/run/jadeotter.wav")" = $((44 + 880000)) ] || fail "jadeotter.wav is not 44 + 880000 bytes"
cmp -n 880000 <(tail -c +45 "$work/run/jadeotter.wav") "$work/decoded.raw" ||
  fail "jadeotter.wav is not the start of the decoded audio"
soxi "$work/run/jadeotter.wav" >/dev/null || fail "sox can't read jadeotter.wav"

step "a long base name with a folder part: the files go where the field says"
mkdir "$work/run/Klänge"
click_at 23 60   # slices
# What the field shows, read back through the clipboard as another program would. On a
# busy machine xdotool can drop a typed non-ASCII key, so the typing gets three tries.
for _ in 1 2 3; do
  replace_text_at 153 107 "Klänge/my_sample_pack_folder/kick"
  xdotool key --clearmodifiers ctrl+a ctrl+c
  sleep 0.3
  shown=$(xclip -o -selection clipboard)
  [ "$shown" = "Klänge/my_sample_pack_folder" ] && break
done
[ "$shown" = "Klänge/my_sample_pack_folder" ] || fail "the field shows '$shown', not the 29 bytes the run reads"
click_at 278 115
wait_until_finished "$work/run/${shown}005.wav"
for i in 1 2 3 4 5; do
  "$audio_tool" check-slice "$work/run/${shown}00$i.wav" "$work/decoded.raw" 176000 ||
    fail "${shown}00$i.wav is not the audio at its place"
done
listed=$(cd "$work/run" && find . -newer "$work/run/jadeotter.wav" -type f | sort | tr '\n' ' ')
[ "$listed" = "$(for i in 1 2 3 4 5; do printf './%s00%d.wav ' "$shown" "$i"; done)" ] ||
  fail "the run wrote other files: $listed"

step "a refused setting shows its box"
replace_text_at 290 57 2000
click_at 278 115
timeout 10 xdotool search --sync --onlyvisible --name '^jade otter - error$' >/dev/null ||
  fail "no refusal box"
xdotool key Return  # the box has the focus
sleep 0.5
[ -z "$(xdotool search --onlyvisible --name '^jade otter - error$' || true)" ] || fail "the refusal box stayed open"

step "Escape ends the program with exit code 0"
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
click_at 153 107
xdotool key Escape
status=0
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
wait "$app_pid" || status=$?
app_pid=""
[ "$status" = 0 ] || fail "exit code $status"
echo "end-to-end: all steps passed"
