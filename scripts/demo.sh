#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the tool and runs it, as
# it runs on a PBX host, against the bundled door-station simulator. The run
# happens in a sandbox: the host's /etc is not touched and sudo is a stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build --target kt-dahua-set
exec /usr/bin/python3 scripts/demo.py build/kt-dahua-set
