#!/usr/bin/env python3
"""CRC-32 benchmark: the program's table, slicing-by-8 and carry-less-multiply methods
(128- and 512-bit registers) against zlib's crc32, in 32 KiB pieces over the same buffer (default 256 MiB, 5 rounds).

usage: bench/bench_crc.py [MiB] [rounds]
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def main():
    exe = os.path.join(tempfile.gettempdir(), "vexil_crc_bench")
    subprocess.run(["g++", "-std=c++20", "-O2", "-I", os.path.join(ROOT, "include"), "-o", exe,
                    os.path.join(HERE, "crc_bench.cpp"), os.path.join(HERE, "crc_bench_zlib.cpp"),
                    os.path.join(ROOT, "src", "crc32.cpp"), os.path.join(ROOT, "src", "crctab.cpp"),
                    os.path.join(ROOT, "src", "cpu.cpp"), "-lz"],
                   check=True)
    subprocess.run([exe] + sys.argv[1:3], check=True)


if __name__ == "__main__":
    main()
