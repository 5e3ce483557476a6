"""A minimal Debian 12 root as a tarball, made once by debootstrap and cached.

piuparts starts each of its tests from it (its -b option), and the
autopkgtest smoke test runs in a copy of it, so that both meet a clean
bookworm system rather than this machine. Like the Asterisk root of the
interop suite it lives in /var/cache/kt-dahua-set, outside the repo, and is
made from the mirror of this machine's apt sources; tests running side by
side wait for the one that makes it. Delete the file to make it afresh.

    python3 -m kttest.bookworm_base MIRROR      makes the tarball if missing, prints its path
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from kttest import cache

CACHE = cache.FOLDER
TARBALL = os.path.join(CACHE, "bookworm-base.tgz")
SUITE = "bookworm"
# piuparts runs dpkg under eatmydata when the root has it.
INCLUDE = "eatmydata"


def ensure_base(mirror, progress=None):
    """The tarball's path, making it first if needed. progress(text) is told
    once before the slow part."""
    cache.make_once(TARBALL, ".bookworm-base.lock", lambda told: _make(mirror, told), progress)
    return TARBALL


def _make(mirror, progress):
    if shutil.which("debootstrap") is None:
        raise RuntimeError("debootstrap is missing: run scripts/setup.sh")
    started = time.monotonic()
    progress("Making the bookworm base root %s (once; about a minute) ..." % TARBALL)
    work = tempfile.mkdtemp(prefix="kt-bookworm-base-", dir=CACHE)
    try:
        root = os.path.join(work, "root")
        log_path = os.path.join(CACHE, "bookworm-base.log")
        with open(log_path, "w") as log:
            made = subprocess.run(
                ["debootstrap", "--variant=minbase", "--include=" + INCLUDE, SUITE, root, mirror],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=1200)
        if made.returncode != 0:
            with open(log_path, errors="replace") as log:
                raise RuntimeError("debootstrap failed:\n" + log.read()[-2000:])
        # With the package lists in place, each later apt-get update in a
        # copy fetches only what changed since.
        with open(log_path, "a") as log:
            updated = subprocess.run(["chroot", root, "apt-get", "update"],
                                     stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, timeout=600)
        if updated.returncode != 0:
            with open(log_path, errors="replace") as log:
                raise RuntimeError("apt-get update in the new root failed:\n" + log.read()[-2000:])
        for deb in os.listdir(os.path.join(root, "var/cache/apt/archives")):
            if deb.endswith(".deb"):
                os.remove(os.path.join(root, "var/cache/apt/archives", deb))
        partial = os.path.join(work, "base.tgz")
        subprocess.run(["tar", "-C", root, "--numeric-owner", "-czf", partial, "."],
                       check=True, timeout=600)
        os.rename(partial, TARBALL)  # whole or not at all
    finally:
        shutil.rmtree(work, ignore_errors=True)
    progress("bookworm base root ready (%.0f s)." % (time.monotonic() - started))


if __name__ == "__main__":
    print(ensure_base(sys.argv[1]))
