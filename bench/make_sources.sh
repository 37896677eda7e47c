#!/bin/bash
# Makes the sources the comparison cuts, unless they are already there: 10 and 60 minutes
# of 44.1 kHz stereo noise-like music (pink noise under swept tones, with a beat) as
# 16-bit WAV, MP3 at 192 kbit/s and Ogg Vorbis at quality 5, and the ten minutes as Ogg
# Opus at 128 kbit/s and as AAC in M4A at 192 kbit/s by ffmpeg's own encoder, noise
# substitution on as it comes ("main"); and for the
# command line's batch, twenty different ten-minutes as MP3 and Ogg, noise-10min-s01 to
# noise-10min-s20 ("batch").
#
#   make_sources.sh FOLDER [main] [batch]     (main alone by default)
#
# Each file is written under a temporary name and moved into place when complete, so an
# interrupted run leaves nothing half-made to be taken for a source later.
set -euo pipefail

dir=${1:?usage: make_sources.sh FOLDER [main] [batch]}
shift
sets=${*:-main}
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

make_opus() {
  local out=$dir/noise-$1min.opus
  [ -s "$out" ] && return 0
  opusenc --quiet --bitrate 128 "$dir/noise-$1min.wav" "$out.part"
  mv "$out.part" "$out"
}

make_m4a() {
  local out=$dir/noise-$1min.m4a
  [ -s "$out" ] && return 0
  ffmpeg -nostdin -loglevel error -y -i "$dir/noise-$1min.wav" -c:a aac -b:a 192k -f mp4 "$out.part"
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

make_main() {
  make_ten_minutes
  make_hour
  local pids=() m
  for m in 10 60; do
    make_mp3 "$m" & pids+=($!)
    make_ogg "$m" & pids+=($!)
  done
  make_opus 10 & pids+=($!)
  make_m4a 10 & pids+=($!)
  wait_all "${pids[@]}"
}

# The batch: seeds 1 to 20 of the same generator. sox's noise is repeatable but takes no
# seed, so a seed picks a stretch of one long repeatable noise (seed s from 600 (s - 1)
# seconds on; no two sources share any of it) and moves the tones and the beat.
batch_seeds=20
batch_noise=$dir/batch-noise.wav  # kept only until the batch is made

batch_done() {
  local s
  for ((s = 1; s <= batch_seeds; s++)); do
    [ -s "$(printf '%s/noise-10min-s%02d.mp3' "$dir" "$s")" ] || return 1
    [ -s "$(printf '%s/noise-10min-s%02d.ogg' "$dir" "$s")" ] || return 1
  done
}

make_batch_source() {
  local seed=$1 stem at f beat beat2
  stem=$(printf '%s/noise-10min-s%02d' "$dir" "$seed")
  at=$((600 * (seed - 1)))
  f=$(awk -v s="$seed" 'BEGIN { printf "%.4f", 2 ^ ((s - 1) / 20) }')  # an octave over the seeds
  beat=$(awk -v s="$seed" 'BEGIN { printf "%.2f", 2 + (s - 1) % 5 * 0.5 }')
  beat2=$(awk -v b="$beat" 'BEGIN { printf "%.2f", b + 1 }')
  if [ ! -s "$stem.mp3" ] || [ ! -s "$stem.ogg" ]; then
    sox -M \
      "|sox $batch_noise -p trim $at 600 synth 600 sine mix $(calc_hz 110 "$f")-$(calc_hz 880 "$f") tremolo $beat2 60" \
      "|sox $batch_noise -p trim $at.5 600 synth 600 square mix $(calc_hz 55 "$f"):$(calc_hz 220 "$f") tremolo $beat 50" \
      -b 16 "$stem.part.wav" vol -4dB
    local pids=()
    if [ ! -s "$stem.mp3" ]; then
      (lame --quiet -b 192 "$stem.part.wav" "$stem.mp3.part" && mv "$stem.mp3.part" "$stem.mp3") & pids+=($!)
    fi
    if [ ! -s "$stem.ogg" ]; then
      (oggenc -Q -q 5 -o "$stem.ogg.part" "$stem.part.wav" && mv "$stem.ogg.part" "$stem.ogg") & pids+=($!)
    fi
    wait_all "${pids[@]}"
    rm -f "$stem.part.wav"
  fi
}

calc_hz() { awk -v a="$1" -v f="$2" 'BEGIN { printf "%.2f", a * f }'; }

# Three sources at a time, each with its two encoders side by side.
make_batch() {
  batch_done && return 0
  echo "making the batch sources (a few minutes, once) ..." >&2
  if [ ! -s "$batch_noise" ]; then
    sox -R -n -r 44100 -c 1 -b 16 "$batch_noise.part.wav" synth $((600 * batch_seeds + 1)) pinknoise
    mv "$batch_noise.part.wav" "$batch_noise"
  fi
  local s pids=() failed=0
  for ((s = 1; s <= batch_seeds; s++)); do
    make_batch_source "$s" & pids+=($!)
    if [ "${#pids[@]}" -ge 3 ]; then
      wait "${pids[0]}" || failed=1
      pids=("${pids[@]:1}")
    fi
  done
  for s in "${pids[@]}"; do wait "$s" || failed=1; done
  [ "$failed" -eq 0 ] || { echo "make_sources.sh: making a batch source failed" >&2; exit 1; }
  rm -f "$batch_noise"
}

for set in $sets; do
  case $set in
    main) make_main ;;
    batch) make_batch ;;
    *) echo "make_sources.sh: unknown set $set (main, batch)" >&2; exit 2 ;;
  esac
done
