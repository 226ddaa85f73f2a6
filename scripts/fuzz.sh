#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan and UBSan, the program's code
# instrumented for coverage) in build-fuzz/ and runs each in turn for the given time:
#   archive     raw archives (inputs up to 1 MiB, with the format's dictionary), seeds in
#               tests/fuzz/corpus/
#   structured  descriptions of archives built into well-formed ones, seeds in
#               tests/fuzz/corpus-structured/
# Inputs the fuzzer finds interesting go to build-fuzz/corpus-TARGET/ (the committed seeds
# are not touched); crashes, leaks and time-outs go to build-fuzz/artifacts-TARGET/ and
# each one is replayed at the end to show its report (in --ci mode the corpus is a
# temporary one). The targets run in a mount
# namespace where the whole file system is read-only except build-fuzz/, so that an
# archive that escapes its scratch tree cannot touch the machine.
#
#   scripts/fuzz.sh [--targets archive,structured] [--seconds N] [--workers N] [--ci]
#   scripts/fuzz.sh N                 the same as --seconds N
#   scripts/fuzz.sh --replay FILE...  runs the structured target on FILEs whose path has
#                                     "struct", a name starting "strict-" or ending ".desc",
#                                     the archive target on the others
#
# --seconds is the time per target (default 60), --workers the parallel worker processes
# per target (default 1; more use libFuzzer's fork mode and go on after a crash). --ci
# fuzzes from the committed seeds only, keeps nothing, and fails on any finding.
# A campaign of one CPU-hour over both targets on 8 cores:
#   scripts/fuzz.sh --workers 8 --seconds 225
set -euo pipefail
cd "$(dirname "$0")/.."

targets="archive,structured"
seconds=60
workers="${FUZZ_JOBS:-1}"
ci=0
replay=()
while [ $# -gt 0 ]; do
  case "$1" in
    --targets) targets="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --ci) ci=1; shift ;;
    --replay) shift; replay=("$@"); break ;;
    [0-9]*) seconds="$1"; shift ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
dir=build-fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ is needed (Debian package clang; scripts/deps.sh installs it)" >&2
  exit 2
fi

echo "== configure ($dir)"
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXILSFX_FUZZ=ON -DVEXILSFX_SANITIZE=ON -DBUILD_TESTING=OFF >/dev/null
echo "== build"
cmake --build "$dir" -j"$(nproc)" --target fuzz_archive fuzz_structured >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Scratch trees and libFuzzer's fork-mode files live under build-fuzz, the one place
# the sandbox leaves writable.
# (A CI run's corpus goes to build-fuzz/tmp, which the sandbox does not hide.)
mkdir -p "$dir/tmp" "$dir/scratch"
export TMPDIR="$PWD/$dir/scratch"

# Runs a command with the file system read-only except build-fuzz/. The scratch trees get
# a file system in memory of their own there: the deep directories that the structured
# target makes and removes are many times slower on most disks.
sandboxed() {
  if unshare -m --propagation private true 2>/dev/null; then
    unshare -m --propagation private sh -c \
      'mount --bind "$0" "$0" && mount -o remount,bind,ro / &&
       { mount -t tmpfs -o size=4g,mode=0755 vexil-fuzz "$0/scratch" 2>/dev/null || true; } && exec "$@"' \
      "$PWD/$dir" "$@"
  else
    echo "fuzz.sh: no mount namespace; running without the read-only sandbox" >&2
    "$@"
  fi
}

binary_of() { echo "$dir/fuzz_$1"; }
seeds_of() { [ "$1" = archive ] && echo tests/fuzz/corpus || echo tests/fuzz/corpus-$1; }

if [ ${#replay[@]} -gt 0 ]; then
  for f in "${replay[@]}"; do
    case "$f" in *struct* | */strict-* | strict-* | *.desc) t=structured ;; *) t=archive ;; esac
    echo "--- $f ($t)"
    sandboxed "$(binary_of $t)" "$f" 2>&1 | grep -vE '^(INFO|Running|Executed|MS:|base unit)' || true
  done
  exit 0
fi

[ -n "$(ls tests/fuzz/corpus 2>/dev/null)" ] || python3 scripts/make_fuzz_corpus.py

