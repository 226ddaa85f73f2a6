#!/usr/bin/env bash
# Builds the stub and the packer, packs a small sample tree into a self-extracting
# bundle, tests the bundle and unpacks it into a fresh folder, which it keeps and names.
#   scripts/quickstart.sh [-j N]   build with N jobs (default: one per CPU)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
  -j) jobs=${2:?"-j needs a number"}; shift ;;
  -j*) jobs=${1#-j} ;;
  *) echo "usage: scripts/quickstart.sh [-j N]" >&2; exit 2 ;;
  esac
  shift
done
case "$jobs" in ''|*[!0-9]*|0) echo "quickstart.sh: -j needs a positive number" >&2; exit 2 ;; esac

"$(dirname "$0")/deps.sh" --build-only

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$jobs" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vexilsfx-demo.XXXXXX")
echo "== sample tree in $work/sample"
mkdir -p "$work/sample/docs" "$work/sample/bin"
printf 'Hello from VexilSFX.\n' > "$work/sample/README.txt"
printf 'line one\r\nline two\r\n' > "$work/sample/docs/notes.txt"
printf '#!/bin/sh\necho installed\n' > "$work/sample/bin/run.sh"
chmod 755 "$work/sample/bin/run.sh"
head -c 200000 /dev/urandom > "$work/sample/docs/data.bin"
ln -s ../README.txt "$work/sample/docs/readme-link"

echo "== pack: build/vexilsfx-pack -o $work/sample.run sample"
(cd "$work" && "$OLDPWD/build/vexilsfx-pack" -o sample.run -z "Sample bundle made by the quick start" sample)

echo "== test: ./sample.run -t"
(cd "$work" && ./sample.run -t)

echo "== unpack into $work/out"
mkdir "$work/out"
(cd "$work/out" && ../sample.run)

echo "== result"
(cd "$work/out" && find . -print0 | sort -z | xargs -0 ls -ld)

echo "== done"
echo "The stub is build/vexilsfx and the packer build/vexilsfx-pack (cmake --install build puts"
echo "both on PATH). The sample tree, its bundle and what it unpacked stay in $work."
