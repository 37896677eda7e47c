#!/bin/sh
# Prints every symbol the engine's library leaves undefined that neither it nor the decoder
# defines but another of the project's libraries does (arguments: the engine's archive,
# the decoder's, then the others), and fails if there is any: the engine must need nothing
# from the program that links it, nor from the layers above it.
set -eu
engine=$1
decoder=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
symbols() { nm "$@" --format=just-symbols 2>/dev/null | grep -v ':$' | grep -v '^$' | sort -u; }
symbols --undefined-only "$engine" > "$work/undefined"
symbols --defined-only "$engine" "$decoder" > "$work/own"
symbols --defined-only "$@" > "$work/others"
comm -23 "$work/undefined" "$work/own" | comm -12 - "$work/others" > "$work/foreign"
if [ -s "$work/foreign" ]; then
  echo "the engine needs symbols defined outside the engine and the decoder:"
  c++filt < "$work/foreign"
  exit 1
fi
