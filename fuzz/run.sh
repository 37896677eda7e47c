#!/usr/bin/env bash
# Runs every fuzzer for FUZZ_SECONDS (default 300) each, FUZZ_JOBS processes of each
# (default 1), side by side, from the seed corpora, and fails when any of them finds a crash, a hang, a leak or a broken promise.
#   fuzz/run.sh BUILD_DIR
# Findings are kept in BUILD_DIR/fuzz-findings/TARGET; the grown corpora in
# BUILD_DIR/fuzz-corpus/TARGET, so that a second run starts where the first stopped.
set -uo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
seconds=${FUZZ_SECONDS:-300}
here=$(cd "$(dirname "$0")" && pwd)
seeds="$build/fuzz-seeds"
"$here/make_corpus.sh" "$seeds" >/dev/null || exit 1

# Leaks the codec libraries make and no caller can free are listed, and explained, in
# leak_suppressions.txt. Allocation stacks two frames deep keep each entry to memory the
# named library allocated itself; to see where a leak comes from, run the target again on
# the kept input with ASAN_OPTIONS=fast_unwind_on_malloc=0.
export LSAN_OPTIONS="suppressions=$here/leak_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="malloc_context_size=2${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

targets="stream_fuzzer mpeg_fuzzer vorbis_fuzzer opus_fuzzer flac_fuzzer lavc_fuzzer sndfile_fuzzer slicing_fuzzer"
jobs=${FUZZ_JOBS:-1}
pids=()
for target in $targets; do
  kind=${target%_fuzzer}
  case $kind in stream | slicing) kind=all ;; esac
  corpus="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  mkdir -p "$corpus" "$findings"
  # Several processes of one target share its corpus folder, and so what each finds new.
  for job in $(seq 1 "$jobs"); do
    # The cases kept from earlier findings go in too: each must stay fixed.
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "$seeds/$kind" "$here/regressions" >"$build/fuzz-$target-$job.log" 2>&1 &
    pids+=("$target:$job:$!")
  done
done

failed=0
declare -A runs status
for entry in "${pids[@]}"; do
  IFS=: read -r target job pid <<<"$entry"
  if ! wait "$pid"; then status[$target]=FOUND; failed=1; fi
  n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$target-$job.log" | grep -o '[0-9]*$')
  runs[$target]=$(( ${runs[$target]:-0} + ${n:-0} ))
done
for target in $targets; do
  printf '%-16s %-6s %10s runs in %ss by %s process(es)   (logs: %s)\n' "$target" "${status[$target]:-ok}" \
    "${runs[$target]}" "$seconds" "$jobs" "$build/fuzz-$target-*.log"
done
[ $failed -eq 0 ] || echo "fuzz: findings are in $build/fuzz-findings" >&2
exit $failed
