#!/bin/bash
# The comparison `make bench` runs: jade otter's slice run against the decoding it can't
# avoid and against shell loops of sox and ffmpeg, on generated sources, printed as a
# table of times, peaks and ratios with PASS or FAIL per target; then the command-line
# slicer's rows (cli_compare.sh).
#
#   compare.sh BUILD_FOLDER [all | table | cli]     (all by default)
#
# The sources are made once and kept in BUILD_FOLDER/bench-sources; every output goes to
# a temporary folder beside them (the same disk), removed at the end. The environment
# can narrow a run: JO_BENCH_SOURCES (e.g. "mp3-10 ogg-60"; all six by default),
# JO_BENCH_REPEATS (runs of each case a target rests on, the least time kept; 3),
# JO_BENCH_LOOP (slices each sox or ffmpeg loop cuts, scaled to 1,000; 100),
# JO_BENCH_CPU (the processor every case runs on; the last one).
set -euo pipefail

build=${1:?usage: compare.sh BUILD_FOLDER [all | table | cli]}
mode=${2:-all}
here=$(cd "$(dirname "$0")" && pwd)
case $mode in
  cli) exec "$here/cli_compare.sh" "$build" ;;
  all | table) ;;
  *) echo "usage: compare.sh BUILD_FOLDER [all | table | cli]" >&2; exit 2 ;;
esac
bench=$build/bench/slice_bench
[ -x "$bench" ] || { echo "compare.sh: $bench is not built" >&2; exit 1; }
sources=$build/bench-sources
selected=${JO_BENCH_SOURCES:-mp3-10 mp3-60 ogg-10 ogg-60 wav-10 wav-60}
repeats=${JO_BENCH_REPEATS:-3}
loop=${JO_BENCH_LOOP:-100}
cpu=${JO_BENCH_CPU:-$(($(nproc) - 1))}
seed=4242
slices=1000

"$here/make_sources.sh" "$sources"

