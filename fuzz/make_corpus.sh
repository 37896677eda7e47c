#!/usr/bin/env bash
# Seed corpora for the fuzzers: small valid files of every format the decoder reads, each
# followed by a plan of eight seeks and reads (the tail the fuzzers take their plan from).
#   fuzz/make_corpus.sh OUT    makes OUT/mpeg, OUT/vorbis, OUT/opus, OUT/flac, OUT/lavc, OUT/sndfile and OUT/all
set -euo pipefail
out=${1:?usage: make_corpus.sh OUT}
rm -rf "$out"
mkdir -p "$out"/{mpeg,vorbis,opus,flac,lavc,sndfile,all}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Music-like enough for the lossy encoders: two tones and a little noise.
tone() {  # tone SECONDS RATE CHANNELS OUT [sox output options...]
  local seconds=$1 rate=$2 channels=$3 target=$4
  shift 4
  sox -n -r "$rate" -c "$channels" "$@" "$target" synth "$seconds" sine 220 sine 331 \
    remix - gain -6 2>/dev/null ||
    sox -n -r "$rate" -c "$channels" "$@" "$target" synth "$seconds" sine 220 gain -6
}

seed() {  # seed KIND FILE: adds FILE with a plan to OUT/KIND and OUT/all
  local kind=$1 file=$2 name
  name=$(basename "$file")
  # Eight steps of 4 bytes (a 24-bit place and a read size), then the step count.
  { cat "$file"; printf '\x10\x00\x80\x03\xff\xff\x7f\x07\x00\x00\x00\x05\x33\x33\xf3\x04'
    printf '\x01\x00\x00\x01\x00\x40\x00\x06\x99\x99\x99\x02\xff\xff\xff\x05\x08'; } > "$out/$kind/$name"
  cp "$out/$kind/$name" "$out/all/$name"
}

