#!/usr/bin/env bash
# Builds the stub and the whole test suite and runs it with CTest.
#   scripts/test.sh             Release build in build-test/ (the static stubs and the tests)
#   scripts/test.sh --sanitize  ASan+UBSan build of the glibc stub and the tests in build-asan/
# It fails when ctest ran no test.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh"

dir=build-test
flags=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXILSFX_SANITIZE=ON -DBUILD_TESTING=ON)
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

echo "== configure ($dir)"
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
echo "== build"
cmake --build "$dir" -j"$(nproc)"
echo "== test"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$(nproc)" | tee "$dir/ctest.log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
# ctest counts a run of no test as passed in its summary line; that is a failure here.
if ! grep -Eq '^[0-9]+% tests passed, [0-9]+ tests failed out of [1-9][0-9]*' "$dir/ctest.log"; then
  echo "test.sh: ctest ran no test" >&2
  exit 1
fi
