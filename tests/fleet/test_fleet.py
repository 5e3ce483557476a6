"""The Ansible role rolling kt-dahua-set out to three buildings' PBX hosts,
over real SSH, with real Asterisk and each building's own door station.

One fleet lives through four rollouts, each building on the one before, as
an operator's fleet would: a first rollout that installs, configures and
runs everywhere; the same again without a run, which changes nothing; a run
in which one building's station fails a record; and a run, a building at a
time, in which the first building's Asterisk cannot come up on the new
files. What each rollout left is noted as it ends; the tests judge it.
"""

import json
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest

import fleet  # beside this file: the harness
from kttest.fixtures import record

VERSION = os.environ.get("KT_VERSION", "0.1.2")
# The example inventory's cloud account, whose group variables the test uses as they stand.
KTA_UID = "kta-0001"
# Passwords with characters that JSON, YAML, Jinja or a shell would take for
# their own; the cloud's goes into Asterisk's files too, so it stays clear of
# what their parser treats specially (";", a backslash).
KTA_PWD = "cl\"oud'Pass$é{x}"
APARTMENT_PASSWORD = "flat-Pass.77"
STATION_PASSWORDS = ["ad\"min\\pa;ss {{ x }} ё$1", "{% if %}q'\u2028\\u0041/2",
                     "\U0001f600 tab\there #3"]
VIRTUAL, REAL = "Дилплан виртуальный:", "Дилплан реальный:"


def building(password, *numbers, statuses=None):
    b = {"records": [record("8001", "VTO")] + [record(n) for n in numbers], "password": password}
    if statuses:
        b["statuses"] = statuses
    return b


BUILDINGS = [building(STATION_PASSWORDS[0], "12", "15", "7#99"),
             building(STATION_PASSWORDS[1], "101", "102", "5#99"),
             building(STATION_PASSWORDS[2], "31", "32#99")]
# The third rollout: building 2's station answers its record 2 with 500;
# building 3 gets a flat.
STATION_FAILS = {2: building(STATION_PASSWORDS[1], "101", "102", "5#99", statuses={"2": 500}),
                 3: building(STATION_PASSWORDS[2], "31", "32#99", "33")}
# The fourth: building 2 mended, building 1 gets a flat its Asterisk never sees.
ASTERISK_FAILS = {1: building(STATION_PASSWORDS[0], "12", "15", "16", "7#99"),
                  2: BUILDINGS[1]}
HEALTH_TIMEOUT = 15
REGISTRATION_TIMEOUT = 30


def apartments(b):
    return {fields.split("=", 1)[1] for text in b["records"] for fields in text.split("\r\n")
            if fields.startswith("record.VTLongNumber=") and "record.Type=VTH" in text}


class Step:
    """What one rollout printed and left on each host."""

    def __init__(self, done, started):
        self.rc = done.returncode
        self.output = done.stdout + done.stderr
        self.seconds = done.seconds
        self.started = started
        self.recap = fleet.recap(done.stdout)
        self.hosts = {}

    def line(self, host):
        """The host's line in the last summary of the rollout."""
        lines = [text for text in self.output.splitlines()
                 if text.strip().startswith('"%s: ' % host)]
        return json.loads(lines[-1].strip().rstrip(",")) if lines else None


class Rollouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: namespaces, mounts, dpkg-buildpackage as nobody")
        started = time.monotonic()
        cls.tmp = tempfile.mkdtemp(prefix="%s%d-" % (fleet.TMP_PREFIX, os.getpid()))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        os.chmod(cls.tmp, 0o755)  # nobody builds below it
        out = os.path.join(cls.tmp, "out")
        os.makedirs(out)
        cls.deb = fleet.build_package(out)
        built = time.monotonic()

        cls.fleet = fleet.Fleet(BUILDINGS, KTA_UID, KTA_PWD, APARTMENT_PASSWORD)
        cls.addClassCleanup(cls.fleet.close)
        cls.hosts = {h.name: h for h in cls.fleet.hosts}
        cls.doors = {"pbx-%d" % d.n: d for d in cls.fleet.doors}
        cls.fleet.controller.write_inventory(
            {"vault_kt_dahua_set_kta_pwd": KTA_PWD,
             "vault_kt_dahua_set_apartment_password": APARTMENT_PASSWORD},
            [(h.name, h.address,
              {"kt_dahua_set_ip_intercom": d.address,
               "kt_dahua_set_password_intercom": "{{ vault_kt_dahua_set_password_intercom }}"},
              {"vault_kt_dahua_set_password_intercom": d.password})
             for h, d in zip(cls.fleet.hosts, cls.fleet.doors)])
        cls.before_first = cls.look()

        # --diff and -v show whatever a task does not hide.
        cls.first = cls.rollout("-e", "kt_dahua_set_run=true", "--diff", "-v")
        cls.wait_registered(cls.first, {name: apartments(b) for name, b
                                        in zip(cls.hosts, BUILDINGS)})
        cls.second = cls.rollout()

        for n, b in STATION_FAILS.items():
            cls.doors["pbx-%d" % n].set_building(b)
        cls.third = cls.rollout("-e", "kt_dahua_set_run=true")
        cls.wait_registered(cls.third, {"pbx-3": apartments(STATION_FAILS[3])})

        for n, b in ASTERISK_FAILS.items():
            cls.doors["pbx-%d" % n].set_building(b)
        cls.hosts["pbx-1"].start_only_on_current_files()
        cls.fourth = cls.rollout("-e", "kt_dahua_set_run=true", "-e", "kt_dahua_set_serial=1",
                                 "-e", "kt_dahua_set_health_timeout=%d" % HEALTH_TIMEOUT)
        cls.wait_registered(cls.fourth, {"pbx-1": apartments(BUILDINGS[0])})
        cls.steps = [cls.first, cls.second, cls.third, cls.fourth]
        print("\nfleet: package %.0f s, rollouts %s s, all %.0f s" % (
            built - started, " ".join("%.0f" % s.seconds for s in cls.steps),
            time.monotonic() - started), file=sys.stderr)

    @classmethod
    def rollout(cls, *args):
        before = cls.look()
        started = time.monotonic()
        done = cls.fleet.controller.playbook("-e", "kt_dahua_set_deb=" + cls.deb, *args)
        step = Step(done, started)
        step.before = before
        step.hosts = cls.look()
        return step

    @classmethod
    def look(cls):
        """Each host's Asterisk (process, objects, files) and service calls."""
        seen = {}
        for name, host in cls.hosts.items():
            pid = host.asterisk_pid()
            seen[name] = {"pid": pid, "files": host.asterisk_files(),
                          "calls": host.systemctl_calls(),
                          "endpoints": host.endpoints() if pid else None}
        return seen

    @classmethod
    def wait_registered(cls, step, wanted):
        """Until each door station has accepted, since the rollout began,
        these apartments' registrations from its own PBX host (or the time
        is up); notes what came."""
        deadline = time.monotonic() + REGISTRATION_TIMEOUT
        def arrived():
            return all(users <= cls.doors[name].registered(step.started)
                       for name, users in wanted.items())
        while time.monotonic() < deadline and not arrived():
            time.sleep(0.2)
        step.registered = {name: cls.doors[name].registered(step.started) for name in cls.hosts}

    def new_calls(self, step, name):
        return step.hosts[name]["calls"][len(step.before[name]["calls"]):]

    def tool_restarts(self, step, name):
        """The tool's `sudo systemctl restart asterisk` calls in a rollout."""
        return [c for c in self.new_calls(step, name)
                if c["sudo"] == "/usr/bin/systemctl restart asterisk"]

    # --- The first rollout ---------------------------------------------------------

    def test_first_rollout_installs_configures_and_runs_on_every_host(self):
        step = self.first
        self.assertEqual(step.rc, 0, step.output[-4000:])
        self.assertEqual(sorted(step.recap), sorted(self.hosts))
        for (name, host), b in zip(self.hosts.items(), BUILDINGS):
            with self.subTest(host=name):
                self.assertEqual(step.recap[name]["failed"], 0)
                done = host.run(["dpkg-query", "-W", "-f", "${Version} ${db:Status-Abbrev}",
                                 "kt-dahua-set"])
                # A build for a cloud host names it in its version ("-" is "+" there).
                self.assertEqual(done.stdout.strip(), "%s+%s ii" % (
                    VERSION, fleet.CLOUD_SIP_HOST.replace("-", "+")), done.stderr)
                folder = os.lstat(host.seen("/etc/kt-dahua-set"))
                settings = os.lstat(host.seen("/etc/kt-dahua-set/kta_config.json"))
                self.assertEqual((stat.S_IMODE(folder.st_mode), folder.st_uid), (0o700, 0))
                self.assertEqual((stat.S_IMODE(settings.st_mode), settings.st_uid), (0o600, 0))
                with open(host.seen("/etc/kt-dahua-set/kta_config.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {
                        "kta_uid": KTA_UID, "kta_pwd": KTA_PWD,
                        "ip_intercom": self.doors[name].address,
                        "password_intercom": b["password"],
                        "apartment_password": APARTMENT_PASSWORD})
                self.assertEqual(len(self.tool_restarts(step, name)), 1)

    def test_summary_shows_each_buildings_lists_as_the_tool_printed_them(self):
        self.assertEqual([self.first.line(name) for name in self.hosts], [
            "pbx-1: done | %s [12, 15] | %s [7]" % (VIRTUAL, REAL),
            "pbx-2: done | %s [101, 102] | %s [5]" % (VIRTUAL, REAL),
            "pbx-3: done | %s [31] | %s [32]" % (VIRTUAL, REAL)])

    def test_each_asterisk_holds_its_own_buildings_registrations(self):
        step = self.first
        for name, b in zip(self.hosts, BUILDINGS):
            with self.subTest(host=name):
                self.assertEqual(step.registered[name], apartments(b))
                # No PBX host registered anywhere but at its own building's door.
                self.assertEqual({e["source"][0] for e in self.doors[name].peer.of("register")},
                                 {self.hosts[name].address})
                self.assertEqual(
                    step.hosts[name]["endpoints"],
                    sorted(["kta_dahua_uid", "trunk_login", "vornexa"]
                           + ["kv_" + a for a in apartments(b)]))
        trunks = {e["source"][0] for e in self.fleet.cloud.of("register")
                  if e["ok"] and e["user"] == KTA_UID and e["time"] > step.started}
        self.assertEqual(trunks, {h.address for h in self.hosts.values()})

    # --- The second rollout ----------------------------------------------------------

    def test_second_rollout_without_changes_changes_nothing(self):
        step = self.second
        self.assertEqual(step.rc, 0, step.output[-4000:])
        self.assertEqual({name: (r["changed"], r["failed"]) for name, r in step.recap.items()},
                         {name: (0, 0) for name in self.hosts})
        for name in self.hosts:
            with self.subTest(host=name):
                self.assertEqual(step.hosts[name]["pid"], step.before[name]["pid"])
                self.assertEqual(self.new_calls(step, name), [])

    # --- A station that fails its records ----------------------------------------------

    def test_failing_station_fails_its_building_alone_and_untouched(self):
        step = self.third
        self.assertNotEqual(step.rc, 0)
        self.assertEqual({name: r["failed"] for name, r in step.recap.items()},
                         {"pbx-1": 0, "pbx-2": 1, "pbx-3": 0})
        self.assertEqual(
            step.line("pbx-2"),
            "pbx-2: FAILED, kt-dahua-set failed (101): failed to get contact record 2: the door"
            " station answered 500 Internal Server Error; Asterisk and its files are as they were")
        self.assertEqual(step.hosts["pbx-2"]["files"], step.before["pbx-2"]["files"])
        self.assertEqual(step.hosts["pbx-2"]["pid"], step.before["pbx-2"]["pid"])
        self.assertEqual(self.tool_restarts(step, "pbx-2"), [])
        # The others are done, building 3 with its new flat.
        self.assertEqual(step.line("pbx-3"),
                         "pbx-3: done | %s [31, 33] | %s [32]" % (VIRTUAL, REAL))
        self.assertEqual(step.registered["pbx-3"], {"31", "32#99", "33"})
        for name in ("pbx-1", "pbx-3"):
            with self.subTest(host=name):
                self.assertTrue(step.line(name).startswith(name + ": done"))
                self.assertEqual(len(self.tool_restarts(step, name)), 1)
                self.assertNotEqual(step.hosts[name]["pid"], step.before[name]["pid"])

    # --- An Asterisk that cannot come up on the new files ----------------------------

    def test_asterisk_down_after_the_run_gets_its_files_back_and_runs_them(self):
        step = self.fourth
        self.assertNotEqual(step.rc, 0)
        self.assertEqual(step.recap["pbx-1"]["failed"], 1)
        self.assertEqual(
            step.line("pbx-1"),
            "pbx-1: FAILED, kt-dahua-set finished, but Asterisk was not active and answering"
            " within %d s; the kept files are back and Asterisk answers on them"
            " | %s [12, 15, 16] | %s [7]" % (HEALTH_TIMEOUT, VIRTUAL, REAL))
        self.assertEqual(len(self.tool_restarts(step, "pbx-1")), 1)
        after, before = step.hosts["pbx-1"], step.before["pbx-1"]
        self.assertEqual(after["files"], before["files"])
        self.assertIsNotNone(after["pid"])
        self.assertNotEqual(after["pid"], before["pid"])
        self.assertEqual(after["endpoints"], before["endpoints"])
        # Registered again since, on the kept files: without the new flat.
        self.assertEqual(step.registered["pbx-1"], apartments(BUILDINGS[0]))

    def test_rollout_stops_when_a_batch_fails(self):
        step = self.fourth
        self.assertEqual(sorted(step.recap), ["pbx-1"])
        for name in ("pbx-2", "pbx-3"):
            with self.subTest(host=name):
                self.assertEqual(self.new_calls(step, name), [])
                self.assertEqual(step.hosts[name]["pid"], step.before[name]["pid"])
                self.assertEqual(step.hosts[name]["files"], step.before[name]["files"])

    # --- Throughout ----------------------------------------------------------------------

    def test_no_secret_appears_in_any_output(self):
        secrets = [KTA_PWD, APARTMENT_PASSWORD] + STATION_PASSWORDS
        for step in self.steps:
            for secret in secrets:
                # As it is, and as JSON would show it.
                for form in {secret, json.dumps(secret)[1:-1],
                             json.dumps(secret, ensure_ascii=False)[1:-1]}:
                    self.assertNotIn(form, step.output)


if __name__ == "__main__":
    unittest.main()
