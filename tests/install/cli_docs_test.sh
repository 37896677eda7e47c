#!/usr/bin/env bash
# jadeotter-cli's --help, its manual page and its bash completion name the same options
# with the same kind of value, and the manual and --help the same exit codes, so that
# none of them can drift.
#   cli_docs_test.sh CLI_PROGRAM MANUAL.1.gz COMPLETION
set -euo pipefail
cli=$1 manual=$2 completion=$(readlink -f "$3")
work=$(mktemp -d /tmp/jadeotter-cli-docs-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

options_in() {  # the option names (-x, --xyz) a text holds, one a line
  grep -oE '(^|[[:space:],[(|])--?[[:alpha:]][[:alnum:]-]*' | sed 's/^[^-]*//' | LC_ALL=C sort -u
}
section() {  # name: that section of the rendered manual
  awk -v name="$1" '/^[A-Z]/ {on = ($0 == name); next} on' "$work/manual.txt"
}
same() {  # what, file a, file b
  if ! diff -u "$2" "$3" >"$work/diff"; then fail "$1 differ:"; cat "$work/diff" >&2; fi
}

signatures() {  # option lines ("-n,--count N") -> "OPTION METAVAR" a line, as each is used
  sed -E 's/^ +//; s/  .*//; s/, +/,/g' | while read -r names metavar _; do
    for name in ${names//,/ }; do echo "$name${metavar:+ $metavar}"; done
  done | LC_ALL=C sort -u
}

"$cli" --help >"$work/help.txt" 2>&1 || fail "--help ended with status $?"
options_in <"$work/help.txt" >"$work/help.options"
[ -s "$work/help.options" ] || fail "--help names no option"
# Every option line of every group of options (What to cut:, ...).
grep -E '^ +-' "$work/help.txt" | signatures >"$work/help.signatures"

# The manual as man shows it, unhyphenated so that no option is split across lines.
LC_ALL=C.UTF-8 MANWIDTH=200 man --nh --nj -l "$manual" >"$work/manual.txt" 2>"$work/man.err" ||
  fail "man could not render $manual: $(cat "$work/man.err")"
section OPTIONS | grep -E '^ {7}-' | signatures >"$work/manual.signatures"
same "the options and their values in --help (-) and in the manual's OPTIONS (+)" \
  "$work/help.signatures" "$work/manual.signatures"
# Nor does the rest of the page mention an option that doesn't exist.
options_in <"$work/manual.txt" | LC_ALL=C comm -23 - "$work/help.options" >"$work/unknown"
[ -s "$work/unknown" ] && fail "the manual mentions options --help doesn't know: $(tr '\n' ' ' <"$work/unknown")"

# Exit codes: the manual's EXIT STATUS items, and the numbers --help gives after "exit".
section "EXIT STATUS" | sed -nE 's/^ {7}([0-9]+)$/\1/p' | LC_ALL=C sort -u >"$work/manual.codes"
[ -s "$work/manual.codes" ] || fail "the manual lists no exit status"
sed -n '/[Ee]xit \(codes\|status\)/,$p' "$work/help.txt" | grep -oE '(^|[^[:alnum:]-])[0-9]+' |
  grep -oE '[0-9]+' | LC_ALL=C sort -u >"$work/help.codes"
[ -s "$work/help.codes" ] || fail "--help lists no exit codes"
same "the exit codes of --help (-) and of the manual (+)" "$work/help.codes" "$work/manual.codes"

# The completion, asked in a folder with an audio file, a text file and a subfolder.
mkdir "$work/here" "$work/here/sub"
touch "$work/here/song.mp3" "$work/here/notes.txt"
complete_after() {  # words typed before the one being completed (which is empty or given)
  (cd "$work/here" && bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" && shift &&
     COMP_WORDS=(jadeotter-cli "$@") COMP_CWORD=$# COMP_LINE="jadeotter-cli $*" COMP_POINT=${#COMP_LINE} &&
     _jadeotter_cli && printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
}
# After a dash it offers every option and no other.
complete_after - | tr ' ' '\n' | sed '/^$/d' >"$work/completion.options"
same "the options of --help (-) and of the completion (+)" "$work/help.options" "$work/completion.options"
# After each option, what that option's value is: a folder, any file, nothing to offer
# (a number or a name); after a flag, the sources again (audio files, folders).
while read -r name metavar; do
  case $name:$metavar in
    -h: | --help: | --version:) want="" ;;
    *:) want="song.mp3 sub " ;;
    *:DIR) want="sub " ;;
    *:FILE) want="notes.txt song.mp3 sub " ;;
    *:BITS) want="16 24 32f 8 source " ;;  # the values it takes
    *:FORMAT) want="flac wav " ;;
    *) want="" ;;
  esac
  got=$(complete_after "$name" "")
  [ "$got" = "$want" ] || fail "completing after $name${metavar:+ $metavar} offers '$got', not '$want'"
done <"$work/help.signatures"
[ "$(complete_after "")" = "song.mp3 sub " ] || fail "the sources complete to '$(complete_after "")'"
# Every format the decoder opens is offered, by the names such files have.
mkdir "$work/here/formats"
(cd "$work/here/formats" && touch a.m4a b.m4b c.mp4 d.aac e.flac f.txt)
got=$(cd "$work/here" && complete_after formats/ | sed 's/ $//')
[ "$got" = "formats/a.m4a formats/b.m4b formats/c.mp4 formats/d.aac formats/e.flac" ] ||
  fail "the sources in a folder of every format complete to '$got'"

if [ "$failures" -ne 0 ]; then echo "$failures failures" >&2; exit 1; fi
echo "--help, the manual and the completion agree on $(wc -l <"$work/help.options") options and $(wc -l <"$work/help.codes") exit codes"
