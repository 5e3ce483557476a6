#!/usr/bin/env bash
# clang-tidy over every source file, with the checks of .clang-tidy; any
# finding fails. Needs a configured build directory (compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
git ls-files 'src/*.cpp' | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet
