#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when they are missing.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd python3 || need+=(python3)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/zlib.h || need+=(zlib1g-dev)
if [ "${1:-}" != "--build-only" ]; then
  { have_cmd 7zz || have_cmd 7z; } || need+=(7zip)
  have_cmd bsdtar || need+=(libarchive-tools)
  have_cmd pigz || need+=(pigz)
  have_cmd zopfli || need+=(zopfli)
  have_cmd advzip || need+=(advancecomp)
  have_cmd busybox || need+=(busybox)
  have_cmd jar || need+=(default-jdk-headless)
  have_cmd libdeflate-gunzip || need+=(libdeflate-tools)
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "== installing: ${need[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (${need[*]}); run as root or install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
