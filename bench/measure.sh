# What compare.sh and cli_compare.sh share: running a case for its time and peak memory,
# and the arithmetic of the table. Sourced; the caller sets `work` (a temporary folder
# with out/ in it) and `cpus` (the processors a case runs on, as taskset takes them).

declare -A R  # every figure, by "source.case.key"

# Runs a case once, with a fresh empty folder in place of @OUT@ and after a sync, so that
# no earlier case's writing is flushed during it. The folder is removed at once, before
# its pages are written back, unless the first argument is "keep" (files to check). A
# case runs on the processors in `cpus` alone, so that no case loses its caches to a
# move in mid-run. A case run again keeps its least time (the "seconds" it prints, else
# the wall time) with the figures of that run, and the largest peak of any run. Repeated
# cases take turns, so that a spell of load from other work on the machine falls on both
# sides of a ratio.
measure() {
  local keep=no
  if [ "$1" = keep ]; then keep=yes; shift; fi
  local key=$1
  shift
  local folder=$work/out/$key
  rm -rf "$folder"
  mkdir "$folder"
  sync
  local command=("${@//@OUT@/$folder}")
  local started ended
  started=$(date +%s%N)
  if ! taskset -c "$cpus" /usr/bin/time -f '%e %M %U %S' -o "$work/time" "${command[@]}" \
    >"$work/stdout" 2>"$work/stderr"; then
    echo "${0##*/}: case $key failed: ${command[*]}" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
  ended=$(date +%s%N)
  [ "$keep" = yes ] || rm -rf "$folder"
  local wall kb user system seconds name value
  read -r wall kb user system < <(tail -n 1 "$work/time")
  wall=$(calc '%.6f' "($ended - $started) / 1e9")  # GNU time's own is to 10 ms only
  seconds=$(awk '$1 == "seconds" { print $2 }' "$work/stdout")
  [ -n "$seconds" ] || seconds=$wall
  if [ -z "${R[$key.seconds]:-}" ] || awk -v a="$seconds" -v b="${R[$key.seconds]}" 'BEGIN { exit !(a < b) }'; then
    R[$key.seconds]=$seconds
    R[$key.wall]=$wall
    R[$key.user]=$user
    R[$key.system]=$system
    while read -r name value; do
      [ "$name" = seconds ] || R[$key.$name]=$value
    done <"$work/stdout"
  fi
  if [ "$kb" -gt "${R[$key.peak]:-0}" ]; then R[$key.peak]=$kb; fi
}

# Every figure as "key value" lines, for a closer look than the table gives.
dump_figures() {
  local key
  for key in "${!R[@]}"; do printf '%s %s\n' "$key" "${R[$key]}"; done | sort
}

calc() { awk "BEGIN { printf \"$1\", $2 }"; }

have() { [ -n "${R[$1]:-}" ]; }

verdict() {  # value, PASS condition as awk, format
  local value=$1 pass=$2 format=$3
  if awk -v v="$value" "BEGIN { exit !($pass) }"; then printf "$format PASS" "$value"
  else printf "$format FAIL" "$value"; fi
}
