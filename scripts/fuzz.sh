#!/usr/bin/env bash
# Builds the archive fuzz target with clang (libFuzzer, ASan and UBSan, the program's code
# instrumented for coverage) in build-fuzz/ and runs it for N seconds (default 60) from
# the seed corpus in tests/fuzz/corpus/. Inputs the fuzzer finds interesting go to
# build-fuzz/corpus/ (the committed seeds are not touched); crashes, leaks and time-outs
# go to build-fuzz/artifacts/, and each one is replayed at the end to show its report.
#
#   scripts/fuzz.sh [seconds]
# Environment: FUZZ_JOBS (parallel workers, default 1), FUZZ_MAX_LEN (default 16384).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
max_len="${FUZZ_MAX_LEN:-16384}"
dir=build-fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ is needed (apt-get install clang)" >&2
  exit 2
fi

echo "== configure ($dir)"
CC=clang CXX=clang++ cmake -S . -B "$dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXILSFX_FUZZ=ON -DVEXILSFX_SANITIZE=ON -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
echo "== build"
cmake --build "$dir" -j"$(nproc)" --target fuzz_archive >/dev/null

[ -n "$(ls tests/fuzz/corpus 2>/dev/null)" ] || python3 scripts/make_fuzz_corpus.py
mkdir -p "$dir/corpus" "$dir/artifacts"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== fuzz for ${seconds}s ($jobs job(s), inputs up to $max_len bytes)"
start_count=$(ls "$dir/artifacts" | wc -l)
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
      -artifact_prefix="$dir/artifacts/" -print_final_stats=1)
status=0
if [ "$jobs" -gt 1 ]; then
  "$dir/fuzz_archive" "${args[@]}" -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    "$dir/corpus" tests/fuzz/corpus >"$dir/fuzz.log" 2>&1 || status=$?
else
  "$dir/fuzz_archive" "${args[@]}" "$dir/corpus" tests/fuzz/corpus >"$dir/fuzz.log" 2>&1 || status=$?
fi
grep -E '^(#[0-9]+.*(DONE|pulse)|#[0-9]+: cov|stat::|INFO: exiting)' "$dir/fuzz.log" | tail -8 || true

echo "== findings"
artifacts=$(ls "$dir/artifacts")
# In fork mode a worker that dies is counted in the log even when it leaves no artifact.
crashed=$(grep -oE 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' "$dir/fuzz.log" | tail -1 | awk -F/ '{print $NF}')
if [ -n "$crashed" ] && [ "$crashed" -gt 0 ] && [ -z "$artifacts" ]; then
  echo "$crashed worker(s) died without leaving an artifact; see $dir/fuzz.log"
  exit 1
fi
if [ -z "$artifacts" ]; then
  echo "none: no crash, leak or time-out in ${seconds}s (fuzzer exit status $status)"
  echo "corpus now holds $(ls "$dir/corpus" | wc -l) inputs"
  exit 0
fi
echo "$(echo "$artifacts" | wc -l) artifact(s) in $dir/artifacts ($start_count from earlier runs):"
for a in $artifacts; do
  f="$dir/artifacts/$a"
  echo "--- $a ($(stat -c %s "$f") bytes)"
  "$dir/fuzz_archive" "$f" 2>&1 | grep -E 'ERROR|SUMMARY|runtime error|^ +#[0-9]+ ' | head -25 || true
done
exit 1
