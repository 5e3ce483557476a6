"""The Debian packages of the package and fleet suites, built once per build
tree by the test package.build (a CTest fixture that both suites require) as
the README builds them, where nothing but the build dependencies is: in a
clean bookworm root from the cached tarball (kttest.bookworm_base),
`apt-get build-dep ./` installs what debian/control names from the mirror of
this machine's apt sources, and dpkg-buildpackage runs as nobody on a copy of
the checkout. One copy, two builds: the source and the default binary
package (the unit tests run), then, after `debian/rules clean`, a binary
package for another cloud host without tests (the nocheck pair). The package
suite upgrades the first to the second; the fleet rolls out the second.

Each build's files land in FOLDER/default and FOLDER/host, beside the logs
and the copy's snapshots (build.json) that the package suite checks."""

import glob
import hashlib
import json
import os
import pwd
import shutil
import stat
import subprocess
import tempfile

from kttest import SOURCE, bookworm_base, scratch
from kttest.asterisk_root import debian_mirror
from kttest.checkout import as_nobody, chown_tree, copy_checkout, run_logged
from kttest.facts import PACKAGE_VERSION
from kttest.host import SYSTEM_PATH, Mounts, once_argv, write

NAME = "kt-dahua-set"
# The second build's host, with the hyphens a local version cannot hold.
HOST = "sip-gw.package-test.example"
HOST_VERSION = PACKAGE_VERSION + "+" + HOST.replace("-", "+")
DEFAULT_BUILD, HOST_BUILD = "default", "host"
# CTest names the build tree's folder; a plain build's otherwise.
FOLDER = os.environ.get("KT_PACKAGES", os.path.join(SOURCE, "build", "packages"))
BUILD_TIMEOUT = 1500
TMP_PREFIX = "kt-package-build-"  # the build's folder: kt-package-build-<pid>-*
# What an installed Debian has and a debootstrapped root lacks; the
# client's unit tests look up localhost.
HOSTS = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
WORK = "/build"  # in the root: the copy, and the files each build leaves beside it


def deb(build, folder=FOLDER):
    """The .deb of a build (DEFAULT_BUILD or HOST_BUILD) in folder."""
    found = glob.glob(os.path.join(folder, build, NAME + "_*.deb"))
    if len(found) != 1:
        raise RuntimeError("%s holds %s, not one .deb: the test package.build makes it, and"
                           " ctest runs it first for every suite that requires it"
                           % (os.path.join(folder, build), found))
    return found[0]


def _env(home):
    return {"PATH": SYSTEM_PATH, "HOME": home, "LC_ALL": "C.UTF-8"}


HOST_BUILD_ARGV = ["dpkg-buildpackage", "-us", "-uc", "-b", "-Jauto", "-Pnocheck"]
HOST_BUILD_ENV = {"KT_CLOUD_SIP_HOST": HOST, "DEB_BUILD_OPTIONS": "nocheck"}


