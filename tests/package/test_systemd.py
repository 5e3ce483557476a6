"""The package's metrics timer and service under a real systemd, in a
bookworm container booted by systemd-nspawn (kttest.booted; this machine's
PID 1 is not systemd), with the two builds of kttest.package.

The container has Debian's node_exporter and a stand-in Asterisk of ours
(asterisk_stand_in.py: Debian 12 has none): an `asterisk` account owning
/etc/asterisk with a wizard file of a trunk and two apartments, and an
asterisk.service answering the console. The test installs the default
build, shows what the service may do from inside it (confinement_probe.py
in its place), lets the timer run the real look, upgrades to the host
build with the timer on and downgrades with it off, removes and purges.
Runs as root; the root is made once from the Debian mirror.
"""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

from kttest import package, scratch
from kttest.asterisk_root import debian_mirror
from kttest.booted import Container, ensure_root
from kttest.expected import expected_wizard
from kttest.facts import ASTERISK_FILES, PACKAGE_VERSION
from kttest.processes import poll

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = package.NAME
SERVICE = "kt-dahua-set-metrics.service"
TIMER = "kt-dahua-set-metrics.timer"
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
PROM = TEXTFILE_DIR + "/kt_dahua_set.prom"
SHARE = "/srv/kt-test"  # what the harness hands the container, read-only
WIZARD = "/etc/asterisk/" + ASTERISK_FILES[0]
DEFAULT_DEB, HOST_DEB = SHARE + "/default.deb", SHARE + "/host.deb"
PROBE_DROP_IN = "/run/systemd/system/%s.d/probe.conf" % SERVICE
TMP_PREFIX = "kt-package-systemd-"  # the run's folder: kt-package-systemd-<pid>-*
EXPOSURE_LIMIT = 2.5
# CAP_DAC_READ_SEARCH, CAP_KILL, CAP_SETGID, CAP_SETUID, as /proc shows a set.
CAPABILITIES = "%016x" % sum(1 << n for n in (2, 5, 6, 7))
TIMER_WAIT = 75  # the timer fires each minute

ASTERISK_SERVICE = """\
[Unit]
Description=Asterisk PBX (the package suite's stand-in)

[Service]
Type=notify
User=asterisk
Group=asterisk
RuntimeDirectory=asterisk
ExecStart=/usr/sbin/asterisk -f

[Install]
WantedBy=multi-user.target
"""
ASTERISK_CONF = "[directories]\nastrundir => /var/run/asterisk\n"
SET_UP = """\
set -e
useradd --system --user-group --home-dir /var/lib/asterisk --no-create-home \\
  --shell /usr/sbin/nologin asterisk
install -m 0755 %(share)s/asterisk_stand_in.py /usr/sbin/asterisk
install -m 0644 %(share)s/asterisk.service /etc/systemd/system/asterisk.service
install -d -o asterisk -g asterisk -m 0755 /etc/asterisk
for f in asterisk.conf %(wizard)s; do
  install -o asterisk -g asterisk -m 0640 "%(share)s/$f" /etc/asterisk/
done
systemctl daemon-reload
systemctl enable --now asterisk.service
""" % {"share": SHARE, "wizard": os.path.basename(WIZARD)}


def samples(text):
    """An exposition's samples: {'name{labels}': value}."""
    return {line.rsplit(" ", 1)[0]: line.rsplit(" ", 1)[1]
            for line in text.splitlines() if line and not line.startswith("#")}


