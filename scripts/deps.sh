#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when they are missing.
#   scripts/deps.sh               the build and every test
#   scripts/deps.sh --build-only  the build alone
#   scripts/deps.sh --bench       the build, the tests and the peers the benchmarks measure
# The tests and benchmarks install nothing themselves: a test without its tool is skipped
# with the package's name, a benchmark stops and points here.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd python3 || need+=(python3)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
have_file /usr/include/zlib.h || need+=(zlib1g-dev)
have_file /usr/include/lzma.h || need+=(liblzma-dev)
# The C library of the static stub.
have_file /usr/lib/x86_64-linux-musl/libc.a || need+=(musl-tools)
# The linker of the static stubs, which keeps their files free of page padding.
have_cmd ld.lld || need+=(lld)
if [ "${1:-}" != "--build-only" ]; then
  { have_cmd 7zz || have_cmd 7z; } || need+=(7zip)
  have_cmd bsdtar || need+=(libarchive-tools)
  have_cmd pigz || need+=(pigz)
  have_cmd zopfli || need+=(zopfli)
  have_cmd advzip || need+=(advancecomp)
  have_cmd busybox || need+=(busybox)
  # The packer's property test draws its trees with Hypothesis.
  have_file /usr/lib/python3/dist-packages/hypothesis/__init__.py || need+=(python3-hypothesis)
  # scripts/lint.sh: the packer's type checker and linter.
  have_cmd mypy || need+=(mypy)
  have_file /usr/lib/python3/dist-packages/flake8/__init__.py || need+=(python3-flake8)
  have_cmd jar || need+=(default-jdk-headless)
  # The stubs of the other machines: for each its cross compiler and musl (a package of
  # that Debian architecture), and the emulators that test them.
  #      compiler prefix        musl's directory        Debian architecture
  for machine in "aarch64-linux-gnu     aarch64-linux-musl      arm64" \
                 "arm-linux-gnueabihf   arm-linux-musleabihf    armhf" \
                 "i686-linux-gnu        i386-linux-musl         i386" \
                 "powerpc64le-linux-gnu powerpc64le-linux-musl  ppc64el" \
                 "s390x-linux-gnu       s390x-linux-musl        s390x"; do
    read -r triple musl_dir debian_arch <<<"$machine"
    have_cmd "$triple-g++" || need+=("g++-$triple")
    have_file "/usr/lib/$musl_dir/libc.a" || need+=("musl-dev:$debian_arch")
  done
  have_cmd qemu-s390x-static || need+=(qemu-user-static)
  # The fuzz targets: clang with its libFuzzer runtime, unshare for their sandbox.
  have_cmd clang++ || need+=(clang)
  compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a' >/dev/null || need+=(libclang-rt-dev)
  have_cmd unshare || need+=(util-linux)
fi
if [ "${1:-}" = "--bench" ]; then
  have_cmd libdeflate-gunzip || need+=(libdeflate-tools)
  have_cmd igzip || need+=(isal)
  have_cmd strace || need+=(strace)
  have_file /usr/bin/time || need+=(time)
  # The installer payload's peers: makeself with xz and zstd.
  have_cmd makeself || need+=(makeself)
  have_cmd xz || need+=(xz-utils)
  have_cmd zstd || need+=(zstd)
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${need[*]}"
  echo "   (this downloads a few hundred MB the first time, the JDK alone about 266 MB, and may take minutes)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (${need[*]}); run as root or install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # musl for another machine is a package of that machine's Debian architecture.
  for pkg in "${need[@]}"; do
    case "$pkg" in
      *:*)
        arch=${pkg#*:}
        if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
          echo "== adding the $arch package architecture (dpkg --add-architecture $arch)"
          dpkg --add-architecture "$arch"
        fi ;;
    esac
  done
  echo "== apt-get update"
  apt-get update -qq
  echo "== apt-get install ${need[*]}"
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  echo "== installed"
fi
