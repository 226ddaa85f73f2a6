#!/usr/bin/env bash
# Checks the packer: its types with mypy --strict, its code with flake8 (the settings in
# mypy.ini and .flake8). Both are Debian's packages (scripts/deps.sh installs them), so
# flake8 runs under Debian's own Python.
set -euo pipefail
cd "$(dirname "$0")/.."

py=/usr/bin/python3
[ -x "$py" ] || py=python3
echo "== mypy --strict tools/vexilsfx_pack"
mypy --strict tools/vexilsfx_pack
echo "== flake8 tools/vexilsfx_pack"
"$py" -m flake8 tools/vexilsfx_pack
echo "== lint passed"
