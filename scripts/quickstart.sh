#!/usr/bin/env bash
# Builds the stub and the packer, packs a small sample tree into a self-extracting
# bundle, tests the bundle and unpacks it into a fresh folder.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh" --build-only

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target vexilsfx vexilsfx-pack >/dev/null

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
