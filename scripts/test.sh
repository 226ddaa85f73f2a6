#!/usr/bin/env bash
# Builds the stub and the whole test suite and runs it with CTest.
#   scripts/test.sh             Release build in build/
#   scripts/test.sh --sanitize  ASan+UBSan build of the stub and the tests in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh"

dir=build
flags=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXILSFX_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

echo "== configure ($dir)"
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
echo "== build"
cmake --build "$dir" -j"$(nproc)"
echo "== test"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
