#!/bin/bash
# The command-line slicer's rows of `make bench`: jadeotter-cli against one linear decode
# of its source, against itself on 1 to 8 cores, and in a batch of twenty sources against
# sox and ffmpeg run by `xargs -P` on as many cores and against the dialog's run; every
# slice it writes checked against a linear decode. Wall time and peak memory per case,
# PASS or FAIL per target, all from one run.
#
#   cli_compare.sh BUILD_FOLDER         (or: compare.sh BUILD_FOLDER cli)
#
# The environment can narrow a run: JO_BENCH_FORMATS ("mp3 ogg"), JO_BENCH_CLI_PARTS
# (any of "single scaling batch"), JO_BENCH_REPEATS (runs of each timed case, taken in
# turns, the least time kept; 3), JO_BENCH_CLI_JOBS (the worker counts of the scaling
# rows; "1 2 4 8"), JO_BENCH_BATCH_JOBS (the batch's cores; 8), JO_BENCH_BATCH_LOOP
# (slices of each source the sox and ffmpeg batches cut, scaled to 200; 50), JO_BENCH_CPU
# (the last processor used; a case with N workers runs on the N up to it; the last one),
# JO_BENCH_FIGURES (a file to write every figure to, user and system seconds included).
# The ten-minute rows also cut the same slices with 8 workers (JO_BENCH_TEN_JOBS).
set -euo pipefail

build=${1:?usage: cli_compare.sh BUILD_FOLDER}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bench/slice_bench
cli=$build/jadeotter-cli
[ -x "$bench" ] || { echo "cli_compare.sh: $bench is not built" >&2; exit 1; }
[ -x "$cli" ] || { echo "cli_compare.sh: $cli is not built" >&2; exit 1; }
sources=$build/bench-sources
formats=${JO_BENCH_FORMATS:-mp3 ogg}
# The ten-minute rows also cut Opus and AAC (M4A), which have no hour or batch sources.
single_formats=${JO_BENCH_SINGLE_FORMATS:-$formats opus m4a}
parts=${JO_BENCH_CLI_PARTS:-single scaling batch}
repeats=${JO_BENCH_REPEATS:-3}
scaling_jobs=${JO_BENCH_CLI_JOBS:-1 2 4 8}
batch_jobs=${JO_BENCH_BATCH_JOBS:-8}
ten_jobs=${JO_BENCH_TEN_JOBS:-8}
loop=${JO_BENCH_BATCH_LOOP:-50}
last_cpu=${JO_BENCH_CPU:-$(($(nproc) - 1))}
seed=4242
slices=1000       # of one source, in the single and scaling rows
batch_slices=200  # of each batch source
batch_count=20

needed="$scaling_jobs $batch_jobs"
if [[ " $parts " == *" single "* ]]; then needed+=" $ten_jobs"; fi
for n in $needed; do
  [ "$n" -le $((last_cpu + 1)) ] || { echo "cli_compare.sh: $n workers need $n processors up to $last_cpu" >&2; exit 1; }
done
[ "$loop" -le "$batch_slices" ] || { echo "cli_compare.sh: JO_BENCH_BATCH_LOOP is at most $batch_slices" >&2; exit 1; }

wants() { [[ " $parts " == *" $1 "* ]]; }

# The twenty batch sources only when the batch rows are asked for.
"$here/make_sources.sh" "$sources" main $(wants batch && echo batch)