work=$(mktemp -d "$build/bench-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"

cpus=$cpu
. "$here/measure.sh"

for source in $selected; do
  format=${source%-*} minutes=${source#*-}
  file=$sources/noise-${minutes}min.$format
  [ -f "$file" ] || { echo "compare.sh: no source $file" >&2; exit 1; }
  echo "measuring $source ..." >&2
  cat "$file" >/dev/null  # every case then reads it from memory, the first as the last

  # 1: the run, random 1-second slices to files; 1b: its seeks and reads alone; 1c: as
  # many plain files of the same size; 3: the same byte count decoded linearly into
  # memory, in the run's read size; 3b: the codec library alone doing what 3 does.
  for ((run = 1; run <= repeats; run++)); do
    last=$([ "$run" = "$repeats" ] && echo keep || true)
    measure $last "$source.c1" "$bench" slices "$file" @OUT@ $slices 1000 1000 $seed
    bytes=${R[$source.c1.bytes]}
    measure "$source.c1b" "$bench" seekread "$file" $slices 1000 1000 $seed
    measure "$source.c1c" "$bench" files "$file" @OUT@ $slices $((bytes / slices))
    measure "$source.c3" "$bench" decode "$file" "$bytes" $((bytes / slices))
    measure "$source.c3b" "$bench" codec "$file" "$bytes" $((bytes / slices))
  done

  # 2: the same slices by sox and by ffmpeg, one process each; then every file of case 1
  # and of the loops against a linear decode. Case 1's files are those of its last run.
  "$bench" positions "$file" $slices 1000 1000 $seed >"$work/positions"
  measure keep "$source.sox" "$here/tool_loop.sh" sox "$file" "$work/positions" @OUT@ "$loop"
  measure keep "$source.ffmpeg" "$here/tool_loop.sh" ffmpeg "$file" "$work/positions" @OUT@ "$loop"
  measure "$source.check" "$bench" verify "$file" $slices 1000 1000 $seed \
    "ours=$work/out/$source.c1:$slices" "sox=$work/out/$source.sox:$loop" \
    "ffmpeg=$work/out/$source.ffmpeg:$loop"
  rm -rf "$work/out"/*

  # 4: one continuous song through the whole source; 4b: a linear decode, plainly written.
  for ((run = 1; run <= repeats; run++)); do
    measure "$source.c4" "$bench" song "$file" @OUT@ 1000
    measure "$source.c4b" "$bench" decodewrite "$file" @OUT@/song.wav
  done
  # 5: opening (the exact-length scan included); 5t: a second stream of the open one, as
  # a further worker makes it; 5b: decoding the whole source.
  measure "$source.c5" "$bench" open "$file" 5
  measure "$source.c5t" "$bench" twin "$file" 5
  measure "$source.c5b" "$bench" decode "$file" 0 2000000
  # 6: 10,000 slices of 10 ms; 6b: their seeks and reads alone; 6c: as many plain files.
  measure "$source.c6" "$bench" slices "$file" @OUT@ 10000 10 10 $seed
  measure "$source.c6b" "$bench" seekread "$file" 10000 10 10 $seed
  measure "$source.c6c" "$bench" files "$file" @OUT@ 10000 $((R[$source.c6.bytes] / 10000))
  rm -rf "$work/out"/*
done

# ---- the table ----

label() {
  case $1 in
    mp3-*) printf 'MP3 %s min' "${1#*-}" ;;
    ogg-*) printf 'Ogg %s min' "${1#*-}" ;;
    wav-*) printf 'WAV %s min' "${1#*-}" ;;
  esac
}
heading() {
  printf '\n%s\n%-44s' "$1" ""
  for s in $selected; do printf '%16s' "$(label "$s")"; done
  printf '\n'
}
row() {  # title, then a cell per source from the function named
  local title=$1 cell=$2 s
  printf '%-44s' "$title"
  for s in $selected; do printf '%16s' "$($cell "$s")"; done
  printf '\n'
}
seconds_and_peak() {  # "s.ss (MB)"
  have "$1.$which.seconds" || { printf -- '-'; return; }
  calc '%.2f (%.0f)' "${R[$1.$which.seconds]}, ${R[$1.$which.peak]} / 1024"
}
timed() { which=$2; row "$1" seconds_and_peak; }
scaled() {  # a tool loop's time scaled to the full count
  calc '%.1f (%.0f)' "${R[$1.$which.seconds]} * $slices / $loop, ${R[$1.$which.peak]} / 1024"
}

model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo
echo "jade otter benchmarks: $(nproc) x $model, $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "Sources: 44.1 kHz stereo noise-like music; MP3 192 kbit/s (lame), Ogg Vorbis q5 (oggenc), 16-bit WAV."
echo "Seconds of wall time for the measured part (opening apart, except in the tool loops); cases"
echo "1, 1b, 1c, 3, 3b, 4 and 4b the least of $repeats runs taken in turns. In brackets the peak"
echo "memory of the case's process (for a loop, of its largest process), MB. Every case, the"
echo "loops too, ran on processor $cpu alone."

heading "Times"
timed "1  1,000 random 1-s slices, slices mode" c1
timed "1b   the same seeks and reads, no files" c1b
timed "1c   1,000 plain files of the same size" c1c
timed "3  decode limit: same bytes, linear, memory" c3
timed "3b   the codec library alone, same bytes" c3b
which=sox; row "2  sox loop, $loop slices, x$((slices / loop))" scaled
which=ffmpeg; row "2  ffmpeg loop, $loop slices, x$((slices / loop))" scaled
timed "4  song, continuous, the whole source" c4
timed "4b   linear decode + plain write" c4b
timed "5  open, exact-length scan included (median)" c5
timed "5t   a twin of the open stream (median)" c5t
timed "5b   decoding the whole source" c5b
timed "6  10,000 random 10-ms slices" c6
timed "6b   the same seeks and reads, no files" c6b
timed "6c   10,000 plain files of the same size" c6c

heading "Where case 1's time above the decode limit goes (ms per slice)"
above() { calc '%.2f' "(${R[$1.c1.seconds]} - ${R[$1.c3.seconds]}) * 1000 / $slices"; }
seeks() { calc '%.2f' "(${R[$1.c1b.seconds]} - ${R[$1.c3.seconds]}) * 1000 / $slices"; }
files() { calc '%.2f' "(${R[$1.c1.seconds]} - ${R[$1.c1b.seconds]}) * 1000 / $slices"; }
plain1() { calc '%.2f' "${R[$1.c1c.seconds]} * 1000 / $slices"; }
layer() { calc '%.2f' "(${R[$1.c3.seconds]} - ${R[$1.c3b.seconds]}) * 1000 / $slices"; }
seeks6() { calc '%.3f' "${R[$1.c6b.seconds]} * 1000 / 10000"; }
files6() { calc '%.3f' "(${R[$1.c6.seconds]} - ${R[$1.c6b.seconds]}) * 1000 / 10000"; }
plain6() { calc '%.3f' "${R[$1.c6c.seconds]} * 1000 / 10000"; }
row "case 1 - case 3" above
row "  seeks and the reads they add (1b - 3)" seeks
row "  files: set-up, writes, close (1 - 1b)" files
row "    of which a plain file's (1c)" plain1
row "the layer over the codec library (3 - 3b)" layer
row "10-ms slices: seek and read (6b)" seeks6
row "  our file per slice (6 - 6b)" files6
row "  a plain file (6c)" plain6

heading "Slices against a linear decode by our decoder"
exact() { printf '%s/%s' "${R[$1.check.${2}_exact]}" "${R[$1.check.${2}_checked]}"; }
offset() {  # the offset most slices share, in samples, and how many share it
  printf '%+d (%s)' "${R[$1.check.${2}_common_offset]}" "${R[$1.check.${2}_common_offset_count]}"
}
difference() { printf '%s' "${R[$1.check.${2}_largest_difference]}"; }
for who in ours sox ffmpeg; do
  case $who in
    ours) title="jade otter, case 1" ;;
    sox) title="sox loop" ;;
    ffmpeg) title="ffmpeg loop" ;;
  esac
  cell() { exact "$1" "$who"; }
  row "$title: exact slices" cell
  if [ "$who" != ours ]; then
    cell() { offset "$1" "$who"; }
    row "  offset most share, samples (slices)" cell
    cell() { difference "$1" "$who"; }
    row "  largest sample difference, if not exact" cell
  fi
done

heading "Targets (ratios from this run)"
t1() { verdict "$(calc '%.2f' "${R[$1.c1.seconds]} / ${R[$1.c3.seconds]}")" 'v <= 1.15' '%sx'; }
t4() { verdict "$(calc '%.2f' "${R[$1.c4.seconds]} / ${R[$1.c4b.seconds]}")" 'v <= 1.10' '%sx'; }
# Against a tool loop, case 1 counts whole: its process's wall time, start-up and open included.
speedup() {
  calc '%.1f' "${R[$1.$2.seconds]} * $slices / $loop / ${R[$1.c1.wall]}"
}
t2sox() {
  case $1 in wav-*) printf '%sx (none)' "$(speedup "$1" sox)" ;;
    *) verdict "$(speedup "$1" sox)" 'v >= 8' '%sx' ;; esac
}
t2ffmpeg() {
  case $1 in wav-*) printf '%sx (none)' "$(speedup "$1" ffmpeg)" ;;
    *) verdict "$(speedup "$1" ffmpeg)" 'v >= 50' '%sx' ;; esac
}
texact() {
  local k=$1.check
  if [ "${R[$k.ours_exact]}" = "${R[$k.ours_checked]}" ] && [ "${R[$k.ours_files_wrong_length]}" = 0 ]; then
    printf 'PASS'
  else printf 'FAIL'; fi
}
tpeak() {
  local format=${1%-*}
  if [ "${1#*-}" != 60 ] || ! have "$format-10.c1.peak"; then printf -- '-'; return; fi
  verdict "$(calc '%+.1f' "(${R[$1.c1.peak]} - ${R[$format-10.c1.peak]}) / 1024")" 'v <= 8' '%s MB'
}
topen() {
  local share
  share=$(calc '%.2f' "${R[$1.c5.seconds]} * 100 / ${R[$1.c5b.seconds]}")
  if [ "$1" = mp3-60 ]; then verdict "$share" 'v < 2' '%s%%'; else printf '%s%% (none)' "$share"; fi
}
row "1 <= 1.15 x 3 (decode limit)" t1
row "4 <= 1.10 x 4b (linear decode + write)" t4
row "1 >= 8x faster than the sox loop" t2sox
row "1 >= 50x faster than the ffmpeg loop" t2ffmpeg
row "every slice of 1 sample-exact" texact
row "peak of 1: 60 min - 10 min <= 8 MB" tpeak
row "open < 2% of decoding it (60-min MP3)" topen
echo
echo "Against a loop, case 1 counts whole: its process's wall time, start-up and open included."
echo "sox decodes MP3 with libmad, which keeps the encoder's delay and the info frame, so its"
echo "MP3 slices start late by the offset shown; ffmpeg takes positions in seconds (to 1 us)."
echo "Decoders other than ours may differ from it by a least step or so in sample values."

if [ "$mode" = all ]; then
  echo
  "$here/cli_compare.sh" "$build"
fi
