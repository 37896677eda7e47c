#!/bin/bash
# Cuts slices of many sources the way it is done without jade otter on several cores:
# one sox or ffmpeg process per slice, JOBS of them at a time (xargs -P). Prints
# "seconds S", the wall time of the whole batch.
#
#   tool_batch.sh sox|ffmpeg SLICES FOLDER JOBS
#
# SLICES lines are tab-separated "source start_frame frames start_seconds length_seconds
# name"; each slice goes to FOLDER/name. sox takes sample counts, so its positions are
# the plan's own; ffmpeg takes seconds, to the microsecond.
set -euo pipefail

tool=$1 slices=$2 folder=$3 jobs=$4
args=$(mktemp)
trap 'rm -f "$args"' EXIT

# Every slice's arguments, NUL-separated, so that xargs starts the tool itself with no
# shell in between, as the plain loop does.
while IFS=$'\t' read -r source at frames at_seconds seconds name; do
  case $tool in
    # -D: no dither, so that a 16-bit source comes out as it went in.
    sox) printf '%s\0' "$source" -b 16 "$folder/$name" trim "${at}s" "${frames}s" ;;
    ffmpeg) printf '%s\0' -ss "$at_seconds" -t "$seconds" -i "$source" -c:a pcm_s16le "$folder/$name" ;;
    *) echo "tool_batch.sh: unknown tool $tool" >&2; exit 2 ;;
  esac
done <"$slices" >"$args"

start=$(date +%s.%N)
case $tool in
  sox) xargs -0 -n 7 -P "$jobs" sox -D -q <"$args" ;;
  ffmpeg) xargs -0 -n 9 -P "$jobs" ffmpeg -nostdin -v error -y <"$args" ;;
esac
end=$(date +%s.%N)
awk -v a="$start" -v b="$end" 'BEGIN { printf "seconds %.6f\n", b - a }'