work=$(mktemp -d "$build/bench-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"
. "$here/measure.sh"

# The processors a case with N workers runs on: the N up to the last one.
on() { cpus=$(($1 < 2 ? last_cpu : last_cpu - $1 + 1))-$last_cpu; }


# The named columns of a CSV manifest's rows, tab-separated. Our paths hold no comma or
# quote, so a plain split is enough; a quoted field stops the run rather than be misread.
columns() {
  local file=$1
  shift
  awk -F, -v want="$*" '
    NR == 1 { n = split(want, names, " "); for (i = 1; i <= NF; i++) at[$i] = i
              for (i = 1; i <= n; i++) if (!(names[i] in at)) { print "no column " names[i] > "/dev/stderr"; exit 1 }
              next }
    /"/ { print "a quoted field in line " NR > "/dev/stderr"; exit 1 }
    NF { line = ""; for (i = 1; i <= n; i++) line = line (i > 1 ? "\t" : "") $(at[names[i]]); print line }
  ' "$file"
}

cut_args() {  # the options every run of ours shares: COUNT SEED, then the rest
  local count=$1
  shift
  printf '%s\n' -n "$count" --min 1000 --max 1000 --seed "$seed" "$@"
}

# Every slice of the kept runs against a linear decode; the figures go under KEY.
check() {
  local key=$1
  shift
  cpus=$last_cpu
  measure "$key" "$bench" manifest "$@"
}

# ---- 1,000 random 1-s slices of ten minutes, one worker against one linear decode and
# against $ten_jobs workers ----
if wants single; then
  for format in $single_formats; do
    file=$sources/noise-10min.$format
    echo "measuring $format: 10 minutes, --jobs 1 against a linear decode ..." >&2
    cat "$file" >/dev/null
    for ((run = 1; run <= repeats; run++)); do
      last=$([ "$run" = "$repeats" ] && echo keep || true)
      on 1
      measure $last "$format.single" "$cli" $(cut_args $slices --jobs 1) -o @OUT@ --manifest @OUT@/manifest.csv "$file"
      on "$ten_jobs"
      measure $last "$format.ten" "$cli" $(cut_args $slices --jobs "$ten_jobs") -o @OUT@ --manifest @OUT@/manifest.csv "$file"
      on 1
      measure "$format.decode" "$bench" decode "$file" 0 2000000
      on "$ten_jobs"
      measure "$format.decodes" "$here/decodes_at_once.sh" "$bench" "$file" $((last_cpu - ten_jobs + 1)) "$ten_jobs"
      on 1
      measure "$format.start" "$cli" --version
      # The same slices resampled and mixed down, and as FLAC (kept: their size is a row).
      measure "$format.rate" "$cli" $(cut_args $slices --jobs 1 --rate 16000 --channels 1) -o @OUT@ "$file"
      measure $last "$format.flac" "$cli" $(cut_args $slices --jobs 1 --format flac) -o @OUT@ "$file"
    done
    check "$format.single.check" "ours=$work/out/$format.single/manifest.csv" "ten=$work/out/$format.ten/manifest.csv"
    R[$format.wav_bytes]=$(find "$work/out/$format.single" -name '*.wav' -printf '%s\n' | awk '{ n += $1 } END { print n }')
    R[$format.flac_bytes]=$(find "$work/out/$format.flac" -name '*.flac' -printf '%s\n' | awk '{ n += $1 } END { print n }')
    rm -rf "$work/out"/*
  done
fi

# ---- 1,000 random 1-s slices of an hour on 1 to 8 workers ----
if wants scaling; then
  for format in $formats; do
    file=$sources/noise-60min.$format
    echo "measuring $format: 60 minutes, --jobs $scaling_jobs ..." >&2
    cat "$file" >/dev/null
    for ((run = 1; run <= repeats; run++)); do
      last=$([ "$run" = "$repeats" ] && echo keep || true)
      for n in $scaling_jobs; do
        on "$n"
        measure $last "$format.j$n" "$cli" $(cut_args $slices --jobs "$n") -o @OUT@ --manifest @OUT@/manifest.csv "$file"
      done
      # What comes before any worker cuts: the open, its exact-length scan and the plan.
      on 1
      measure "$format.plan" "$cli" $(cut_args $slices --jobs 1) --dry-run "$file"
    done
    manifests=()
    for n in $scaling_jobs; do manifests+=("j$n=$work/out/$format.j$n/manifest.csv"); done
    check "$format.scaling.check" "${manifests[@]}"
    rm -rf "$work/out"/*
  done
fi

# ---- twenty sources of ten minutes, 200 slices each ----
if wants batch; then
  for format in $formats; do
    batch=()
    for ((s = 1; s <= batch_count; s++)); do batch+=("$(printf '%s/noise-10min-s%02d.%s' "$sources" "$s" "$format")"); done
    echo "measuring $format: a batch of $batch_count sources, ${batch_slices} slices each ..." >&2
    cat "${batch[@]}" >/dev/null

    # The plans, from the program itself: the tool loops cut the default plan's slices
    # (the first $loop of each source), the dialog's run gets each source's seed.
    "$cli" $(cut_args $batch_slices) --dry-run "${batch[@]}" >"$work/plan.csv"
    "$cli" $(cut_args $batch_slices) --dialog-draws --dry-run "${batch[@]}" >"$work/plan-dialog.csv"
    columns "$work/plan.csv" source first_frame frames rate file slice |
      awk -F'\t' -v loop="$loop" '$6 <= loop {
        n = split($5, path, "/")
        printf "%s\t%s\t%s\t%.6f\t%.6f\t%s\n", $1, $2, $3, $2 / $4, $3 / $4, path[n] }' >"$work/tool-slices"
    mapfile -t dialog_sources < <(columns "$work/plan-dialog.csv" source seed | awk -F'\t' '!seen[$1]++ { print $1 "=" $2 }')
    [ "${#dialog_sources[@]}" = "$batch_count" ] || { echo "cli_compare.sh: the dialog plan names ${#dialog_sources[@]} sources" >&2; exit 1; }

    for ((run = 1; run <= repeats; run++)); do
      last=$([ "$run" = "$repeats" ] && echo keep || true)
      on "$batch_jobs"
      measure $last "$format.batch" "$cli" $(cut_args $batch_slices --jobs "$batch_jobs") -o @OUT@ --manifest @OUT@/manifest.csv "${batch[@]}"
      on 1
      measure $last "$format.batch1" "$cli" $(cut_args $batch_slices --jobs 1) -o @OUT@ --manifest @OUT@/manifest.csv "${batch[@]}"
      measure $last "$format.batchd" "$cli" $(cut_args $batch_slices --jobs 1 --dialog-draws) -o @OUT@ --manifest @OUT@/manifest.csv "${batch[@]}"
      # Leaving out silent slices (the sources have none, so every slice is measured and
      # kept) and keeping slices apart, each alone and both together.
      measure $last "$format.batchs" "$cli" $(cut_args $batch_slices --jobs 1 --skip-silence -60) -o @OUT@ --manifest @OUT@/manifest.csv "${batch[@]}"
      measure $last "$format.batchn" "$cli" $(cut_args $batch_slices --jobs 1 --no-overlap) -o @OUT@ --manifest @OUT@/manifest.csv "${batch[@]}"
      measure $last "$format.batchq" "$cli" $(cut_args $batch_slices --jobs 1 --skip-silence -60 --no-overlap) -o @OUT@ --manifest @OUT@/manifest.csv "${batch[@]}"
      measure $last "$format.dialog" "$bench" batch @OUT@ $batch_slices 1000 1000 "${dialog_sources[@]}"
    done
    on "$batch_jobs"
    for tool in sox ffmpeg; do
      measure keep "$format.$tool" "$here/tool_batch.sh" $tool "$work/tool-slices" @OUT@ "$batch_jobs"
      # The loop's files, in a manifest of their own for the check.
      awk -F'\t' -v folder="$work/out/$format.$tool" 'BEGIN { print "file,source,first_frame,frames" }
        { print folder "/" $6 "," $1 "," $2 "," $3 }' "$work/tool-slices" >"$work/$tool.csv"
    done
    check "$format.batch.check" "ours=$work/out/$format.batch/manifest.csv" \
      "ours1=$work/out/$format.batch1/manifest.csv" "oursd=$work/out/$format.batchd/manifest.csv" \
      "ourss=$work/out/$format.batchs/manifest.csv" "oursq=$work/out/$format.batchq/manifest.csv" \
      "sox=$work/sox.csv" "ffmpeg=$work/ffmpeg.csv"
    # --dialog-draws against the dialog's own run: the same files, byte for byte.
    R[$format.identical]=$({ diff -rq --exclude=manifest.csv "$work/out/$format.batchd" "$work/out/$format.dialog" || true; } | wc -l)
    R[$format.identical_files]=$(find "$work/out/$format.dialog" -name '*.wav' | wc -l)
    for run in batchs batchq; do
      R[$format.${run}_skipped]=$(columns "$work/out/$format.$run/manifest.csv" silent_skipped | awk '{ n += $1 } END { print n + 0 }')
      R[$format.${run}_slices]=$(find "$work/out/$format.$run" -name '*.wav' | wc -l)
    done
    # How much audio each placement's slices cover, overlaps counted once, and how many
    # stretches of it lie further apart than a decode through (the MPEG and Vorbis rule).
    for run in batch1 batchn; do
      read -r "R[$format.${run}_cover]" "R[$format.${run}_apart]" < <(columns "$work/out/$format.$run/manifest.csv" source first_frame frames rate |
        sort -t$'\t' -k1,1 -k2,2n | awk -F'\t' -v gap="$([ "$format" = mp3 ] && echo 0.25 || echo 0.5)" '
          $1 != src { src = $1; end = -1e18 }
          { a = $2; e = $2 + $3; if (a > end + gap * $4) apart++
            if (e > end) { cover += (a > end ? $3 : e - end) / $4; end = e } }
          END { printf "%.0f %d\n", cover, apart }')
    done
    rm -rf "$work/out"/*
  done
fi

# ---- the table ----

label() { case $1 in mp3) printf 'MP3' ;; ogg) printf 'Ogg' ;; opus) printf 'Opus' ;; m4a) printf 'AAC (M4A)' ;; *) printf '%s' "$1" ;; esac; }
# The ten-minute rows' columns: heading and row see this function's formats.
single_columns() { local formats=$single_formats; "$@"; }
heading() {
  printf '\n%s\n%-52s' "$1" ""
  for f in $formats; do printf '%22s' "$(label "$f")"; done
  printf '\n'
}
row() {  # title, then a cell per format from the function named
  local title=$1 cell=$2 f
  printf '%-52s' "$title"
  for f in $formats; do printf '%22s' "$($cell "$f")"; done
  printf '\n'
}
seconds_and_peak() {  # "s.ss (MB)"
  have "$1.$which.seconds" || { printf -- '-'; return; }
  calc '%.2f (%.0f)' "${R[$1.$which.seconds]}, ${R[$1.$which.peak]} / 1024"
}
timed() { which=$2; row "$1" seconds_and_peak; }
scale=$(calc '%g' "$batch_slices / $loop")
scaled() {  # a tool batch's time scaled to every slice
  have "$1.$which.seconds" || { printf -- '-'; return; }
  calc '%.1f (%.0f)' "${R[$1.$which.seconds]} * $scale, ${R[$1.$which.peak]} / 1024"
}
exact() {  # "exact/checked", and what is wrong with the rest
  local k=$1.$check_key.$2
  have "${k}_checked" || { printf -- '-'; return; }
  printf '%s/%s' "${R[${k}_exact]}" "${R[${k}_checked]}"
  if [ "${R[${k}_missing]}" != 0 ]; then printf ' %s missing' "${R[${k}_missing]}"; fi
  if [ "${R[${k}_files_wrong_length]}" != 0 ]; then printf ' %s of another length' "${R[${k}_files_wrong_length]}"; fi
}
all_exact() {
  local k=$1.$check_key.$2
  have "${k}_checked" && [ "${R[${k}_exact]}" = "${R[${k}_checked]}" ] && [ "${R[${k}_missing]}" = 0 ] &&
    [ "${R[${k}_files_wrong_length]}" = 0 ] && [ "${R[${k}_checked]}" -gt 0 ]
}
offset() {
  local k=$1.$check_key.$2
  printf '%+d (%s), %s' "${R[${k}_common_offset]}" "${R[${k}_common_offset_count]}" "${R[${k}_largest_difference]}"
}

model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo
echo "jadeotter-cli benchmarks: $(nproc) x $model, $(. /etc/os-release && echo "$PRETTY_NAME")"
echo "Wall seconds of the whole process (start-up and opening included) for our program; the"
echo "dialog's run and the linear decode time their measured part only. Timed cases the least"
echo "of $repeats runs taken in turns. In brackets the peak memory of the case's process (for a"
echo "tool batch, of its largest process), MB. A case with N workers ran on the N processors"
echo "up to $last_cpu (of 0-$(($(nproc) - 1))), one worker on $last_cpu alone."

if wants single; then
  single_columns heading "Ten minutes, 1,000 random 1-s slices, one worker"
  single_columns timed "C1  jadeotter-cli --jobs 1" single
  single_columns timed "C1b   one linear decode of the whole source (5b)" decode
  single_columns timed "C1c   start-up alone (--version)" start
  single_columns timed "C1d jadeotter-cli --jobs $ten_jobs, $ten_jobs cores" ten
  single_columns timed "C1g   $ten_jobs linear decodes at once, one per core (mean)" decodes
  cell() { calc '%.2fx' "${R[$1.decodes.seconds]} / ${R[$1.decode.seconds]}"; }
  single_columns row "    a decode's cost with $ten_jobs at once, against alone" cell
  single_columns timed "C1e jadeotter-cli --jobs 1 --rate 16000 --channels 1" rate
  single_columns timed "C1f jadeotter-cli --jobs 1 --format flac" flac
  cell() { calc '%+.2f ms' "(${R[$1.flac.seconds]} - ${R[$1.single.seconds]}) * 1000 / $slices"; }
  single_columns row "    FLAC's cost per slice against WAV (C1f - C1)" cell
  cell() { calc '%.0f%% (%.0f MB)' "100 * ${R[$1.flac_bytes]} / ${R[$1.wav_bytes]}, ${R[$1.flac_bytes]} / 1e6"; }
  single_columns row "    FLAC's size against WAV's" cell
fi
if wants scaling; then
  heading "An hour, 1,000 random 1-s slices, N workers on N cores"
  for n in $scaling_jobs; do timed "C2  jadeotter-cli --jobs $n" "j$n"; done
  timed "C2b   open, length scan and plan alone (--dry-run)" plan
  # The processor time each run spends, over its workers: what the speed-ups rest on.
  for n in $scaling_jobs; do
    cell() { calc '%.2f' "(${R[$1.j$n.user]} + ${R[$1.j$n.system]}) / $n"; }
    row "    processor seconds / $n, --jobs $n" cell
  done
  for n in $scaling_jobs; do
    [ "$n" = 1 ] && continue
    cell() { calc '%.2fx' "${R[$1.j1.seconds]} / ${R[$1.j$n.seconds]}"; }
    row "    speed-up at $n workers" cell
  done
  first=${scaling_jobs%% *} final=${scaling_jobs##* }
  cell() { calc '%+.1f MB' "(${R[$1.j$final.peak]} - ${R[$1.j$first.peak]}) / 1024 / ($final - $first)"; }
  [ "$first" = "$final" ] || row "    peak memory per added worker ($first to $final)" cell
  if wants single && [ "$first" = 1 ]; then
    cell() { calc '%+.1f MB' "(${R[$1.j1.peak]} - ${R[$1.single.peak]}) / 1024"; }
    row "    peak memory, 60 min less 10 min, one worker" cell
  fi
fi
if wants batch; then
  heading "A batch: $batch_count sources of ten minutes, $batch_slices random 1-s slices each"
  timed "C3  jadeotter-cli --jobs $batch_jobs, $batch_jobs cores" batch
  # What the batch can't go under on as many cores: the processor time of one worker's run.
  cpu_limit() { calc '%.2f' "(${R[$1.batch1.user]} + ${R[$1.batch1.system]}) / $batch_jobs"; }
  row "C3j   its limit: C3b's processor seconds / $batch_jobs" cpu_limit
  # How much of the distance is processor time the workers add, and how much idle time.
  own_cpu() { calc '%.2f' "(${R[$1.batch.user]} + ${R[$1.batch.system]}) / $batch_jobs"; }
  row "C3k   C3's own processor seconds / $batch_jobs" own_cpu
  timed "C3b jadeotter-cli --jobs 1" batch1
  timed "C3c jadeotter-cli --jobs 1 --dialog-draws" batchd
  timed "C3d   the dialog's run, source after source" dialog
  timed "C3g jadeotter-cli --jobs 1 --skip-silence -60" batchs
  timed "C3h jadeotter-cli --jobs 1 --no-overlap" batchn
  timed "C3i jadeotter-cli --jobs 1, both of them" batchq
  cell() { printf '%s s, %s apart' "${R[$1.batch1_cover]}" "${R[$1.batch1_apart]}"; }; row "    audio C3b's slices cover, stretches" cell
  cell() { printf '%s s, %s apart' "${R[$1.batchn_cover]}" "${R[$1.batchn_apart]}"; }; row "    audio C3h's slices cover, stretches" cell
  which=sox; row "C3e sox, xargs -P $batch_jobs: $loop of each, x$scale" scaled
  which=ffmpeg; row "C3f ffmpeg, xargs -P $batch_jobs: $loop of each, x$scale" scaled
fi

$(wants single && echo single_columns) heading "Slices against a linear decode by our decoder (exact/checked)"
if wants single; then
  check_key=single.check
  cell() { exact "$1" ours; }; single_columns row "C1" cell
  cell() { exact "$1" ten; }; single_columns row "C1d" cell
fi
if wants scaling; then
  check_key=scaling.check
  for n in $scaling_jobs; do cell() { exact "$1" "j$n"; }; row "C2 --jobs $n" cell; done
fi
if wants batch; then
  check_key=batch.check
  cell() { exact "$1" ours; }; row "C3" cell
  cell() { exact "$1" ours1; }; row "C3b" cell
  cell() { exact "$1" oursd; }; row "C3c" cell
  cell() { exact "$1" ourss; }; row "C3g" cell
  cell() { exact "$1" oursq; }; row "C3i" cell
  cell() { printf '%s of %s' "${R[$1.batchs_skipped]}" "${R[$1.batchs_slices]}"; }; row "C3g silent places skipped, of the slices" cell
  cell() { printf '%s of %s' "${R[$1.batchq_skipped]}" "${R[$1.batchq_slices]}"; }; row "C3i silent places skipped, of the slices" cell
  cell() { printf '%s/%s' "$((${R[$1.identical_files]} - ${R[$1.identical]}))" "${R[$1.identical_files]}"; }
  row "C3c byte-identical to the dialog's run (C3d)" cell
  for tool in sox ffmpeg; do
    cell() { exact "$1" $tool; }; row "C3$([ $tool = sox ] && echo e || echo f) $tool" cell
    cell() { offset "$1" $tool; }; row "    offset most share (slices), largest difference" cell
  done
fi

$(wants single && echo single_columns) heading "Targets (ratios from this run)"
if wants single; then
  t1() { verdict "$(calc '%.2f' "${R[$1.single.seconds]} / ${R[$1.decode.seconds]}")" 'v <= 1.1' '%sx'; }
  single_columns row "C1 <= 1.1 x C1b (one linear decode)" t1
  t1d() { verdict "$(calc '%.2f' "${R[$1.single.seconds]} / ${R[$1.ten.seconds]}")" 'v >= 5' '%sx'; }
  single_columns row "C1d speed-up over C1 >= 5x" t1d
  t1e() { verdict "$(calc '%.2f' "${R[$1.rate.seconds]} / ${R[$1.single.seconds]}")" 'v <= 1.3' '%sx'; }
  single_columns row "C1e <= 1.3 x C1 (--rate 16000 --channels 1)" t1e
fi
if wants scaling; then
  for n in $scaling_jobs; do
    [ "$n" = 1 ] && continue
    cell() { verdict "$(calc '%.2f' "${R[$1.j1.seconds]} / ${R[$1.j$n.seconds]}")" "v >= 0.7 * $n" '%sx'; }
    row "C2 speed-up at $n workers >= $(calc '%.1f' "0.7 * $n")x" cell
  done
fi
if wants batch; then
  tsox() { verdict "$(calc '%.1f' "${R[$1.sox.seconds]} * $scale / ${R[$1.batch.seconds]}")" 'v >= 8' '%sx'; }
  tffmpeg() { verdict "$(calc '%.1f' "${R[$1.ffmpeg.seconds]} * $scale / ${R[$1.batch.seconds]}")" 'v >= 50' '%sx'; }
  tdialog() { verdict "$(calc '%.3f' "${R[$1.$2.seconds]} / ${R[$1.dialog.seconds]}")" 'v <= 1.05' '%sx'; }
  tlimit() { verdict "$(calc '%.2f' "${R[$1.batch.seconds]} / $(cpu_limit "$1")")" 'v <= 1.15' '%sx'; }
  row "C3 <= 1.15 x its limit (C3j)" tlimit
  row "C3 >= 8x faster than sox (C3e)" tsox
  row "C3 >= 50x faster than ffmpeg (C3f)" tffmpeg
  cell() { tdialog "$1" batchd; }; row "C3c <= 1.05 x C3d (same slices as the dialog)" cell
  cell() { tdialog "$1" batch1; }; row "C3b <= 1.05 x C3d (our own placement)" cell
  tquiet() {  # run, against: nothing in these sources is silent, so nothing may be skipped
    if [ "${R[$1.${2}_skipped]}" != 0 ] || [ "${R[$1.${2}_slices]}" != $((batch_count * batch_slices)) ]; then
      printf 'FAIL'; return
    fi
    verdict "$(calc '%.3f' "${R[$1.$2.seconds]} / ${R[$1.$3.seconds]}")" 'v <= 1.05' '%sx'
  }
  cell() { tquiet "$1" batchs batch1; }; row "C3g <= 1.05 x C3b (--skip-silence, same slices)" cell
  cell() { tquiet "$1" batchq batchn; }; row "C3i <= 1.05 x C3h (--skip-silence on C3h's slices)" cell
  cell() { tquiet "$1" batchq batch1; }; row "C3i <= 1.05 x C3b (both options, neither)" cell
fi
texact() {
  local f=$1 key names=() name
  if wants single; then names+=("single.check:ours" "single.check:ten"); fi
  if wants scaling; then for n in $scaling_jobs; do names+=("scaling.check:j$n"); done; fi
  if wants batch; then names+=("batch.check:ours" "batch.check:ours1" "batch.check:oursd" "batch.check:ourss" "batch.check:oursq"); fi
  for name in "${names[@]}"; do
    check_key=${name%%:*}
    all_exact "$f" "${name#*:}" || { printf 'FAIL'; return; }
  done
  if wants batch && [ "${R[$f.identical]}" != 0 ]; then printf 'FAIL'; return; fi
  printf 'PASS'
}
row "every slice of ours sample-exact$(wants batch && echo ', C3c = C3d')" texact
echo
echo "Our program counts whole: its process's wall time, start-up and every open included."
if wants batch; then
  echo "A tool batch cut the first $loop slices of each source of the same plan (C3's), one process"
  echo "each, $batch_jobs at a time; its time is scaled by $scale. sox takes positions in samples, ffmpeg"
  echo "in seconds (to 1 us). sox's MP3 decoder keeps the encoder's delay, hence its offset."
fi
if [ -n "${JO_BENCH_FIGURES:-}" ]; then dump_figures >"$JO_BENCH_FIGURES"; fi
