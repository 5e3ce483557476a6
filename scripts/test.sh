#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the tool twice and runs
# every test suite; any failure, compiler warning, clang-tidy finding or
# sanitizer report fails it. The builds are presets of CMakePresets.json:
#   tidy      (build/)           g++ with clang-tidy: unit, client, lint,
#                                e2e, interop (real Asterisk), the Debian
#                                package and its rollout to PBX hosts with
#                                Ansible (fleet)
#   sanitize  (build-sanitize/)  clang with AddressSanitizer and UBSan: unit,
#                                client and e2e again, and a bounded run of
#                                each libFuzzer target
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset tidy
cmake --build --preset tidy
cmake --preset sanitize
# The first suites spend much of their time waiting (on networks, roots being
# made, real time-outs), so the second build runs beside them, at a lower
# priority; its output is shown if it fails.
sanitize_log=build-sanitize/build.log
nice -n 10 cmake --build --preset sanitize >"$sanitize_log" 2>&1 &
sanitize_build=$!
trap 'kill "$sanitize_build" 2>/dev/null || true' EXIT
# Many tests wait on the network, so the presets run more than the two cores
# at once; the fuzzers keep a core busy each.
ctest --preset tidy
if ! wait "$sanitize_build"; then
  cat "$sanitize_log"
  exit 1
fi
ctest --preset sanitize
ctest --preset fuzz
