"""The Debian package as an administrator meets it.

Built with dpkg-buildpackage as the unprivileged user nobody from a copy of
the checkout (so the unit tests run as a non-root builder and the checkout
stays clean), checked by lintian, installed with apt-get in a sandbox whose
mount namespace overlays /usr, /var and /etc, run from PATH against the
door-station simulator, and purged again without a trace. Runs as root.
"""

import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from kttest.build import VERSION
from kttest.fixtures import record, settings_for
from kttest.launch import StationProcess

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))

PACKAGE = "kt-dahua-set"
# Not CMake's default, so that the run proves the build honoured it.
SIP_HOST = "sip.package-test.example"
BUILD_TIMEOUT = 1500
STEP_TIMEOUT = 300
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
OVERLAID = ("usr", "var", "etc")


def run_bounded(argv, timeout, **kwargs):
    """subprocess.run in a process group of its own, all of which is ended
    if the time runs out (a build leaves compilers behind otherwise)."""
    proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


def as_nobody(argv):
    """argv run as nobody, with no way back to root."""
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid),
            "--clear-groups", "--no-new-privs", "--", *argv]


def copy_checkout(dest):
    """The files git knows of plus the uncommitted ones, as they are now."""
    listing = subprocess.run(
        ["git", "-C", SOURCE, "ls-files", "-z", "-co", "--exclude-standard"],
        check=True, capture_output=True).stdout
    for rel in filter(None, listing.decode().split("\0")):
        src = os.path.join(SOURCE, rel)
        if not os.path.lexists(src):  # deleted in the work tree, not yet committed
            continue
        dst = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst, follow_symlinks=False)


def chown_tree(top, uid, gid):
    os.chown(top, uid, gid)
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)


def tail(path, lines=60):
    with open(path, encoding="utf-8", errors="replace") as f:
        return "".join(f.readlines()[-lines:])