class _CleanRoot:
    """A bookworm root from the cached tarball in folder/root, as a fresh
    Debian 12 is; commands run in it by chroot, each in a mount namespace of
    its own with the root's /proc."""

    def __init__(self, folder, mirror):
        self.path = os.path.join(folder, "root")
        os.makedirs(self.path)
        subprocess.run(["tar", "-C", self.path, "-xzf", bookworm_base.ensure_base(mirror)],
                       check=True, timeout=600)
        # Written in place of whatever the tarball holds, never through it.
        for name in ("/etc/hosts", "/etc/resolv.conf"):
            if os.path.lexists(self.inside(name)):
                os.remove(self.inside(name))
        write(self.inside("/etc/hosts"), HOSTS)
        shutil.copy("/etc/resolv.conf", self.inside("/etc/resolv.conf"))  # apt's look-ups

    def inside(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def run(self, argv, log, what, cwd, env, timeout=BUILD_TIMEOUT):
        mounts = Mounts()
        mounts.proc(self.inside("/proc"))
        return run_logged(once_argv(mounts, 'exec chroot "$@"', self.path, "/usr/bin/env",
                                    "-C", cwd, *argv),
                          log, timeout, what, env=env)


def _move_files(folder, out):
    """The regular files a build left in folder, into out."""
    os.makedirs(out)
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if stat.S_ISREG(os.lstat(path).st_mode):
            os.rename(path, os.path.join(out, name))


def _nobodys_folder():
    """A fresh temporary folder that nobody owns and others can read."""
    scratch.clear_stale(TMP_PREFIX)
    tmp = tempfile.mkdtemp(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
    os.chmod(tmp, 0o755)
    return tmp


def _fingerprint(entries):
    """A snapshot (kttest.scratch) as JSON holds it: each file's bytes by digest."""
    return {path: [kind, hashlib.sha256(content).hexdigest() if isinstance(content, bytes)
                   else content, uid, gid, mode]
            for path, (kind, content, uid, gid, mode) in entries.items()}


def build(folder=FOLDER, mirror=None):
    """Both builds into folder, in place of what it held. Each build leaves
    its files beside the tree, and they are moved out before the next, so
    that the tree stays where it was (the compiler is told its path)."""
    shutil.rmtree(folder, ignore_errors=True)
    tmp = _nobodys_folder()
    try:
        nobody = pwd.getpwnam("nobody")
        outs = {b: os.path.join(tmp, b) for b in (DEFAULT_BUILD, HOST_BUILD)}
        root = _CleanRoot(tmp, mirror or debian_mirror())
        work = root.inside(WORK)
        src_in_root = "%s/%s-%s" % (WORK, NAME, PACKAGE_VERSION)
        src = root.inside(src_in_root)
        os.makedirs(src)
        copy_checkout(src)
        logs = os.path.join(tmp, "logs")
        os.makedirs(logs)
        chown_tree(work, nobody.pw_uid, nobody.pw_gid)
        checkout = _fingerprint(scratch.snapshot(src))

        # The README's first step, as root. eatmydata (in the base, for
        # piuparts) spares dpkg its syncs, and man-db's index is not wanted:
        # what gets installed is the same.
        root_env = dict(_env("/root"), DEBIAN_FRONTEND="noninteractive")
        root.run(["sh", "-c", "echo 'man-db man-db/auto-update boolean false'"
                  " | debconf-set-selections && apt-get update -q &&"
                  " eatmydata apt-get build-dep -y -q ./"],
                 os.path.join(logs, "build-deps.log"), "apt-get build-dep ./", src_in_root,
                 root_env)

        def run(argv, log, what, **env):
            root.run(as_nobody(argv), os.path.join(logs, log), what, src_in_root,
                     dict(_env(WORK), **env))

        run(["dpkg-buildpackage", "-us", "-uc", "-Jauto"], "build-default.log",
            "dpkg-buildpackage as nobody")
        _move_files(work, outs[DEFAULT_BUILD])
        run(["debian/rules", "clean"], "clean.log", "debian/rules clean")
        cleaned = _fingerprint(scratch.snapshot(src))
        run(HOST_BUILD_ARGV, "build-host.log", "dpkg-buildpackage for %s as nobody" % HOST,
            **HOST_BUILD_ENV)
        _move_files(work, outs[HOST_BUILD])

        staged = folder + ".new"
        shutil.rmtree(staged, ignore_errors=True)
        for b, out in outs.items():
            os.makedirs(os.path.join(staged, b))
            for name in os.listdir(out):
                path = os.path.join(out, name)
                if stat.S_ISREG(os.lstat(path).st_mode):
                    shutil.copy2(path, os.path.join(staged, b))
        for name in os.listdir(logs):
            shutil.copy2(os.path.join(logs, name), staged)
        with open(os.path.join(staged, "build.json"), "w", encoding="utf-8") as f:
            json.dump({"checkout": checkout, "cleaned": cleaned}, f)
        os.rename(staged, folder)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def build_host(out):
    """The HOST build alone from a fresh copy, on this machine, into out (a
    benchmark's, that needs no source package): its .deb."""
    tmp = _nobodys_folder()
    try:
        tree = os.path.join(tmp, HOST_BUILD, "%s-%s" % (NAME, PACKAGE_VERSION))
        os.makedirs(tree)
        copy_checkout(tree)
        nobody = pwd.getpwnam("nobody")
        chown_tree(os.path.join(tmp, HOST_BUILD), nobody.pw_uid, nobody.pw_gid)
        run_logged(as_nobody(HOST_BUILD_ARGV), os.path.join(tmp, "build-host.log"),
                   BUILD_TIMEOUT, "dpkg-buildpackage for %s as nobody" % HOST, cwd=tree,
                   env=dict(_env(tmp), **HOST_BUILD_ENV))
        os.makedirs(os.path.join(out, HOST_BUILD), exist_ok=True)
        shutil.copy2(deb(HOST_BUILD, tmp), os.path.join(out, HOST_BUILD))
        return deb(HOST_BUILD, out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
