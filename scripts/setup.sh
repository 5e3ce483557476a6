#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # building the tool
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libexpected-dev
  # the tests and their tools
  libgtest-dev googletest python3 git
  clang clang-tidy clang-format libclang-rt-14-dev
  lighttpd acl
  util-linux mount iproute2
  # the lints of the project's Python and shell
  pyflakes3 shellcheck
  # the Asterisk root of the interop suite and the demo
  debootstrap debian-archive-keyring
  # the Debian package, its manual page and their checks: lintian, piuparts
  # and autopkgtest in throw-away bookworm roots
  debhelper lintian mandoc man-db piuparts autopkgtest
  # the metrics' timer and service under a real systemd, in a booted container
  systemd-container
  # the tests' two package builds share what they compile alike
  ccache
  # the benchmark: its curl loop and its profile
  curl linux-perf strace
  # the fleet test: the Ansible role over SSH to PBX hosts in namespaces
  ansible ansible-lint openssh-client openssh-server python3-apt
  # the metrics: promtool's checks of what the guard writes and of the
  # example alerting rules, and node_exporter's textfile collector
  prometheus prometheus-node-exporter
)

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (apt-get needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# The fleet test starts sshd processes of its own; a system-wide one that
# openssh-server would start (now and at boot) is not wanted. The marker is
# Debian's own switch, honoured by the init script and the systemd unit. An
# openssh-server that was there before us is left as it is.
if ! dpkg -s openssh-server >/dev/null 2>&1; then
  mkdir -p /etc/ssh
  touch /etc/ssh/sshd_not_to_be_run
fi
# Debian's prometheus and prometheus-node-exporter start their daemons on
# installing (ports 9090 and 9100) and enable them at boot; the tests start
# their own instances on ports of their own. Ones this script installs are
# kept from starting (a policy-rc.d for the install, where none is there
# already) and disabled after; ones that were there before are left alone.
new_daemons=()
for daemon in prometheus prometheus-node-exporter; do
  dpkg -s "$daemon" >/dev/null 2>&1 || new_daemons+=("$daemon")
done
policy=/usr/sbin/policy-rc.d
if [ "${#new_daemons[@]}" -gt 0 ] && [ ! -e "$policy" ]; then
  trap 'rm -f "$policy"' EXIT
  cat >"$policy" <<'POLICY'
#!/bin/sh
# scripts/setup.sh's, for its install only: no Prometheus daemon starts.
case "$1" in prometheus|prometheus-node-exporter) exit 101 ;; esac
exit 0
POLICY
  chmod 0755 "$policy"
fi
apt-get update -q
apt-get install -y -q --no-install-recommends "${packages[@]}"
# The package depends on sudo, which this machine need not have (the tests
# use stand-ins); the install test takes it from apt's cache, not the network.
if ! dpkg -s sudo >/dev/null 2>&1; then
  apt-get install -y -q --download-only sudo
fi
# The lighttpd package starts a system-wide server on port 80; the tests run
# their own instance on an ephemeral port and need none of it.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet lighttpd 2>/dev/null; then
  systemctl disable --now lighttpd >/dev/null 2>&1 || true
fi
for daemon in "${new_daemons[@]}"; do
  # Both init systems' links go, whichever runs here (systemctl disables
  # offline too); the one that runs stops it.
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable "$daemon" >/dev/null 2>&1 || true
  fi
  update-rc.d "$daemon" disable >/dev/null 2>&1 || true
  if [ -d /run/systemd/system ]; then
    systemctl stop "$daemon" >/dev/null 2>&1 || true
  else
    service "$daemon" stop >/dev/null 2>&1 || true
  fi
done