class Overlays:
    """Upper layers for /usr, /var and /etc that outlive each sandboxed
    command, so that install, run and purge see one system in turn."""

    def __init__(self, root):
        self.root = root
        for d in OVERLAID:
            os.makedirs(self.upper(d))
            os.makedirs(os.path.join(root, d + ".work"))
            shutil.copystat("/" + d, self.upper(d))  # the merged root takes these

    def upper(self, d):
        return os.path.join(self.root, d)

    def run(self, argv, cwd, env, timeout=STEP_TIMEOUT):
        mounts = "\n".join(
            "mount -t overlay overlay -o lowerdir=/%s,upperdir=%s,workdir=%s /%s"
            % (d, shlex.quote(self.upper(d)), shlex.quote(os.path.join(self.root, d + ".work")), d)
            for d in OVERLAID)
        script = "set -e\n%s\nexec \"$@\"\n" % mounts
        return run_bounded(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                            "sandbox", *argv], timeout, cwd=cwd, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)

    def paths_named(self, word):
        """Everything in the upper layers whose name mentions word."""
        found = []
        for d in OVERLAID:
            for root, dirs, files in os.walk(self.upper(d)):
                for name in dirs + files:
                    if word in name:
                        found.append("/" + os.path.relpath(os.path.join(root, name), self.root))
        return sorted(found)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: it builds as nobody and installs in a sandbox")
        cls.version = VERSION
        cls.arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                                  capture_output=True, text=True).stdout.strip()
        cls.tmp = tempfile.mkdtemp(prefix="kt-package-")
        try:
            cls.build()
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def build(cls):
        # nobody owns the copy and the folder the .deb lands in, and nothing else.
        cls.out = os.path.join(cls.tmp, "out")
        src = os.path.join(cls.out, "src")
        os.makedirs(src)
        copy_checkout(src)
        nobody = pwd.getpwnam("nobody")
        chown_tree(cls.out, nobody.pw_uid, nobody.pw_gid)
        os.chmod(cls.tmp, 0o755)  # apt's download user reads the .deb from here
        env = {"PATH": SYSTEM_PATH, "HOME": cls.out, "LC_ALL": "C.UTF-8",
               "KT_CLOUD_SIP_HOST": SIP_HOST}
        log_path = os.path.join(cls.tmp, "build.log")
        with open(log_path, "wb") as log:
            done = run_bounded(
                as_nobody(["dpkg-buildpackage", "-us", "-uc", "-b", "-Jauto"]), BUILD_TIMEOUT,
                cwd=src, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise AssertionError("dpkg-buildpackage as nobody failed (%d):\n%s"
                                 % (done.returncode, tail(log_path)))
        with open(log_path, encoding="utf-8", errors="replace") as f:
            cls.build_log = f.read()
        stem = "%s_%s-1_%s" % (PACKAGE, cls.version, cls.arch)
        cls.deb = os.path.join(cls.out, stem + ".deb")
        cls.changes = os.path.join(cls.out, stem + ".changes")

    def test_build_gives_the_package_after_running_the_unit_tests(self):
        self.assertTrue(os.path.isfile(self.deb), sorted(os.listdir(self.out)))
        self.assertTrue(os.path.isfile(self.changes), sorted(os.listdir(self.out)))
        # ctest's summary: the unit tests ran, as nobody, and none failed.
        summary = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", self.build_log)
        self.assertIsNotNone(summary, "no ctest summary in the build log")
        self.assertEqual(summary.group(2), "0")
        self.assertGreater(int(summary.group(3)), 0)

        fields = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends", "Suggests"],
                                check=True, capture_output=True, text=True).stdout
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        for name in ("sudo", "libc6", "libcurl4", "libssl3", "libstdc++6"):
            self.assertRegex(depends, r"(^|, )%s\b" % re.escape(name))
        self.assertRegex(fields, r"(?m)^Suggests: asterisk$")

    def test_lintian_finds_no_error_and_no_warning(self):
        done = run_bounded(as_nobody(["lintian", "--display-info", "--show-overrides",
                                      "--tag-display-limit", "0", self.changes, self.deb]),
                           STEP_TIMEOUT,
                           env={"PATH": SYSTEM_PATH, "HOME": self.out, "LC_ALL": "C.UTF-8"},
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print("\nlintian (%d):\n%s" % (done.returncode, done.stdout), file=sys.stderr)
        faults = [line for line in done.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(faults, [])
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_installs_runs_from_path_and_purges_without_a_trace(self):
        system = Overlays(os.path.join(self.tmp, "system"))
        fake_bin = os.path.join(self.tmp, "bin")
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(fake_bin)
        os.makedirs(cwd)
        sudo_log = os.path.join(self.tmp, "sudo.log")
        with open(os.path.join(fake_bin, "sudo"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> %s\n" % shlex.quote(sudo_log))
        os.chmod(os.path.join(fake_bin, "sudo"), 0o755)
        env = {"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}

        def sandboxed(*argv, cwd=self.out, env=env):
            done = system.run(list(argv), cwd, env)
            return done, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

        deb = "./" + os.path.basename(self.deb)
        # What the package needs is on the machine already, but for sudo, which
        # scripts/setup.sh leaves in apt's cache: the install downloads nothing.
        done, out, err = sandboxed("apt-get", "install", "--simulate", "-q", deb)
        self.assertEqual(done.returncode, 0, out + err)
        installs = re.findall(r"(?m)^Inst (\S+)", out)
        self.assertIn(PACKAGE, installs, out)
        self.assertEqual(set(installs) - {PACKAGE, "sudo"}, set(), out)
        done, out, err = sandboxed("apt-get", "install", "-y", "-q", deb)
        self.assertEqual(done.returncode, 0, out + err)
        done, out, _ = sandboxed("sh", "-c", "command -v kt-dahua-set")
        self.assertEqual(out, "/usr/sbin/kt-dahua-set\n")

        # The settings as the manual page says: the example, copied with mode
        # 0600 and filled in.
        example = os.path.join(system.upper("usr"),
                               "share/doc/kt-dahua-set/examples/kta_config.json")
        with open(example, encoding="utf-8") as f:
            settings = json.load(f)
        self.assertEqual(set(settings), {"kta_uid", "kta_pwd", "ip_intercom", "password_intercom",
                                         "apartment_password", "pjsip_auth_password"})
        etc = system.upper("etc")
        os.makedirs(os.path.join(etc, "asterisk"))  # as an Asterisk installation leaves it
        os.makedirs(os.path.join(etc, "kt-dahua-set"), mode=0o700)
        settings_path = os.path.join(etc, "kt-dahua-set", "kta_config.json")

        building = {"records": [record("12"), None, record("7#99")]}
        with StationProcess(building, log=False) as station:
            settings.update(settings_for(station.address))
            with open(os.open(settings_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600),
                      "w", encoding="utf-8") as f:
                json.dump(settings, f)
            done, out, err = sandboxed("kt-dahua-set", cwd=cwd,
                                       env={"PATH": fake_bin + ":" + SYSTEM_PATH,
                                            "LC_ALL": "C.UTF-8"})
        self.assertEqual(done.returncode, 0, out + err)
        self.assertTrue(out.startswith("Start Dahua config script Version:%s\n" % self.version),
                        out)
        self.assertTrue(out.endswith("Дилплан виртуальный:\n[12]\nДилплан реальный:\n[7]\nDone!\n"),
                        out)
        with open(sudo_log) as f:
            self.assertEqual(f.read(), "systemctl restart asterisk\n")
        with open(os.path.join(etc, "asterisk", "pjsip_wizard.conf"), encoding="utf-8") as f:
            wizard = f.read()
        self.assertIn("remote_hosts = %s:5060\n" % SIP_HOST, wizard)
        self.assertIn("[kv_7#99](kv-template)\n", wizard)
        self.assertIn("outbound_auth/password = %s\n" % settings["apartment_password"], wizard)
        with open(os.path.join(etc, "asterisk", "extensions.conf"), encoding="utf-8") as f:
            self.assertIn("@%s:5060,60)" % SIP_HOST, f.read())
        self.assertEqual(os.listdir(cwd), [])

        done, out, err = sandboxed("man", "-w", "kt-dahua-set")
        self.assertEqual((done.returncode, out), (0, "/usr/share/man/man8/kt-dahua-set.8.gz\n"),
                         err)
        # Read from the file itself, so that man-db caches no formatted copy.
        done, out, err = sandboxed("man", "--warnings", "-P", "cat", "-l", out.strip(),
                                   env=dict(env, MANWIDTH="80"))
        self.assertEqual((done.returncode, err), (0, ""))
        self.assertIn("kt-dahua-set - set up Asterisk", out)

        done, out, err = sandboxed("dpkg", "--purge", PACKAGE)
        self.assertEqual(done.returncode, 0, out + err)
        done, out, err = sandboxed("dpkg-query", "-W", PACKAGE)
        self.assertNotEqual(done.returncode, 0, out)
        with open(os.path.join(system.upper("var"), "lib/dpkg/status"), encoding="utf-8") as f:
            self.assertNotIn("Package: %s\n" % PACKAGE, f.read())
        # The administrator's settings are theirs to remove; nothing else may stay.
        self.assertEqual(system.paths_named(PACKAGE), ["/etc/kt-dahua-set"])
        self.assertEqual(os.listdir(os.path.join(etc, "kt-dahua-set")), ["kta_config.json"])


if __name__ == "__main__":
    unittest.main()
