#!/usr/bin/env bash
# 100,000 slices of 10 ms into one folder, watched for leaks, open descriptors and memory
# growth: under valgrind's memcheck with a plain build, or as it is with a sanitizer build
# (LeakSanitizer checks at exit).
#   tests/long_run/long_run.sh BUILD_DIR [SLICES [wav|mp3|ogg]]   e.g. build, or build-sanitize
set -euo pipefail
build=${1:?usage: long_run.sh BUILD_DIR [SLICES [wav|mp3|ogg]]}
slices=${2:-100000}
source=${3:-wav}
program="$build/tests/long_run/long_run"
if grep -q '^JO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  LSAN_OPTIONS=suppressions=$(dirname "$0")/../decoder/leak_suppressions.txt "$program" "$slices" "$source"
else
  valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-fds=yes --error-exitcode=3 "$program" "$slices" "$source"
fi
