#!/bin/bash
# Makes the sources the comparison cuts, unless they are already there: 10 and 60 minutes
# of 44.1 kHz stereo noise-like music (pink noise under swept tones, with a beat) as
# 16-bit WAV, MP3 at 192 kbit/s and Ogg Vorbis at quality 5.
#
#   make_sources.sh FOLDER
#
# Each file is written under a temporary name and moved into place when complete, so an
# interrupted run leaves nothing half-made to be taken for a source later.
set -euo pipefail

dir=${1:?usage: make_sources.sh FOLDER}
mkdir -p "$dir"

# Both channels come from one repeatable noise generator, the right one half a second
# further on, so they are unrelated and the encoders can't fold them into one.
make_ten_minutes() {
  local out=$dir/noise-10min.wav
  [ -s "$out" ] && return 0
  sox -M \
    "|sox -R -n -r 44100 -c 1 -p synth 600 pinknoise synth 600 sine mix 110-880 tremolo 3 60" \
    "|sox -R -n -r 44100 -c 1 -p synth 600.5 pinknoise synth 600.5 square mix 55:220 trim 0.5 tremolo 2 50" \
    -b 16 "$out.part.wav" vol -4dB
  mv "$out.part.wav" "$out"
}

# The hour is the ten minutes six times over: what a stretch costs to decode (Vorbis
# spends more on some sounds than on others) is then the same wherever it lies, in
# either source, and a linear decode from the start is a fair measure for random slices.
make_hour() {
  local ten=$dir/noise-10min.wav out=$dir/noise-60min.wav
  [ -s "$out" ] && return 0
  sox "$ten" "$ten" "$ten" "$ten" "$ten" "$ten" "$out.part.wav"
  mv "$out.part.wav" "$out"
}

make_mp3() {
  local out=$dir/noise-$1min.mp3
  [ -s "$out" ] && return 0
  lame --quiet -b 192 "$dir/noise-$1min.wav" "$out.part"
  mv "$out.part" "$out"
}

make_ogg() {
  local out=$dir/noise-$1min.ogg
  [ -s "$out" ] && return 0
  oggenc -Q -q 5 -o "$out.part" "$dir/noise-$1min.wav"
  mv "$out.part" "$out"
}

# Every step is single-threaded, so the independent ones run side by side.
wait_all() {
  local failed=0 pid
  for pid in "$@"; do wait "$pid" || failed=1; done
  if [ "$failed" -ne 0 ]; then
    echo "make_sources.sh: making a source failed" >&2
    exit 1
  fi
}

make_ten_minutes
make_hour
pids=()
for m in 10 60; do
  make_mp3 "$m" & pids+=($!)
  make_ogg "$m" & pids+=($!)
done
wait_all "${pids[@]}"
