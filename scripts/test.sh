#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds, and runs every test:
# unit tests, the simulator's own tests, and end-to-end runs of the binary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build
# Many tests spend their time waiting on the network, so run more than the
# two cores at once.
ctest --test-dir build --output-on-failure -j 4
