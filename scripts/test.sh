#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the tool twice and runs
# every test suite; any failure, clang-tidy finding or sanitizer report fails
# it.
#   build/           g++ with clang-tidy on every file: unit, lint, e2e,
#                    interop (real Asterisk) and the Debian package
#   build-sanitize/  clang with AddressSanitizer and UBSan: unit and e2e
#                    again, and a bounded run of each libFuzzer target
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DKT_CLANG_TIDY=ON \
  -DKT_BENCH=ON
cmake --build build
CC=clang CXX=clang++ cmake -S . -B build-sanitize -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DKT_SANITIZE=ON -DKT_FUZZ=ON
cmake --build build-sanitize
# Many tests spend their time waiting on the network, so run more than the
# two cores at once.
ctest --test-dir build --output-on-failure -j 4
ctest --test-dir build-sanitize --output-on-failure -j 4 -L '^(unit|e2e)$'
# The fuzzers keep a core busy each.
ctest --test-dir build-sanitize --output-on-failure -j 2 -L '^fuzz$'
