#!/bin/bash
# What the machine itself gives on several cores: the same linear decode of one source
# run as N processes at once, one per processor, by slice_bench. Prints "seconds S", the
# mean of their decode times, and "slowest S". Against one decode alone, it shows how
# much dearer a decode gets when N processors work at once (shared caches, memory, the
# clock), which no scheduling of ours can win back.
#
#   decodes_at_once.sh SLICE_BENCH SOURCE FIRST_CPU N
set -euo pipefail

bench=$1 source=$2 first=$3 n=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
pids=()
for ((i = 0; i < n; i++)); do
  taskset -c $((first + i)) "$bench" decode "$source" 0 2000000 >"$out/$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || { echo "decodes_at_once.sh: a decode failed" >&2; exit 1; }
done
awk '$1 == "seconds" { s += $2; n++; if ($2 > m) m = $2 } END { printf "seconds %.6f\nslowest %.6f\n", s / n, m }' "$out"/*
