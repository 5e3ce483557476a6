#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds with clang-tidy on every
# file, and runs every test suite: unit tests, format check, the simulator's
# own tests, and end-to-end runs of the binary. Any finding fails it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DKT_CLANG_TIDY=ON
cmake --build build
# Many tests spend their time waiting on the network, so run more than the
# two cores at once.
ctest --test-dir build --output-on-failure -j 4
