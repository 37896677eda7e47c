#!/usr/bin/env bash
# jadeotter-cli's --help, its manual page and its bash completion name the same options,
# and the manual and --help the same exit codes, so that none of them can drift.
#   cli_docs_test.sh CLI_PROGRAM MANUAL.1.gz COMPLETION
set -euo pipefail
cli=$1 manual=$2 completion=$3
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

"$cli" --help >"$work/help.txt" 2>&1 || fail "--help ended with status $?"
options_in <"$work/help.txt" >"$work/help.options"
[ -s "$work/help.options" ] || fail "--help names no option"

# The manual as man shows it, unhyphenated so that no option is split across lines.
LC_ALL=C.UTF-8 MANWIDTH=200 man --nh --nj -l "$manual" >"$work/manual.txt" 2>"$work/man.err" ||
  fail "man could not render $manual: $(cat "$work/man.err")"
section OPTIONS | grep -E '^ {7}-' | options_in >"$work/manual.options"
same "the options of --help (-) and of the manual's OPTIONS (+)" "$work/help.options" "$work/manual.options"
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

# The completion offers every option when asked after a dash, and no other.
bash -c 'source /usr/share/bash-completion/bash_completion && source "$1" &&
         COMP_WORDS=(jadeotter-cli -) COMP_CWORD=1 COMP_LINE="jadeotter-cli -" COMP_POINT=15 &&
         _jadeotter_cli && printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" |
  LC_ALL=C sort -u >"$work/completion.options"
same "the options of --help (-) and of the completion (+)" "$work/help.options" "$work/completion.options"

if [ "$failures" -ne 0 ]; then echo "$failures failures" >&2; exit 1; fi
echo "--help, the manual and the completion agree on $(wc -l <"$work/help.options") options and $(wc -l <"$work/help.codes") exit codes"
