"""The Debian package as a Debian developer checks it and an administrator
meets it.

The two builds of kttest.package, which the test package.build made in a
bare bookworm root with the build dependencies apt-get build-dep installed,
from one copy of the checkout as the unprivileged user nobody: first the source
and the default binary package (the unit tests ran), then, after
`debian/rules clean`, which must have left the tree as git has it, a binary
package for another cloud host without tests (the nocheck pair). Then
lintian on both; an install, run, upgrade to the second build, remove and
purge with apt in a sandbox whose mount namespace overlays /usr, /var and
/etc; piuparts' install/purge and upgrade tests in clean bookworm roots; and
the package's autopkgtest in a throw-away bookworm root. The bookworm root
is a tarball made once from the Debian mirror of this machine's apt sources.
Runs as root.
"""

import grp
import json
import os
import pwd
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from kttest import SOURCE, package, scratch, sudo
from kttest.asterisk import ACCOUNT
from kttest.asterisk_root import debian_mirror
from kttest.bookworm_base import ensure_base
from kttest.checkout import (STEP_TIMEOUT, as_nobody, chown_tree, copy_checkout, run_bounded,
                             run_logged)
from kttest.facts import ASTERISK_FILES, BANNER, PACKAGE_VERSION, lists
from kttest.fixtures import record
from kttest.host import SYSTEM_PATH, Layer, Mounts, add_account, give, once_argv
from kttest.launch import StationProcess


PACKAGE = package.NAME
SIP_HOST = package.HOST
HOST_VERSION = package.HOST_VERSION
OVERLAID = ("usr", "var", "etc")
EXAMPLE = "/usr/share/doc/kt-dahua-set/examples/kta_config.json"
SETTINGS = "/etc/kt-dahua-set/kta_config.json"
STATE = "/var/lib/kt-dahua-set"
TMP_PREFIX = "kt-package-"  # the run's folder: kt-package-<pid>-*


def default_sip_host():
    """The cloud host a build gets when nobody names one: CMake's default."""
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r'set\(CLOUD_SIP_HOST "([^"]+)" CACHE', f.read()).group(1)


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True,
                          text=True).stdout.strip()


