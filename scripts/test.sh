#!/usr/bin/env bash
# Builds the stub and the whole test suite and runs it with CTest.
#   scripts/test.sh             Release build in build-test/ (the static stubs and the tests)
#   scripts/test.sh --sanitize  ASan+UBSan build of the glibc stub and the tests in build-asan/
#   -j N                        build and test with N jobs (default: one per CPU)
# It fails when ctest ran no test.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-test
flags=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON)
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
  --sanitize)
    dir=build-asan
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXILSFX_SANITIZE=ON -DBUILD_TESTING=ON)
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  -j) jobs=${2:?"-j needs a number"}; shift ;;
  -j*) jobs=${1#-j} ;;
  *) echo "usage: scripts/test.sh [--sanitize] [-j N]" >&2; exit 2 ;;
  esac
  shift
done
case "$jobs" in ''|*[!0-9]*|0) echo "test.sh: -j needs a positive number" >&2; exit 2 ;; esac

"$(dirname "$0")/deps.sh"

echo "== configure ($dir)"
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
echo "== build"
cmake --build "$dir" -j"$jobs"
echo "== test"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" | tee "$dir/ctest.log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
# ctest counts a run of no test as passed in its summary line; that is a failure here.
if ! grep -Eq '^[0-9]+% tests passed, [0-9]+ tests failed out of [1-9][0-9]*' "$dir/ctest.log"; then
  echo "test.sh: ctest ran no test" >&2
  exit 1
fi
