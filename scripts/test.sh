#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the tool twice and runs
# every test suite; any failure, compiler warning, clang-tidy finding or
# sanitizer report fails it. The builds are presets of CMakePresets.json:
#   tidy      (build/)           g++ with clang-tidy: unit, lint, e2e,
#                                interop (real Asterisk), the Debian package and
#                                its rollout to PBX hosts with Ansible (fleet)
#   sanitize  (build-sanitize/)  clang with AddressSanitizer and UBSan: unit
#                                and e2e again, and a bounded run of each
#                                libFuzzer target
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset tidy
cmake --build --preset tidy
cmake --preset sanitize
cmake --build --preset sanitize
# Many tests spend their time waiting on the network, so the presets run
# more than the two cores at once; the fuzzers keep a core busy each.
ctest --preset tidy
ctest --preset sanitize
ctest --preset fuzz