class BootedSystem(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: it boots a container with systemd-nspawn")
        if shutil.which("systemd-nspawn") is None:
            raise unittest.SkipTest("systemd-nspawn is missing: run scripts/setup.sh")
        scratch.clear_stale(TMP_PREFIX)
        cls.tmp = tempfile.mkdtemp(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
        cls.container = None
        try:
            share = os.path.join(cls.tmp, "share")
            os.makedirs(share)
            os.chmod(share, 0o755)
            shutil.copy(package.deb(package.DEFAULT_BUILD), os.path.join(share, "default.deb"))
            shutil.copy(package.deb(package.HOST_BUILD), os.path.join(share, "host.deb"))
            for name in ("asterisk_stand_in.py", "confinement_probe.py"):
                shutil.copy(os.path.join(HERE, name), share)
            # A trunk and two apartments, 12 and 7#99, as the tool writes them.
            wizard = expected_wizard("192.0.2.2", virtual=(12,), real=(7,))
            files = {"asterisk.service": ASTERISK_SERVICE.encode(),
                     "asterisk.conf": ASTERISK_CONF.encode(), os.path.basename(WIZARD): wizard}
            for name, content in files.items():
                with open(os.path.join(share, name), "wb") as f:
                    f.write(content)
            ensure_root(debian_mirror())
            cls.container = Container(os.path.join(cls.tmp, "container"),
                                      "ktpkg%d" % os.getpid(), binds=[(share, SHARE)])
            cls.sh(SET_UP)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.container is not None:
                cls.container.close()
        finally:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def sh(cls, script, *args, timeout=120):
        """A shell script in the container that must succeed: its output."""
        done = cls.container.run(["sh", "-c", script, "sh", *args], timeout=timeout)
        if done.returncode != 0:
            raise AssertionError("in the container (%d): %s\n%s%s"
                                 % (done.returncode, script, done.stdout, done.stderr))
        return done.stdout

    def show(self, unit, *properties):
        out = self.sh('systemctl show "$@"', unit, *("--property=" + p for p in properties))
        return dict(line.split("=", 1) for line in out.splitlines())

    def states(self):
        """The timer's and the service's (enablement, activity)."""
        shown = {u: self.show(u, "UnitFileState", "ActiveState") for u in (TIMER, SERVICE)}
        return {u: (s["UnitFileState"], s["ActiveState"]) for u, s in shown.items()}

    def cursor(self):
        """Where the journal is now, to read what comes after."""
        return json.loads(self.sh("journalctl --quiet -n 1 -o json"))["__CURSOR"]

    def printed(self, cursor, result):
        """The JSON line the service's run after cursor printed (the
        guard's report, the probe's findings), once the journal has it; a
        run that did not succeed is told with its journal."""
        def journal():
            return self.sh('journalctl --quiet -o cat --after-cursor="$1" --unit="$2"',
                           cursor, SERVICE)
        if result != "success":
            self.fail("the run ended in %s:\n%s" % (result, journal()))

        def line():
            return next((t for t in journal().splitlines() if t.startswith("{")), None)
        return json.loads(poll(line, 20, "the run's line in the journal", interval=0.2))

    def start_service(self):
        """What a run of the service, started by hand, printed. A oneshot's
        start ends with the run, failing if it does; systemd forgets a unit
        that nothing holds once it has succeeded, and keeps a failed one."""
        cursor = self.cursor()
        done = self.container.run(["systemctl", "start", SERVICE], timeout=150)
        result = "success" if done.returncode == 0 else self.show(SERVICE, "Result")["Result"]
        return self.printed(cursor, result)

    def metrics(self):
        return samples(self.sh('cat "$1"', PROM))

    def apt(self, *argv):
        return self.sh('apt-get -y -q "$@" 2>&1', *argv, timeout=300)

    def test_the_shipped_unit_is_rated_at_most_the_limit(self):
        # As the package ships it, judged by the container's systemd.
        self.sh('dpkg-deb --fsys-tarfile "$1" | tar -xO ./lib/systemd/system/%s > /tmp/%s'
                % (SERVICE, SERVICE), DEFAULT_DEB)
        out = self.sh("systemd-analyze security --offline=yes /tmp/%s" % SERVICE)
        shown = [line for line in out.splitlines(True) if line.startswith(("✗", "→"))]
        print("\n" + "".join(shown), file=sys.stderr)
        exposure = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
        self.assertIsNotNone(exposure, out)
        self.assertLessEqual(float(exposure.group(1)), EXPOSURE_LIMIT, out)

    def test_install_look_confined_upgrade_remove_and_purge(self):
        # The package's dependencies are in the root: the container, with
        # no network, downloads nothing.
        out = self.sh("apt-get install --simulate -q %s" % DEFAULT_DEB)
        self.assertEqual(re.findall(r"(?m)^Inst (\S+)", out), [PACKAGE], out)
        self.apt("install", DEFAULT_DEB)
        # systemd reads every line of both units (a misspelt one it would
        # only warn of, and go on without).
        done = self.container.run(["systemd-analyze", "verify", "--man=no", SERVICE, TIMER])
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        # Installed but off: nothing started, nothing enabled.
        self.assertEqual(self.states(), {TIMER: ("disabled", "inactive"),
                                         SERVICE: ("static", "inactive")})

        # From inside the service, with nothing but its ExecStart changed.
        self.sh('mkdir -p "$(dirname "$1")" && printf "%s\\n" "[Service]" "ExecStart="'
                ' "ExecStart=/usr/bin/python3 $2 asterisk $3 $4" > "$1" && systemctl daemon-reload',
                PROBE_DROP_IN, SHARE + "/confinement_probe.py", TEXTFILE_DIR, WIZARD)
        try:
            seen = self.start_service()
        finally:
            self.sh('rm -r "$(dirname "$1")" && systemctl daemon-reload', PROBE_DROP_IN)
        self.assertEqual(seen, {
            "uid": 0, "CapEff": CAPABILITIES, "CapBnd": CAPABILITIES, "NoNewPrivs": "1",
            # One folder to write; what it reads stays as it is.
            "write " + TEXTFILE_DIR: "ok",
            "write /etc": "EROFS", "write /etc/asterisk": "EROFS", "write /run": "EROFS",
            "write /var/lib/kt-dahua-set": "EROFS", "write /usr/sbin": "EROFS",
            "read " + WIZARD: "ok", "list /var/lib/kt-dahua-set": "ok",
            "list /root": [],
            # Asking the console as the account, and ending that child.
            "become the account": "ok", "kill the account's child": "ok",
            "chown to the account": "EPERM",
            "socket AF_UNIX": "ok", "socket AF_INET": "EAFNOSUPPORT",
            "socket AF_NETLINK": "EAFNOSUPPORT",
            # Outside the system call filter: killed.
            "chroot": "SIGSYS",
        })

        # A hung Asterisk: the console is killed at its bound, and the look
        # ends and says so (without CAP_KILL the run would time out).
        self.sh("touch /run/asterisk/hang")
        try:
            report = self.start_service()
        finally:
            self.sh("rm -f /run/asterisk/hang")
        self.assertTrue(report["written"], report)
        hung = self.metrics()
        self.assertEqual((hung["kt_dahua_set_asterisk_active"],
                          hung["kt_dahua_set_asterisk_answers"], hung["kt_dahua_set_working"]),
                         ("1", "0", "0"))

        # The operator turns the timer on; at the next minute the real look
        # runs, confined, and node_exporter serves what it wrote.
        cursor = self.cursor()
        self.sh("systemctl enable --now %s" % TIMER)

        def timer_run():
            # The timer holds the service: systemd keeps what it knows of the run.
            shown = self.show(SERVICE, "ExecMainStartTimestampMonotonic", "ActiveState",
                              "Result")
            return (shown if shown["ExecMainStartTimestampMonotonic"] != "0"
                    and shown["ActiveState"] == "inactive" else None)

        shown = poll(timer_run, TIMER_WAIT, "run of %s by its timer" % SERVICE, interval=1)
        report = self.printed(cursor, shown["Result"])
        self.assertEqual((report["written"], report["working"]), (True, True), report)
        seen = self.metrics()
        for name, value in (("asterisk_active", "1"), ("asterisk_answers", "1"),
                            ("trunk_registered", "1"), ('apartments{kind="virtual"}', "1"),
                            ('apartments{kind="real"}', "1"),
                            ('apartments_registered{kind="virtual"}', "1"),
                            ('apartments_registered{kind="real"}', "1"),
                            ("wizard_file_readable", "1"), ("state_readable", "1"),
                            ("working", "1")):
            self.assertEqual(seen["kt_dahua_set_" + name], value, name)
        self.assertEqual(self.sh('stat -c "%U %G %a" "$1"', PROM), "root root 644\n")
        served = self.sh("python3 -c 'import urllib.request as u; print(u.urlopen("
                         "\"http://127.0.0.1:9100/metrics\", timeout=10).read().decode())'")
        self.assertIn("\nkt_dahua_set_working 1\n", served)

        # An upgrade keeps an enabled timer enabled and running ...
        out = self.apt("install", HOST_DEB)
        self.assertIn("Unpacking %s (%s) over (%s)" % (PACKAGE, package.HOST_VERSION,
                                                       PACKAGE_VERSION), out)
        self.assertEqual(self.states()[TIMER], ("enabled", "active"), out)
        # ... and a disabled one disabled and stopped (the default build
        # again: its version sorts below).
        self.sh("systemctl disable --now %s" % TIMER)
        out = self.apt("install", "--allow-downgrades", DEFAULT_DEB)
        self.assertIn("Unpacking %s (%s) over (%s)" % (PACKAGE, PACKAGE_VERSION,
                                                       package.HOST_VERSION), out)
        self.assertEqual(self.states()[TIMER], ("disabled", "inactive"), out)

        # Removal stops both and leaves systemd nothing of them.
        self.sh("systemctl enable --now %s" % TIMER)
        self.apt("remove", PACKAGE)
        for unit in (TIMER, SERVICE):
            self.assertEqual(self.show(unit, "LoadState", "ActiveState"),
                             {"LoadState": "not-found", "ActiveState": "inactive"}, unit)

        # Purge takes what the timer wrote, and what a killed run left
        # beside it; node_exporter's own folder and others' files stay.
        self.sh('touch "$1/.kt_dahua_set.prom.x7k2q9" "$1/node.prom"', TEXTFILE_DIR)
        self.apt("purge", PACKAGE)
        self.assertEqual(self.sh('ls -A "$1"', TEXTFILE_DIR), "node.prom\n")
        self.assertEqual(self.container.run(["dpkg-query", "-W", PACKAGE]).returncode, 1)
        # Nothing named after the package anywhere: neither the enabling
        # link nor deb-systemd-helper's records, nor systemd's run state.
        left = self.sh("find / /run -xdev \\( -name '*kt-dahua-set*' -o -name '*kt_dahua_set*'"
                       " \\) -print")
        self.assertEqual(left, "")


if __name__ == "__main__":
    unittest.main()
