#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the tool and the
# benchmark's peers, and runs the whole-run benchmark: a table of the tool's
# wall time, CPU time and memory against the floor, an ideal client and a
# curl loop, the verdict on each target, and a perf profile. Arguments go to
# bench/whole_run.py (--smoke for a quick run, --station python, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench
mkdir -p build-bench/results
export PYTHONPATH="$PWD/tests/lib"
exec /usr/bin/python3 bench/whole_run.py build-bench \
  --profile build-bench/results/profile.txt --json build-bench/results/figures.json "$@"