class Overlays:
    """A host (kttest.host, each command run once) whose /usr, /var and /etc
    are overlays with upper layers that outlive each command, so that
    install, run, upgrade and purge see one system in turn."""

    def __init__(self, root):
        self.root = root
        self.mounts = Mounts()
        for d in OVERLAID:
            self.mounts.overlay("/" + d, Layer(self.upper(d), "/" + d))
        self.mounts.run_lock()

    def upper(self, d):
        return os.path.join(self.root, d)

    def path(self, absolute):
        """Where a path of the sandboxed system lands once written there."""
        return os.path.join(self.root, absolute.lstrip("/"))

    def run(self, argv, cwd, env, timeout=STEP_TIMEOUT):
        return run_bounded(once_argv(self.mounts, 'exec "$@"', *argv), timeout, cwd=cwd, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)

    def paths_named(self, word):
        """Everything in the upper layers whose name mentions word, but for
        the whiteouts that hide a name of the lower layer (a character
        device 0/0): the sandboxed system has no such name."""
        found = []
        for d in OVERLAID:
            for root, dirs, files in os.walk(self.upper(d)):
                for name in dirs + files:
                    path = os.path.join(root, name)
                    st = os.lstat(path)
                    if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                        continue
                    if word in name:
                        found.append("/" + os.path.relpath(path, self.root))
        return sorted(found)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: it builds as nobody, installs in a sandbox "
                                    "and runs piuparts and autopkgtest")
        cls.arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                                  capture_output=True, text=True).stdout.strip()
        scratch.clear_stale(TMP_PREFIX)
        cls.tmp = tempfile.mkdtemp(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
        try:
            cls.build()
            cls.mirror = debian_mirror()
            cls.base = ensure_base(cls.mirror)
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def build(cls):
        # What package.build left, copied where apt's download user and
        # nobody read it, wherever the build tree lies.
        cls.default_out = os.path.join(cls.tmp, "default")
        cls.host_out = os.path.join(cls.tmp, "host")
        shutil.copytree(os.path.dirname(package.deb(package.DEFAULT_BUILD)), cls.default_out)
        shutil.copytree(os.path.dirname(package.deb(package.HOST_BUILD)), cls.host_out)
        os.chmod(cls.tmp, 0o755)  # apt's download user reads the .deb files from here

        def read(name):
            with open(os.path.join(package.FOLDER, name), encoding="utf-8", errors="replace") as f:
                return f.read()

        snapshots = json.loads(read("build.json"))
        cls.checkout_state, cls.cleaned_state = snapshots["checkout"], snapshots["cleaned"]
        cls.default_log, cls.host_log = read("build-default.log"), read("build-host.log")
        cls.build_deps_log = read("build-deps.log")

        def named(out, version, suffix):
            return os.path.join(out, "%s_%s%s" % (PACKAGE, version, suffix))

        cls.deb = named(cls.default_out, PACKAGE_VERSION, "_%s.deb" % cls.arch)
        cls.host_deb = named(cls.host_out, HOST_VERSION, "_%s.deb" % cls.arch)
        # The changes file is named after the source, whose version is the same.
        cls.changes = named(cls.default_out, PACKAGE_VERSION, "_%s.changes" % cls.arch)
        cls.host_changes = named(cls.host_out, PACKAGE_VERSION, "_%s.changes" % cls.arch)
        cls.dsc = named(cls.default_out, PACKAGE_VERSION, ".dsc")
        cls.source_tarball = named(cls.default_out, PACKAGE_VERSION, ".tar.xz")

    def test_one_version_per_cloud_host_and_the_documented_builds(self):
        for path in (self.deb, self.host_deb, self.changes, self.host_changes, self.dsc,
                     self.source_tarball):
            self.assertTrue(os.path.isfile(path),
                            "%s; there are %s" % (path, sorted(os.listdir(os.path.dirname(path)))))
        # Versions: the host build sorts above the default one and names its
        # host; both come from the same source.
        self.assertEqual(deb_field(self.deb, "Version"), PACKAGE_VERSION)
        self.assertEqual(deb_field(self.host_deb, "Version"), HOST_VERSION)
        self.assertEqual(deb_field(self.host_deb, "Source"), "%s (%s)" % (PACKAGE, PACKAGE_VERSION))
        subprocess.run(["dpkg", "--compare-versions", HOST_VERSION, "gt", PACKAGE_VERSION], check=True)
        # Each binary holds its own host as a C string, and not the other's.
        hosts = (default_sip_host(), SIP_HOST)
        for deb, host, other in ((self.deb, *hosts), (self.host_deb, *reversed(hosts))):
            binary = subprocess.run(
                "dpkg-deb --fsys-tarfile %s | tar -xO ./usr/sbin/kt-dahua-set" % shlex.quote(deb),
                shell=True, check=True, capture_output=True).stdout
            self.assertTrue(host.encode() + b"\0" in binary, "%s is not compiled in" % host)
            self.assertFalse(other.encode() in binary, "%s is compiled in" % other)

        # A name that is not a plain host name would land in a C string and
        # the Asterisk files: the build refuses it before doing anything.
        tree = os.path.join(self.tmp, "tree")
        copy_checkout(tree)
        nobody = pwd.getpwnam("nobody")
        chown_tree(tree, nobody.pw_uid, nobody.pw_gid)
        for bad in ("sip.example.net;x", "sip.example.net\"", "-sip.example", "sip example",
                    "sip.example.net'"):
            with self.subTest(host=bad):
                done = run_bounded(as_nobody(["debian/rules", "clean"]), STEP_TIMEOUT, cwd=tree,
                                   env={"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8",
                                        "KT_CLOUD_SIP_HOST": bad},
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn("KT_CLOUD_SIP_HOST is not a host name", done.stdout)

        depends = deb_field(self.deb, "Depends")
        for name in ("sudo", "libc6", "libcurl4", "libssl3", "libstdc++6"):
            self.assertRegex(depends, r"(^|, )%s\b" % re.escape(name))
        self.assertEqual(deb_field(self.deb, "Suggests"), "asterisk, prometheus-node-exporter")
        # The folder for the settings, and nothing in it.
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], check=True, capture_output=True,
                                 text=True).stdout
        # The metrics' units.
        for unit in ("kt-dahua-set-metrics.service", "kt-dahua-set-metrics.timer"):
            self.assertRegex(listing, r"(?m)^-rw-r--r-- root/root .* \./lib/systemd/system/%s$"
                             % re.escape(unit))
        self.assertRegex(listing, r"(?m)^drwx------ root/root +0 \S+ \S+ \./etc/kt-dahua-set/$")
        self.assertNotRegex(listing, r"\./etc/kt-dahua-set/.")

        # Both built in a bare bookworm root, where apt-get build-dep ./ put
        # what debian/control names, GoogleTest and Python for the tests too.
        for name in ("build-essential", "debhelper", "cmake", "libgtest-dev", "python3"):
            self.assertRegex(self.build_deps_log, r"(?m)^Setting up %s(:\w+)? \(" % name)
        # The default build ran the unit tests (ctest's summary), the nocheck
        # one neither built nor ran them, and dh had nothing to warn of.
        summary = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)",
                            self.default_log)
        self.assertIsNotNone(summary, "no ctest summary in the default build's log")
        self.assertEqual(summary.group(2), "0")
        self.assertGreater(int(summary.group(3)), 0)
        self.assertNotIn("tests passed", self.host_log)
        self.assertNotIn("unit_tests", self.host_log)
        self.assertNotRegex(self.host_log, r"dh: warning")
        for log in (self.default_log, self.host_log):
            self.assertIn("-DKT_BENCH=OFF", log)
            self.assertNotIn("kt-bench-", log)

    def test_source_package_is_the_tree_and_clean_restores_it(self):
        # Native source: the whole tree, no orig tarball, no Debian diff.
        with open(self.dsc, encoding="utf-8") as f:
            dsc = f.read()
        self.assertRegex(dsc, r"(?m)^Format: 3\.0 \(native\)$")
        self.assertRegex(dsc, r"(?m)^Testsuite: autopkgtest$")
        self.assertEqual(re.findall(r"(?m)^ [0-9a-f]{64} \d+ (\S+)$", dsc),
                         [os.path.basename(self.source_tarball)])
        names = subprocess.run(["tar", "-tJf", self.source_tarball], check=True,
                               capture_output=True, text=True).stdout.split("\n")
        files = {name.split("/", 1)[1] for name in names
                 if "/" in name and not name.endswith("/")}
        # dpkg-source leaves out git's own files, as it does for every VCS.
        self.assertEqual(files, {p for p, (kind, *_) in self.checkout_state.items()
                                 if kind != stat.S_IFDIR
                                 and os.path.basename(p) != ".gitignore"})

        added = sorted(set(self.cleaned_state) - set(self.checkout_state))
        removed = sorted(set(self.checkout_state) - set(self.cleaned_state))
        changed = sorted(p for p in set(self.checkout_state) & set(self.cleaned_state)
                         if self.checkout_state[p] != self.cleaned_state[p])
        self.assertEqual((added, removed, changed), ([], [], []),
                         "debian/rules clean left the tree other than git has it")

    def test_lintian_finds_no_error_and_no_warning(self):
        done = run_bounded(as_nobody(["lintian", "--display-info", "--show-overrides",
                                      "--tag-display-limit", "0", self.changes,
                                      self.host_changes]),
                           STEP_TIMEOUT,
                           env={"PATH": SYSTEM_PATH, "HOME": self.tmp, "LC_ALL": "C.UTF-8"},
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print("\nlintian (%d):\n%s" % (done.returncode, done.stdout), file=sys.stderr)
        faults = [line for line in done.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(faults, [])
        self.assertEqual(done.returncode, 0, done.stdout)
        # The source package was among what lintian looked at.
        with open(self.changes, encoding="utf-8") as f:
            self.assertIn(os.path.basename(self.dsc), f.read())

    def test_install_run_upgrade_to_another_host_remove_and_purge(self):
        system = Overlays(os.path.join(self.tmp, "system"))
        fake_bin = os.path.join(self.tmp, "bin")
        cwd = os.path.join(self.tmp, "cwd")
        os.makedirs(fake_bin)
        os.makedirs(cwd)
        sudo_log = os.path.join(self.tmp, "sudo.log")
        sudo.install(fake_bin, "", log=sudo_log)
        env = {"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}

        def sandboxed(*argv, cwd=self.tmp, env=env):
            done = system.run(list(argv), cwd, env)
            return done, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")

        def installed_version():
            done, out, _ = sandboxed("dpkg-query", "-W", "-f", "${Status} ${Version}", PACKAGE)
            return out if done.returncode == 0 else None

        def run_tool(password):
            building = {"records": [record("12"), None, record("7#99")]}
            with StationProcess(building, "--password", password, log=False) as station:
                with open(system.path(SETTINGS), encoding="utf-8") as f:
                    text = f.read()
                with open(system.path(SETTINGS), "w", encoding="utf-8") as f:
                    f.write(re.sub(r'"ip_intercom": "[^"]*"',
                                   '"ip_intercom": "%s"' % station.address, text))
                if os.path.exists(sudo_log):
                    os.remove(sudo_log)
                done, out, err = sandboxed("kt-dahua-set", cwd=cwd,
                                           env={"PATH": fake_bin + ":" + SYSTEM_PATH,
                                                "LC_ALL": "C.UTF-8"})
            self.assertEqual((done.returncode, err), (0, ""), out)
            self.assertTrue(out.startswith(BANNER), out)
            self.assertTrue(out.endswith(lists("12", "7") + "Done!\n"), out)
            with open(sudo_log) as f:
                self.assertEqual(f.read(), "systemctl restart asterisk\n")
            self.assertEqual(os.listdir(cwd), [])
            files = {}
            for name in ASTERISK_FILES:
                path = system.path("/etc/asterisk/" + name)
                with open(path, encoding="utf-8") as f:
                    files[name] = f.read()
                # The folder is the account's: a new file is root's, in the folder's group.
                st = os.stat(path)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                                 (0, ACCOUNT.gid, 0o640), name)
            return files

        # Settings made by hand before the package, under umask 022: dpkg
        # keeps a folder it finds, so the package must make it root's alone.
        os.makedirs(system.path("/etc/kt-dahua-set"))
        os.chmod(system.path("/etc/kt-dahua-set"), 0o755)
        shutil.copy(os.path.join(SOURCE, "doc", "examples", "kta_config.json"),
                    system.path(SETTINGS))
        os.chmod(system.path(SETTINGS), 0o644)
        # So was the guard's folder, by a rollout before the package made it.
        os.makedirs(system.path(STATE))
        os.chmod(system.path(STATE), 0o755)

        # What the package needs is on the machine already, but for sudo, which
        # scripts/setup.sh leaves in apt's cache: the install downloads nothing.
        deb = os.path.relpath(self.deb, self.tmp)
        done, out, err = sandboxed("apt-get", "install", "--simulate", "-q", "./" + deb)
        self.assertEqual(done.returncode, 0, out + err)
        installs = re.findall(r"(?m)^Inst (\S+)", out)
        self.assertIn(PACKAGE, installs, out)
        self.assertEqual(set(installs) - {PACKAGE, "sudo"}, set(), out)
        done, out, err = sandboxed("apt-get", "install", "-y", "-q", "./" + deb)
        self.assertEqual(done.returncode, 0, out + err)
        self.assertEqual(installed_version(), "install ok installed " + PACKAGE_VERSION)
        # The metrics' timer is the operator's to enable: no unit links to it.
        enabled = [os.path.join(top, name)
                   for top, dirs, names in os.walk(system.path("/etc/systemd/system"))
                   for name in names + dirs if name.startswith("kt-dahua-set-metrics")]
        self.assertEqual(enabled, [])
        done, out, _ = sandboxed("sh", "-c", "command -v kt-dahua-set")
        self.assertEqual(out, "/usr/sbin/kt-dahua-set\n")
        for folder in ("/etc/kt-dahua-set", STATE):
            st = os.stat(system.path(folder))
            self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o700, 0, 0),
                             folder)
        # The settings file itself is the administrator's: the tool refuses
        # it as long as others can read it.
        done, out, err = sandboxed("kt-dahua-set", cwd=cwd,
                                   env={"PATH": fake_bin + ":" + SYSTEM_PATH, "LC_ALL": "C.UTF-8"})
        self.assertEqual((done.returncode, err), (101, (
            "refusing kta_config.json: others have access to %s (mode 0644), and it holds"
            " passwords; run chmod 600 %s and start again\n" % (SETTINGS, SETTINGS))), out)
        self.assertFalse(os.path.exists(sudo_log))

        # The settings as the README puts them in place: the example copied
        # with mode 0600, every placeholder replaced between its quotes (a
        # quote and a backslash escaped), and the two optional members
        # deleted, which keeps their defaults.
        # As an Asterisk installation leaves it: its account's, the files to come 0640.
        add_account(system.path("/etc"), ACCOUNT, "Asterisk PBX", "/var/lib/asterisk")
        os.makedirs(system.path("/etc/asterisk"))
        give(system.path("/etc/asterisk"), ACCOUNT, 0o755)
        done, out, err = sandboxed("install", "-m", "0600", EXAMPLE, "/etc/kt-dahua-set/")
        self.assertEqual(done.returncode, 0, err)
        with open(system.path(SETTINGS), encoding="utf-8") as f:
            lines = f.read().splitlines(True)
        placeholders = set(re.findall(r'"([A-Z][A-Z-]+)"', "".join(lines)))
        self.assertEqual(placeholders, {"CLOUD-SIP-USER", "CLOUD-SIP-PASSWORD",
                                        "DOOR-STATION-ADDRESS", "DOOR-STATION-ADMIN-PASSWORD"})
        door_password = 'back\\slash "quoted"'
        filled = {"CLOUD-SIP-USER": "cloud-user", "CLOUD-SIP-PASSWORD": "cloud-pass",
                  "DOOR-STATION-ADDRESS": "192.0.2.10",
                  "DOOR-STATION-ADMIN-PASSWORD": door_password.replace("\\", "\\\\")
                                                              .replace('"', '\\"')}
        text = "".join(line for line in lines
                       if not re.match(r'\s*"(apartment_password|pjsip_auth_password)"', line))
        for placeholder, value in filled.items():
            text = text.replace('"%s"' % placeholder, '"%s"' % value)
        with open(system.path(SETTINGS), "w", encoding="utf-8") as f:
            f.write(text)
        st = os.stat(system.path(SETTINGS))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o600, 0))

        files = run_tool(door_password)
        self.assertIn("remote_hosts = %s:5060\n" % default_sip_host(), files["pjsip_wizard.conf"])
        self.assertIn("[kv_7#99](kv-template)\n", files["pjsip_wizard.conf"])
        self.assertIn("outbound_auth/password = 480917\n", files["pjsip_wizard.conf"])
        self.assertIn("morel_vick", files["pjsip.conf"])
        self.assertIn("@%s:5060,60)" % default_sip_host(), files["extensions.conf"])

        # The build for another host replaces the default one, the settings
        # stay as they were, and the run uses the new host.
        with open(system.path(SETTINGS), "rb") as f:
            settings = f.read()
        host_deb = os.path.relpath(self.host_deb, self.tmp)
        # An owner or mode the administrator chose with dpkg-statoverride stays.
        done, out, err = sandboxed("dpkg-statoverride", "--update", "--add", "root", "adm",
                                   "0750", "/etc/kt-dahua-set")
        self.assertEqual(done.returncode, 0, out + err)
        done, out, err = sandboxed("apt-get", "install", "-y", "-q", "./" + host_deb)
        self.assertEqual(done.returncode, 0, out + err)
        st = os.stat(system.path("/etc/kt-dahua-set"))
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_gid), (0o750, grp.getgrnam("adm").gr_gid))
        done, removed, err = sandboxed("dpkg-statoverride", "--remove", "/etc/kt-dahua-set")
        self.assertEqual(done.returncode, 0, removed + err)
        self.assertIn("Unpacking %s (%s) over (%s)" % (PACKAGE, HOST_VERSION, PACKAGE_VERSION), out)
        self.assertEqual(installed_version(), "install ok installed " + HOST_VERSION)
        with open(system.path(SETTINGS), "rb") as f:
            self.assertEqual(f.read(), settings)
        files = run_tool(door_password)
        self.assertIn("remote_hosts = %s:5060\n" % SIP_HOST, files["pjsip_wizard.conf"])
        self.assertIn("@%s:5060,60)" % SIP_HOST, files["extensions.conf"])
        self.assertNotIn(default_sip_host(), "".join(files.values()))

        done, out, err = sandboxed("man", "-w", "kt-dahua-set")
        self.assertEqual((done.returncode, out), (0, "/usr/share/man/man8/kt-dahua-set.8.gz\n"),
                         err)
        # Read from the file itself, so that man-db caches no formatted copy.
        done, out, err = sandboxed("man", "--warnings", "-P", "cat", "-l", out.strip(),
                                   env=dict(env, MANWIDTH="80"))
        self.assertEqual((done.returncode, err), (0, ""))
        self.assertIn("kt-dahua-set - set up Asterisk", out)

        # Remove keeps the settings; purge deletes them and its folder.
        # The Asterisk files are Asterisk's now and stay.
        with open(system.path(SETTINGS), "rb") as f:
            settings = f.read()
        done, out, err = sandboxed("apt-get", "remove", "-y", "-q", PACKAGE)
        self.assertEqual(done.returncode, 0, out + err)
        self.assertEqual(installed_version(), "deinstall ok config-files " + HOST_VERSION)
        self.assertFalse(os.path.exists(system.path("/usr/sbin/kt-dahua-set")))
        with open(system.path(SETTINGS), "rb") as f:
            self.assertEqual(f.read(), settings)
        # The guard's kept sets hold the passwords of the cloud and the
        # apartments: purge takes them, so that no later install puts an old
        # known-good set back.
        known_good = STATE + "/sets/known-good"
        done, out, err = sandboxed("sh", "-c", 'mkdir -p "$1" && echo secret > "$1/pjsip.conf"',
                                   "sh", known_good)
        self.assertEqual(done.returncode, 0, out + err)
        # node_exporter's folder lies in the prometheus account's, which may
        # put a link there: purge removes the metrics' file from the real
        # folder only, never from where such a link points.
        elsewhere = "/var/lib/kt-elsewhere/kt_dahua_set.prom"
        os.makedirs(system.path("/var/lib/prometheus"), exist_ok=True)
        os.symlink(os.path.dirname(elsewhere), system.path("/var/lib/prometheus/node-exporter"))
        os.makedirs(os.path.dirname(system.path(elsewhere)))
        with open(system.path(elsewhere), "w") as f:
            f.write("kt_dahua_set_working 1\n")
        done, out, err = sandboxed("apt-get", "purge", "-y", "-q", PACKAGE)
        self.assertEqual(done.returncode, 0, out + err)
        self.assertIsNone(installed_version())
        self.assertTrue(os.path.isfile(system.path(elsewhere)))
        done, out, err = sandboxed("python3", "-c",
                                   "import os, sys; print(os.path.lexists(sys.argv[1]))", STATE)
        self.assertEqual((done.returncode, out), (0, "False\n"), err)
        with open(system.path("/var/lib/dpkg/status"), encoding="utf-8") as f:
            self.assertNotIn("Package: %s\n" % PACKAGE, f.read())
        self.assertEqual(system.paths_named(PACKAGE), [])
        self.assertEqual(sorted(os.listdir(system.path("/etc/asterisk"))), sorted(ASTERISK_FILES))

    def test_piuparts_installs_purges_and_upgrades_from_the_previous_build(self):
        # The default build plays the version in the archive: piuparts
        # installs it with apt, upgrades it to the host build and purges.
        previous = os.path.join(self.tmp, "previous")
        os.makedirs(previous)
        shutil.copy(self.deb, previous)
        with open(os.path.join(previous, "Packages"), "wb") as f:
            subprocess.run(["dpkg-scanpackages", "."], cwd=previous, stdout=f,
                           stderr=subprocess.DEVNULL, check=True, timeout=60)
        chroots = os.path.join(self.tmp, "piuparts")
        os.makedirs(chroots)
        log_path = os.path.join(self.tmp, "piuparts.log")
        # Removing sudo, which comes in as our dependency, runs its prerm,
        # which refuses while root has no password (as in piuparts' root)
        # unless SUDO_FORCE_REMOVE=yes, the way through it that the refusal
        # itself names. The private mount namespace takes piuparts' mounts
        # away with it, should it be stopped half-way.
        log = run_logged(
            once_argv(Mounts(), 'exec "$@"',
                      "piuparts", "-d", "bookworm", "-m", self.mirror + " main", "-b", self.base,
                      "-t", chroots, "--bindmount", previous,
                      "--extra-repo", "deb [trusted=yes] file://%s ./" % previous,
                      self.host_deb),
            log_path, env={"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8", "SUDO_FORCE_REMOVE": "yes"})
        self.assertIn("PASS: Installation and purging test.", log)
        self.assertIn("Unpacking %s (%s) over (%s)" % (PACKAGE, HOST_VERSION, PACKAGE_VERSION), log)
        self.assertIn("PASS: Installation, upgrade and purging tests.", log)
        self.assertIn("PASS: All tests.", log)

    def test_autopkgtest_smoke_test_in_a_throwaway_bookworm_root(self):
        work = os.path.join(self.tmp, "autopkgtest")
        os.makedirs(work)
        nobody = pwd.getpwnam("nobody")
        os.chown(work, nobody.pw_uid, nobody.pw_gid)
        # The tests as the source package carries them.
        source = os.path.join(work, "source")
        run_logged(as_nobody(["dpkg-source", "-x", self.dsc, source]),
                   os.path.join(work, "dpkg-source.log"),
                   env={"PATH": SYSTEM_PATH, "HOME": self.tmp, "LC_ALL": "C.UTF-8"})
        root = os.path.join(work, "root")
        os.makedirs(root)
        subprocess.run(["tar", "-C", root, "-xzf", self.base], check=True, timeout=300)
        shutil.copy("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
        results = os.path.join(work, "results")
        mounts = Mounts()
        mounts.proc(root + "/proc")
        log = run_logged(
            once_argv(mounts, 'exec "$@"', "autopkgtest", "--output-dir", results, self.host_deb,
                      source + "/", "--", "chroot", root),
            os.path.join(work, "autopkgtest.log"),
            env={"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8"})
        with open(os.path.join(results, "summary"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["smoke", "PASS"], log)
        with open(os.path.join(results, "artifacts", "out"), encoding="utf-8") as f:
            self.assertTrue(f.read().startswith(BANNER))
        with open(os.path.join(results, "artifacts", "pjsip_wizard.conf"),
                  encoding="utf-8") as f:
            self.assertIn("remote_hosts = %s:5060\n" % SIP_HOST, f.read())


if __name__ == "__main__":
    unittest.main()
