#!/bin/bash
# Cuts the first COUNT slices of a positions list the way it is done without jade otter:
# a shell loop that starts one sox or ffmpeg process per slice. Prints "seconds S", the
# wall time of the whole loop.
#
#   tool_loop.sh sox|ffmpeg SOURCE POSITIONS FOLDER COUNT
#
# POSITIONS lines are "start_frame frames start_seconds length_seconds"; slice i goes to
# FOLDER/sNNN.wav, as jade otter names it. sox takes sample counts, so its positions are
# the run's own; ffmpeg takes seconds, to the microsecond.
set -euo pipefail

tool=$1 source=$2 positions=$3 folder=$4 count=$5

start=$(date +%s.%N)
i=0
while [ "$i" -lt "$count" ] && read -r at frames at_seconds seconds; do
  i=$((i + 1))
  printf -v out '%s/s%03d.wav' "$folder" "$i"
  case $tool in
    # -D: no dither, so that a 16-bit source comes out as it went in.
    sox) sox -D -q "$source" -b 16 "$out" trim "${at}s" "${frames}s" ;;
    ffmpeg) ffmpeg -nostdin -v error -y -ss "$at_seconds" -t "$seconds" -i "$source" -c:a pcm_s16le "$out" ;;
    *) echo "tool_loop.sh: unknown tool $tool" >&2; exit 2 ;;
  esac
done <"$positions"
end=$(date +%s.%N)
awk -v a="$start" -v b="$end" 'BEGIN { printf "seconds %.6f\n", b - a }'