failed=0
IFS=, read -r -a target_list <<<"$targets"
for t in "${target_list[@]}"; do
  bin=$(binary_of "$t")
  [ -x "$bin" ] || { echo "fuzz.sh: unknown target $t" >&2; exit 2; }
  seeds=$(seeds_of "$t")
  if [ "$ci" = 1 ]; then
    corpus=$(mktemp -d "$PWD/$dir/tmp/corpus-$t.XXXXXX")
  else
    corpus="$dir/corpus-$t"
  fi
  artifacts="$dir/artifacts-$t"
  # A CI run reports its own findings only.
  if [ "$ci" = 1 ]; then artifacts="$dir/artifacts-ci-$t"; rm -rf "$artifacts"; fi
  mkdir -p "$corpus" "$artifacts"
  log="$dir/fuzz-$t.log"
  # Absolute: the targets run extractions in their scratch trees, and a crash there writes
  # its artifact relative to that directory. No allocation may follow what a header
  # claims: one of more than 64 MiB is a finding.
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=64
        -artifact_prefix="$PWD/$artifacts/" -print_final_stats=1)
  if [ "$t" = archive ]; then
    input_args=(-max_len=1048576 -dict=tests/fuzz/zip.dict)
  else
    input_args=(-max_len=65536)
  fi
  args+=("${input_args[@]}")
  if [ "$workers" -gt 1 ]; then
    args+=(-fork="$workers" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  fi
  echo "== fuzz $t for ${seconds}s ($workers worker(s); seeds in $seeds, corpus in $corpus)"
  before=$(ls "$artifacts" | wc -l)
  status=0
  sandboxed "$bin" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  # The last figures: executions, coverage counters (cov) and features (ft).
  grep -E '^#[0-9]+' "$log" | tail -1 || true
  grep -E '^(stat::|INFO: Loaded .* counters)' "$log" | head -8 || true

  # Coverage of the corpus as a whole, measured in one process (fork mode's figures are
  # per job): edges (cov) and features (ft).
  sandboxed "$bin" -runs=0 -rss_limit_mb=2048 "${input_args[@]}" -timeout=20 "$corpus" "$seeds" 2>&1 |
    grep -E '^#[0-9]+[[:space:]]+INITED' | sed "s/^/$t corpus: /" || true

  found=$(ls "$artifacts")
  crashed=$(grep -oE 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' "$log" | tail -1 | awk -F/ '{print $NF}' || true)
  if [ -z "$found" ] && { [ "$status" -ne 0 ] || { [ -n "$crashed" ] && [ "$crashed" -gt 0 ]; }; }; then
    echo "$t: the fuzzer failed (status $status, ${crashed:-0} crashed worker(s)) without an artifact; see $log"
    failed=1
    continue
  fi
  if [ -z "$found" ]; then
    echo "$t: no crash, leak or time-out in ${seconds}s; corpus holds $(ls "$corpus" | wc -l) inputs"
    continue
  fi
  failed=1
  echo "$t: $(echo "$found" | wc -l) artifact(s) in $artifacts ($before from earlier runs)"
  # One line per finding: what tripped and where; the first few in full. Findings of one
  # kind are counted at the end.
  shown=0
  sigs=""
  for a in $found; do
    f="$artifacts/$a"
    report=$(sandboxed "$bin" "$f" 2>&1 || true)
    # For an escape, the first path that changed below the tree's neighbour.
    sig=$(grep -aE 'SUMMARY: (Address|Undefined|Leak|libFuzzer: (out-of-memory|timeout))|runtime error|outside the tree|consistent|lying|an exact extraction|-p printed|bundle settings' \
            <<<"$report" | grep -avE ' now +/[^ ]*/outside [0-9]' | head -1 |
          sed -E 's#/[^ ]*/s/s/s/s/s/s/s/s/#CHAIN/#; s/ [0-9]{5,}.*//; s/ \(BuildId: [0-9a-f]+\)//' | cat -v || true)
    # A trap with no message of its own still fails.
    if [ -z "$sig" ] && grep -aq 'SUMMARY: libFuzzer: deadly signal' <<<"$report"; then sig="a trap without a message"; fi
    where=$(grep -aE '^ +#[0-9]+ .* /.*/src/' <<<"$report" | head -1 |
            sed -E 's/^ +#[0-9]+ 0x[0-9a-f]+ in (.*) \/[^ ]*\/(src\/[^ ]+).*/\1 \2/' || true)
    sigs+="${sig:-no longer fails}${where:+ | $where}"$'\n'
    if [ "$shown" -lt 12 ]; then
      echo "--- $a ($(stat -c %s "$f") bytes): ${sig:-no longer fails}${where:+ | $where}"
      shown=$((shown + 1))
    fi
  done
  echo "$t: findings by kind:"
  sed -E 's/CHAIN\/outside\/.*/CHAIN\/outside\/.../; s/(now|was) +/\1 /; s/(now|was) CHAIN\/outside .*/\1 CHAIN\/outside/' <<<"$sigs" | sed '/^$/d' | sort | uniq -c | sort -rn
done
# The scratch trees the targets left (entries may have taken every permission away).
chmod -R u+rwx "$TMPDIR" "$dir/tmp" 2>/dev/null || true
rm -rf "${TMPDIR:?}"/* "$dir"/tmp/* 2>/dev/null || true
exit "$failed"