# libsndfile's containers and encodings
tone 0.2 8000 1 "$work/pcm16-mono.wav" -e signed -b 16
tone 0.1 22050 2 "$work/pcm16-stereo.wav" -e signed -b 16
tone 0.2 8000 1 "$work/pcm8.wav" -e unsigned -b 8
tone 0.1 8000 2 "$work/pcm24.wav" -e signed -b 24
tone 0.1 8000 1 "$work/float.wav" -e floating-point -b 32
tone 0.3 8000 1 "$work/ima-adpcm.wav" -e ima-adpcm
tone 0.3 8000 1 "$work/ms-adpcm.wav" -e ms-adpcm
tone 0.3 8000 1 "$work/gsm.wav" -e gsm-full-rate
tone 0.2 8000 1 "$work/ulaw.wav" -e u-law
tone 0.1 8000 6 "$work/six.wav" -e signed -b 16
tone 0.2 8000 1 "$work/pcm16.aiff" -e signed -b 16
tone 0.2 8000 1 "$work/pcm16.au" -e signed -b 16
tone 0.2 8000 1 "$work/pcm16.w64" -e signed -b 16
tone 0.2 8000 1 "$work/pcm16.caf" -e signed -b 16
for f in "$work"/*; do [ -f "$f" ] && seed sndfile "$f"; done

# FLAC by the flac tool: 8 to 24 bits, small and large blocks, a stream cut at a frame
# (no "fLaC", no metadata), one cut short, one after an ID3v2 tag. 12 and 20 bits come
# from an extensible WAV whose samples have their unused low bits zero.
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
wavx() {  # wavx BITS CONTAINER CHANNELS RATE RAW OUT
  local bits=$1 container=$2 channels=$3 rate=$4 raw=$5 target=$6 size
  size=$(stat -c %s "$raw")
  { printf RIFF; le32 $((4 + 8 + 40 + 8 + size)); printf 'WAVEfmt '; le32 40; le16 65534; le16 "$channels"
    le32 "$rate"; le32 $((rate * channels * container / 8)); le16 $((channels * container / 8)); le16 "$container"
    le16 22; le16 "$bits"; le32 0; printf '\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
    printf data; le32 "$size"; cat "$raw"; } > "$target"
}
flacwork="$work/flac"
mkdir -p "$flacwork"
tone 0.2 8000 2 "$flacwork/s16.wav" -e signed -b 16
tone 0.2 8000 1 "$flacwork/u8.wav" -e unsigned -b 8
tone 0.1 8000 2 "$flacwork/s24.wav" -e signed -b 24
tone 0.2 8000 2 "$flacwork/s8.raw" -e signed -b 8 -t raw
sox -t raw -r 8000 -c 2 -b 8 -e signed "$flacwork/s8.raw" -b 16 -t raw "$flacwork/s16.raw"
wavx 12 16 2 8000 "$flacwork/s16.raw" "$flacwork/x12.wav"
tone 0.2 8000 1 "$flacwork/m16.raw" -e signed -b 16 -t raw
sox -t raw -r 8000 -c 1 -b 16 -e signed "$flacwork/m16.raw" -b 24 -t raw "$flacwork/m24.raw"
wavx 20 24 1 8000 "$flacwork/m24.raw" "$flacwork/x20.wav"
enc() { flac -s -f "$@" 2>/dev/null; }
enc "$flacwork/s16.wav" -o "$work/pcm16.flac"
enc "$flacwork/u8.wav" -o "$work/pcm8.flac"
enc -b 192 "$flacwork/s24.wav" -o "$work/pcm24-blocks192.flac"
enc "$flacwork/x12.wav" -o "$work/pcm12.flac"
enc --lax -b 16 "$flacwork/x20.wav" -o "$work/pcm20-blocks16.flac"
# The frames alone: past "fLaC" and each metadata block (a type byte whose top bit marks
# the last, then a 3-byte length).
enc -b 576 --no-padding "$flacwork/s16.wav" -o "$flacwork/blocks576.flac"
at=4
while :; do
  read -r kind b1 b2 b3 < <(od -An -tu1 -j $at -N 4 "$flacwork/blocks576.flac")
  at=$((at + 4 + b1 * 65536 + b2 * 256 + b3))
  [ "$kind" -ge 128 ] && break
done
tail -c +$((at + 1)) "$flacwork/blocks576.flac" > "$work/frames-only.flac"
head -c $(($(stat -c %s "$flacwork/blocks576.flac") * 2 / 3)) "$flacwork/blocks576.flac" > "$work/cut-short.flac"
{ printf 'ID3\x04\x00\x00\x00\x00\x00\x10'; head -c 16 /dev/zero; cat "$work/pcm12.flac"; } > "$work/tagged.flac"
for f in "$work"/*.flac; do seed flac "$f"; done

# Ogg Vorbis (sox's own encoder: libvorbis)
tone 0.3 8000 1 "$work/mono.ogg"
tone 0.3 22050 2 "$work/stereo.ogg"
tone 0.2 8000 3 "$work/three.ogg"
for f in "$work"/*.ogg; do seed vorbis "$f"; done

# Ogg Opus (opusenc): CELT, SILK, hybrid, 6 channels; and one past a block's start
tone 0.3 48000 2 "$work/stereo.wav" -e signed -b 16
tone 0.3 16000 1 "$work/voice.wav" -e signed -b 16
tone 0.2 48000 6 "$work/six.wav" -e signed -b 16
tone 11 16000 1 "$work/long.wav" -e signed -b 16
opusenc --quiet "$work/stereo.wav" "$work/celt.opus"
opusenc --quiet --bitrate 8 "$work/voice.wav" "$work/silk.opus"
opusenc --quiet --bitrate 24 "$work/stereo.wav" "$work/hybrid.opus"
opusenc --quiet --bitrate 64 "$work/six.wav" "$work/six.opus"
opusenc --quiet --bitrate 6 "$work/long.wav" "$work/long.opus"
for f in "$work"/*.opus; do seed opus "$f"; done

# MPEG audio: layer III, layer II, and layer I by hand (no encoder here writes it)
tone 0.3 22050 2 "$work/pcm.wav" -e signed -b 16
if tone 0.3 8000 1 "$work/mono.mp3" -C 8 && tone 0.3 44100 2 "$work/stereo.mp3" -C 128; then
  seed mpeg "$work/mono.mp3"
  seed mpeg "$work/stereo.mp3"
else
  echo "make_corpus: sox writes no MP3 here (libsox-fmt-mp3), so the corpus has none" >&2
fi
twolame --quiet -b 64 "$work/pcm.wav" "$work/layer2.mp2"
seed mpeg "$work/layer2.mp2"
# 20 frames of MPEG-1 layer I, 192 kbit/s, 44.1 kHz, stereo, all bit allocations zero.
for _ in $(seq 20); do printf '\xff\xff\x60\x00'; head -c 204 /dev/zero; done > "$work/layer1.mp1"
seed mpeg "$work/layer1.mp1"
# An ID3v2 tag in front of layer II
{ printf 'ID3\x04\x00\x00\x00\x00\x00\x10'; head -c 16 /dev/zero; cat "$work/layer2.mp2"; } > "$work/tagged.mp2"
seed mpeg "$work/tagged.mp2"

# AAC and Apple Lossless, through libavformat: M4A with its index at the end and first,
# QuickTime, bare ADTS frames, mono and stereo, 16- and 24-bit lossless, beside a video.
# Formats refused by name, for the fuzzers that open whole files: their recognition walks
# MP4 boxes and Ogg first pages. An Ogg video with Vorbis sound opens, and so does
# ffmpeg's Ogg Opus.
if command -v ffmpeg >/dev/null; then
  encoded() {  # encoded NAME FFMPEG-ARGUMENTS...: a seed of the AAC and ALAC backend
    local name=$1
    shift
    ffmpeg -nostdin -loglevel error -y "$@" "$work/$name" && seed lavc "$work/$name"
  }
  made() {  # made NAME FFMPEG-ARGUMENTS...: a seed in OUT/all alone
    local name=$1
    shift
    ffmpeg -nostdin -loglevel error -y "$@" "$work/$name" &&
      { cat "$work/$name"; printf '\x10\x00\x80\x03\x00\x40\x00\x06\x02'; } > "$out/all/$name"
  }
  video=(-f lavfi -i testsrc=size=32x24:rate=5:duration=0.4)
  encoded aac.m4a -i "$work/pcm.wav" -t 0.2 -c:a aac -b:a 48k -f mp4
  encoded aac-nopns-first.m4a -i "$work/pcm.wav" -t 0.2 -ac 1 -c:a aac -aac_pns 0 -movflags +faststart -f mp4
  encoded alac.mov -i "$work/pcm.wav" -t 0.2 -c:a alac -movflags +faststart -f mov
  encoded alac24.m4a -i "$work/pcm.wav" -t 0.1 -c:a alac -sample_fmt s32p -f mp4
  encoded bare.aac -i "$work/pcm.wav" -t 0.2 -c:a aac -b:a 32k -f adts
  encoded video-aac.mp4 "${video[@]}" -i "$work/pcm.wav" -t 0.2 -c:v mpeg4 -c:a aac -f mp4
  made mp3.m4a -i "$work/pcm.wav" -t 0.2 -c:a libmp3lame -f mp4
  made opus.ogg -i "$work/pcm.wav" -t 0.2 -c:a libopus -f ogg
  made theora-vorbis.ogv "${video[@]}" -i "$work/pcm.wav" -c:v libtheora -c:a libvorbis -f ogg
fi

echo "make_corpus: $(ls "$out/all" | wc -l) seeds in $out"
