"""The Debian packages of the package and fleet suites, built once per build
tree by the test package.build (a CTest fixture that both suites require) as
an operator builds them: dpkg-buildpackage as nobody from a copy of the
checkout. One copy, two builds: the source and the default binary package
(the unit tests run), then, after `debian/rules clean`, a binary package for
another cloud host without tests (the nocheck pair). The package suite
upgrades the first to the second; the fleet rolls out the second.

Both builds compile through ccache, with a cache of their own, in the same
place: all but the few files that hold the cloud host come out of the cache
the second time, as they would from the compiler. Each build's files land in
FOLDER/default and FOLDER/host, beside the logs, the cache's figures and the
copy's snapshots (build.json) that the package suite checks."""

import glob
import hashlib
import json
import os
import pwd
import shutil
import stat
import tempfile

from kttest import SOURCE, scratch
from kttest.checkout import as_nobody, chown_tree, copy_checkout, run_logged
from kttest.facts import PACKAGE_VERSION
from kttest.host import SYSTEM_PATH

NAME = "kt-dahua-set"
# The second build's host, with the hyphens a local version cannot hold.
HOST = "sip-gw.package-test.example"
HOST_VERSION = PACKAGE_VERSION + "+" + HOST.replace("-", "+")
DEFAULT_BUILD, HOST_BUILD = "default", "host"
# CTest names the build tree's folder; a plain build's otherwise.
FOLDER = os.environ.get("KT_PACKAGES", os.path.join(SOURCE, "build", "packages"))
BUILD_TIMEOUT = 1500
TMP_PREFIX = "kt-package-build-"  # the build's folder: kt-package-build-<pid>-*


def deb(build, folder=FOLDER):
    """The .deb of a build (DEFAULT_BUILD or HOST_BUILD) in folder."""
    found = glob.glob(os.path.join(folder, build, NAME + "_*.deb"))
    if len(found) != 1:
        raise RuntimeError("%s holds %s, not one .deb: the test package.build makes it, and"
                           " ctest runs it first for every suite that requires it"
                           % (os.path.join(folder, build), found))
    return found[0]


def _env(home, cache=None):
    env = {"PATH": SYSTEM_PATH, "HOME": home, "LC_ALL": "C.UTF-8"}
    if cache:
        # CMake takes its compiler launcher from these when it first configures.
        env.update(CCACHE_DIR=cache, CMAKE_C_COMPILER_LAUNCHER="ccache",
                   CMAKE_CXX_COMPILER_LAUNCHER="ccache")
    return env


def _host_build(tree, log, home, cache=None):
    """The nocheck build for HOST from tree; its files land beside tree."""
    run_logged(as_nobody(["dpkg-buildpackage", "-us", "-uc", "-b", "-Jauto", "-Pnocheck"]),
               log, BUILD_TIMEOUT, "dpkg-buildpackage for %s as nobody" % HOST, cwd=tree,
               env=dict(_env(home, cache), KT_CLOUD_SIP_HOST=HOST,
                        DEB_BUILD_OPTIONS="nocheck"))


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


def build(folder=FOLDER):
    """Both builds into folder, in place of what it held. Each build leaves
    its files beside the tree, and they are moved out before the next, so
    that the tree stays where it was (the compiler is told its path)."""
    shutil.rmtree(folder, ignore_errors=True)
    tmp = _nobodys_folder()
    try:
        nobody = pwd.getpwnam("nobody")
        outs = {b: os.path.join(tmp, b) for b in (DEFAULT_BUILD, HOST_BUILD)}
        work = os.path.join(tmp, "work")
        src = os.path.join(work, "%s-%s" % (NAME, PACKAGE_VERSION))
        cache = os.path.join(tmp, "ccache")
        os.makedirs(src)
        os.makedirs(cache)
        copy_checkout(src)
        logs = os.path.join(tmp, "logs")
        os.makedirs(logs)
        for d in (work, cache):
            chown_tree(d, nobody.pw_uid, nobody.pw_gid)
        checkout = _fingerprint(scratch.snapshot(src))

        run_logged(as_nobody(["dpkg-buildpackage", "-us", "-uc", "-Jauto"]),
                   os.path.join(logs, "build-default.log"), BUILD_TIMEOUT,
                   "dpkg-buildpackage as nobody", cwd=src, env=_env(tmp, cache))
        _move_files(work, outs[DEFAULT_BUILD])
        run_logged(as_nobody(["debian/rules", "clean"]), os.path.join(logs, "clean.log"),
                   what="debian/rules clean", cwd=src, env=_env(tmp))
        cleaned = _fingerprint(scratch.snapshot(src))
        _host_build(src, os.path.join(logs, "build-host.log"), tmp, cache)
        _move_files(work, outs[HOST_BUILD])
        run_logged(as_nobody(["ccache", "--show-stats", "--verbose"]),
                   os.path.join(logs, "ccache.log"),
                   what="ccache --show-stats", env=_env(tmp, cache))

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
    """The HOST build alone from a fresh copy, into out (a benchmark's, that
    needs no source package): its .deb."""
    tmp = _nobodys_folder()
    try:
        tree = os.path.join(tmp, HOST_BUILD, "%s-%s" % (NAME, PACKAGE_VERSION))
        os.makedirs(tree)
        copy_checkout(tree)
        nobody = pwd.getpwnam("nobody")
        chown_tree(os.path.join(tmp, HOST_BUILD), nobody.pw_uid, nobody.pw_gid)
        _host_build(tree, os.path.join(tmp, "build-host.log"), tmp)
        os.makedirs(os.path.join(out, HOST_BUILD), exist_ok=True)
        shutil.copy2(deb(HOST_BUILD, tmp), os.path.join(out, HOST_BUILD))
        return deb(HOST_BUILD, out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
