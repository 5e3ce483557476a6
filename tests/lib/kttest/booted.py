"""A booted Debian 12 with systemd as its PID 1, in a container, for the
tests of the package's systemd units on a machine whose own PID 1 is not
systemd.

The root is made once into the cache (kttest.cache) from the bookworm base
tarball (kttest.bookworm_base) with systemd and what the tests install and
run there (PACKAGES), from the mirror of this machine's apt sources: the
container has no network of its own. It is never written to after it is
made: each container boots an overlay over it with systemd-nspawn. nspawn
runs in a host of kttest.host (mount and PID namespaces of its own, and a
/run of its own for what nspawn keeps there), so that the container ends
with the harness, whichever way that ends. Delete the root and its mark
(ROOT, READY) to make it afresh.

    python3 -m kttest.booted MIRROR      makes the root if missing, prints its path
"""

import glob
import os
import shutil
import subprocess
import sys
import time

from kttest import bookworm_base, cache
from kttest.host import SYSTEM_PATH, Host, Layer, Mounts, once_argv
from kttest.processes import poll

CACHE = cache.FOLDER
ROOT = os.path.join(CACHE, "bookworm-systemd")
# Written last: a root without it is a half-made one and is made again.
READY = ROOT + ".ready"
# systemd booted (the notes' three); the package's dependencies beyond the
# base (sudo, libcurl, OpenSSL: the container cannot download them); python3
# for the tests' own programs there; Debian's node_exporter, whose textfile
# folder the metrics write into as Debian lays it out.
PACKAGES = ("systemd", "systemd-sysv", "dbus", "sudo", "libcurl4", "libssl3", "python3",
            "prometheus-node-exporter")
BOOT_TIMEOUT = 60
ENV = ["PATH=" + SYSTEM_PATH, "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"]


def ensure_root(mirror, progress=None):
    """The root's path, making it first if needed. progress(text) is told
    once before the slow part."""
    cache.make_once(READY, ".bookworm-systemd.lock", lambda told: _make(mirror, told), progress)
    return ROOT


def _make(mirror, progress):
    base = bookworm_base.ensure_base(mirror, progress)
    started = time.monotonic()
    progress("Making the booted bookworm root %s (once; about a minute) ..." % ROOT)
    partial = ROOT + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    subprocess.run(["tar", "-C", partial, "-xzf", base], check=True, timeout=600)
    resolv = os.path.join(partial, "etc/resolv.conf")
    had_resolv = os.path.lexists(resolv)
    if not had_resolv:
        shutil.copy("/etc/resolv.conf", resolv)
    # No daemon starts in the root while it is made.
    policy = os.path.join(partial, "usr/sbin/policy-rc.d")
    with open(policy, "w") as f:
        f.write("#!/bin/sh\nexit 101\n")
    os.chmod(policy, 0o755)
    mounts = Mounts()
    mounts.proc(os.path.join(partial, "proc"))
    log_path = os.path.join(CACHE, "bookworm-systemd.log")
    with open(log_path, "w") as log:
        made = subprocess.run(
            once_argv(mounts, 'root=$1; shift; chroot "$root" apt-get update -q &&'
                      ' chroot "$root" apt-get install -y -q --no-install-recommends "$@"',
                      partial, *PACKAGES),
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=1200,
            env={"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"})
    if made.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        with open(log_path, errors="replace") as log:
            raise RuntimeError("apt-get install in the booted root failed:\n" + log.read()[-2000:])
    os.remove(policy)
    if not had_resolv:
        os.remove(resolv)
    for deb in glob.glob(os.path.join(partial, "var/cache/apt/archives/*.deb")):
        os.remove(deb)
    shutil.rmtree(ROOT, ignore_errors=True)
    os.rename(partial, ROOT)
    with open(READY, "w") as f:
        f.write("bookworm from %s with %s\n" % (mirror, " ".join(PACKAGES)))
    progress("booted bookworm root ready (%.0f s)." % (time.monotonic() - started))


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def _descendants(pid):
    found, todo = [], [pid]
    while todo:
        for child in _children(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


def _innermost_pid(pid):
    """The process id in its own PID namespace, the last of NSpid."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
    except FileNotFoundError:
        pass
    return None


def _command(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


class Container:
    """A bookworm booted by systemd-nspawn on an overlay over the cached
    root, its upper layer in `folder`, with no network but its own loopback;
    `binds` (source, target) are bound read-only into it. `run` runs a
    command there as root; `close` ends it all."""

    def __init__(self, folder, name, binds=()):
        self.log_path = os.path.join(folder, "nspawn.log")
        self.pid = None
        merged = os.path.join(folder, "merged")
        os.makedirs(merged)
        mounts = Mounts()
        mounts.overlay(merged, Layer(os.path.join(folder, "upper"), ROOT))
        # nspawn keeps its locks and propagation folders in /run/systemd/nspawn.
        mounts.tmpfs("/run", "0755")
        self.host = Host(name, mounts)
        argv = ["systemd-nspawn", "--quiet", "-D", merged, "--machine", name,
                # Both are needed where the machine's PID 1 is not systemd.
                "--register=no", "--keep-unit",
                "--private-network", "--boot", "--console=passive", "--link-journal=no",
                "--resolv-conf=off", "--timezone=off"]
        argv += ["--bind-ro=%s:%s" % bind for bind in binds]
        with open(self.log_path, "wb") as log:
            self.nspawn = self.host.spawn(argv, stdout=log, stderr=subprocess.STDOUT)
        try:
            self.pid = poll(self._find_init, 30, "systemd in the container")
            # systemctl's way in to systemd, before which it cannot wait.
            poll(lambda: os.path.exists("/proc/%d/root/run/systemd/private" % self.pid),
                 BOOT_TIMEOUT, "systemd's socket in the container")
            state = self.run(["systemctl", "is-system-running", "--wait"], timeout=BOOT_TIMEOUT)
            if state.stdout.strip() != "running":
                failed = self.run(["systemctl", "--failed", "--no-legend"]).stdout
                raise RuntimeError("the container booted %r (%s); failed units: %s\n%s"
                                   % (state.stdout.strip(), state.stderr.strip(), failed,
                                      self.log()))
        except BaseException:
            self.close()
            raise

    def _find_init(self):
        if self.nspawn.poll() is not None:
            raise RuntimeError("systemd-nspawn ended (%d):\n%s"
                               % (self.nspawn.returncode, self.log()))
        for pid in _descendants(self.nspawn.pid):
            # nspawn's child is the container's PID 1 before it is systemd.
            if _innermost_pid(pid) == 1 and _command(pid) == "systemd":
                return pid
        return None

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()[-3000:]

    def argv(self, argv):
        """argv as run in the container, as root, in its namespaces and root."""
        return (["nsenter", "--target", str(self.pid), "--all", "--root", "--wd", "--",
                 "/usr/bin/env", "-i"] + ENV + list(argv))

    def run(self, argv, timeout=120):
        """argv in the container: a CompletedProcess with text output."""
        return subprocess.run(self.argv(argv), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)

    def close(self):
        """The container and everything in it ends with the host's first
        process; its mounts went with the host's namespace."""
        self.host.close()
        try:
            self.nspawn.wait(10)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait()
        if self.pid is not None:
            poll(lambda: _innermost_pid(self.pid) is None, 10, "the container's end")


if __name__ == "__main__":
    print(ensure_root(sys.argv[1]))
