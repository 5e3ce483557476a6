#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libexpected-dev
  libgtest-dev googletest
  lighttpd
  python3
  clang-tidy clang-format
  util-linux mount
)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (apt-get needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
# The lighttpd package starts a system-wide server on port 80; the tests run
# their own instance on an ephemeral port and need none of it.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet lighttpd 2>/dev/null; then
  systemctl disable --now lighttpd >/dev/null 2>&1 || true
fi
