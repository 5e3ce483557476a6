#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the tool and shows the
# bridge it makes: a PBX host with a real Asterisk, a simulated door station
# and the cloud's SIP server, in network namespaces of their own. The first
# run makes a Debian root with Asterisk in /var/cache/kt-dahua-set (a few
# minutes, from the mirror in this machine's apt sources); later runs reuse it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target kt-dahua-set
# The cloud's host name is compiled in; the PBX host must know it by that name.
KT_CLOUD_SIP_HOST="$(sed -n 's/^CLOUD_SIP_HOST:STRING=//p' build/CMakeCache.txt)"
export KT_CLOUD_SIP_HOST
export PYTHONPATH="$PWD/tests/lib"
exec /usr/bin/python3 scripts/demo.py build/kt-dahua-set
