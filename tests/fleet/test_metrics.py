"""The fleet's health on the operators' own monitoring: three buildings'
PBX hosts (kttest.fleet), each with Debian's node_exporter serving the
guard's metrics from its textfile folder, and Debian's Prometheus on the
controller scraping them over the test LAN with the example alerting rules,
their `for:` shortened. The role turns the package's timer on; the
stand-in service manager holds it, and while it is started the unit's own
ExecStart runs on the host every few seconds.

One fleet lives through a series of steps, each noting what Prometheus'
HTTP API said once it settled (or its deadline passed); the tests judge:
a first rollout where one building's cloud password is refused, the
rollout that mends it, Asterisk stopped on one host and started again, a
guard killed in the middle of a run, and the timer turned off by its tag.
"""

import os
import re
import sys
import time
import unittest

from kttest import fleet
from kttest.fixtures import record

KTA_UID = "kta-0001"  # the example inventory's
KTA_PWD = "cl\"oud'Pass$é{x}"
WRONG_KTA_PWD = "refused-{{ cloud }}-pw"
APARTMENT_PASSWORD = "flat-Pass.77"
STATION_PASSWORDS = ["ad\"min\\pa;ss {{ x }} ё$1", "{% if %}q'\u2028/2", "pine {5}"]
SECRETS = [KTA_PWD, WRONG_KTA_PWD, APARTMENT_PASSWORD] + STATION_PASSWORDS
HOLD = 3  # seconds of every rule's `for:` here
SETTLE = 90  # seconds Prometheus has to show a change: the hold, looks, scrapes, evaluations
LOOK_EVERY = 2  # seconds between the timer's looks here
SLOW = 0.4  # a station this slow keeps the tool busy long enough to kill its guard
HEALTH_TIMEOUT, REGISTRATION_TIMEOUT = 15, 30


def building(password, *numbers, **extra):
    b = {"records": [record("8001", "VTO")] + [record(n) for n in numbers], "password": password}
    b.update(extra)
    return b


BUILDINGS = [building(STATION_PASSWORDS[0], "12", "15", "7#99"),
             building(STATION_PASSWORDS[1], "101", "5#99"),
             building(STATION_PASSWORDS[2], "31", "32")]


def firing(seen, alert=None):
    """The buildings with `alert` firing, or {alert: buildings} of all."""
    found = {}
    for a in seen["alerts"]:
        if a["state"] == "firing":
            found.setdefault(a["labels"]["alertname"], set()).add(a["labels"].get("building"))
    return found.get(alert, set()) if alert else found


def start_time(host, pid):
    """A process's start, in clock ticks since boot: another process, even
    under a reused id, starts later."""
    with open(host.seen("/proc/%d/stat" % pid)) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


class Monitoring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        fleet.stand_up(cls, BUILDINGS, KTA_UID, KTA_PWD, APARTMENT_PASSWORD)
        cls.monitoring = fleet.Monitoring(cls.fleet, HOLD, look_every=LOOK_EVERY)
        cls.addClassCleanup(cls.monitoring.close)
        cls.prometheus = cls.monitoring.prometheus
        cls.outputs = []
        cls.run_steps()
        print("\nfleet.metrics: all %.0f s; Prometheus settled in %s s" % (
            time.monotonic() - started,
            " ".join("-" if s["seconds"] is None else "%.0f" % s["seconds"]
                     for s in (cls.refused, cls.healthy, cls.looked, cls.down, cls.up_again,
                               cls.unfinished))), file=sys.stderr)

    @classmethod
    def inventory(cls, host_vaults=None):
        host_vaults = host_vaults or {}
        cls.fleet.controller.write_inventory(
            {"vault_kt_dahua_set_kta_pwd": KTA_PWD,
             "vault_kt_dahua_set_apartment_password": APARTMENT_PASSWORD},
            [(h.name, h.address,
              {"kt_dahua_set_ip_intercom": d.address,
               "kt_dahua_set_password_intercom": "{{ vault_kt_dahua_set_password_intercom }}"},
              dict({"vault_kt_dahua_set_password_intercom": d.password},
                   **host_vaults.get(h.name, {})))
             for h, d in zip(cls.fleet.hosts, cls.fleet.doors)])

    @classmethod
    def rollout(cls, *args, during=None):
        proc = cls.fleet.controller.start_playbook(
            "-e", "kt_dahua_set_deb=" + cls.deb,
            "-e", "kt_dahua_set_health_timeout=%d" % HEALTH_TIMEOUT,
            "-e", "kt_dahua_set_registration_timeout=%d" % REGISTRATION_TIMEOUT, *args)
        if during:
            during(proc)
        out, err = proc.communicate(timeout=fleet.PLAYBOOK_TIMEOUT)
        cls.outputs.append(out + err)
        return proc.returncode, out + err

    @classmethod
    def seen(cls):
        p = cls.prometheus
        return {"alerts": p.alerts(), "up": p.query('up{job="%s"}' % fleet.METRICS_JOB),
                "answers": p.query("kt_dahua_set_asterisk_answers"),
                "trunk": p.query("kt_dahua_set_trunk_registered"),
                "working": p.query("kt_dahua_set_working"),
                "unfinished": p.query("kt_dahua_set_run_unfinished"),
                "look": p.query("kt_dahua_set_last_look_timestamp_seconds")}

    @classmethod
    def settle(cls, condition):
        """What Prometheus shows once condition(seen) holds, or at the
        deadline; with the seconds it took (None: it did not)."""
        started = time.monotonic()
        while True:
            seen = cls.seen()
            if condition(seen):
                seen["seconds"] = time.monotonic() - started
                return seen
            if time.monotonic() - started > SETTLE:
                seen["seconds"] = None
                return seen
            time.sleep(0.5)

    @classmethod
    def asterisk_started(cls):
        return {name: (pid, start_time(h, pid)) if pid else None
                for name, h in cls.hosts.items() for pid in [h.asterisk_pid()]}

    @classmethod
    def run_steps(cls):
        h, d = cls.hosts, cls.doors
        everyone = set(h)

        # 1: the first rollout, pbx-3 with a cloud password the cloud refuses:
        # its run fails, and with no known-good set yet the files from before
        # it, which have no trunk, are put back.
        cls.inventory({"pbx-3": {"vault_kt_dahua_set_kta_pwd": WRONG_KTA_PWD}})
        cls.first = cls.rollout("-e", "kt_dahua_set_run=true", "-e", "kt_dahua_set_metrics=true",
                                "--diff")
        cls.refused = cls.settle(lambda s: "pbx-3" in firing(s, "KtDahuaSetTrunkNotRegistered")
                                 and "pbx-3" in firing(s, "KtDahuaSetLastRunFailed")
                                 and set(s["look"]) == everyone)

        # 2: mended: the right password and a sync.
        cls.inventory()
        cls.second = cls.rollout("-e", "kt_dahua_set_run=true", "-e", "kt_dahua_set_metrics=true")
        cls.healthy = cls.settle(lambda s: not s["alerts"] and set(s["working"]) == everyone
                                 and all(v == 1 for v in s["working"].values()))

        # 3: the timer's looks beside a working Asterisk, a few of them.
        cls.before_looks = cls.asterisk_started()
        first_look = cls.healthy["look"]
        cls.looked = cls.settle(lambda s: set(s["look"]) == everyone and all(
            s["look"][n] >= first_look.get(n, 0) + 3 * LOOK_EVERY for n in everyone))
        cls.after_looks = cls.asterisk_started()
        cls.textfiles = {}
        for name, host in h.items():
            folder = host.seen(fleet.TEXTFILE_DIR)
            with open(os.path.join(folder, "kt_dahua_set.prom"), encoding="utf-8") as f:
                cls.textfiles[name] = {"kt_dahua_set.prom": f.read()}

        # 4: Asterisk stopped on pbx-1, then started again.
        h["pbx-1"].asterisk.systemctl("stop", "asterisk")
        cls.down = cls.settle(lambda s: "pbx-1" in firing(s, "KtDahuaSetAsteriskDown"))
        h["pbx-1"].asterisk.start()
        h["pbx-1"].wait_booted()
        cls.up_again = cls.settle(lambda s: not s["alerts"])

        # 5: pbx-2's guard killed while the tool runs: its run stays unfinished.
        d["pbx-2"].set_building(dict(BUILDINGS[1], latency=SLOW))
        cls.third = cls.rollout("-e", "kt_dahua_set_run=true", "-e", "kt_dahua_set_force_run=true",
                                "-e", "kt_dahua_set_metrics=true", "--limit", "pbx-2",
                                during=lambda proc: cls.kill_guard(h["pbx-2"], proc))
        cls.mark = h["pbx-2"].guard_mark()
        cls.unfinished = cls.settle(lambda s: "pbx-2" in firing(s, "KtDahuaSetRunUnfinished"))
        d["pbx-2"].set_building(BUILDINGS[1])

        # 6: the timer turned off by its tag alone: in check mode first.
        cls.timers = {}
        cls.off_check = cls.rollout("--tags", "metrics", "-e", "kt_dahua_set_metrics=false",
                                    "--check", "--diff")
        cls.timers["check"] = cls.timer_states()
        cls.off = cls.rollout("--tags", "metrics", "-e", "kt_dahua_set_metrics=false")
        cls.timers["off"] = cls.timer_states()
        cls.off_again = cls.rollout("--tags", "metrics", "-e", "kt_dahua_set_metrics=false")

    @classmethod
    def timer_states(cls):
        return {name: host.asterisk.systemctl("is-enabled", fleet.METRICS_TIMER).stdout.strip()
                + " " + host.asterisk.systemctl("is-active", fleet.METRICS_TIMER).stdout.strip()
                for name, host in cls.hosts.items()}

    @staticmethod
    def kill_guard(host, proc):
        """SIGKILL, by its id on the host, to the guard whose run has the tool
        at work (not the preview's), as a crash or an OOM kill would."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            guard = host.run(["pgrep", "-f", "^/usr/sbin/kt-dahua-set-guard run"])
            if guard.returncode == 0:
                pid = guard.stdout.split()[0]
                if host.run(["pgrep", "-P", pid, "-x", "kt-dahua-set"]).returncode == 0:
                    host.run(["kill", "-KILL", pid])
                    return
            time.sleep(0.1)

    # --- The tests --------------------------------------------------------------------

    def test_a_building_whose_cloud_refuses_it_alerts_alone_until_mended(self):
        rc, out = self.first
        self.assertNotEqual(rc, 0, out)
        self.assertIsNotNone(self.refused["seconds"], self.refused)
        self.assertEqual(firing(self.refused, "KtDahuaSetTrunkNotRegistered"), {"pbx-3"})
        self.assertEqual(self.refused["trunk"], {"pbx-1": 1, "pbx-2": 1, "pbx-3": 0})
        self.assertEqual(firing(self.refused, "KtDahuaSetLastRunFailed"), {"pbx-3"})
        self.assertEqual(self.refused["answers"], {"pbx-1": 1, "pbx-2": 1, "pbx-3": 1})
        rc, out = self.second
        self.assertEqual(rc, 0, out)
        self.assertIsNotNone(self.healthy["seconds"], self.healthy)

    def test_a_healthy_fleet_is_up_everywhere_and_alerts_nothing(self):
        everyone = {n: 1 for n in self.hosts}
        for what in ("up", "answers", "trunk", "working"):
            self.assertEqual(self.healthy[what], everyone, what)
        self.assertEqual(self.healthy["alerts"], [])
        # Nothing a rollout printed holds a secret either.
        for out in self.outputs:
            for secret in SECRETS:
                self.assertNotIn(secret, out)

    def test_asterisk_stopped_on_one_host_fires(self):
        self.assertIsNotNone(self.down["seconds"], self.down)
        self.assertEqual(firing(self.down), {"KtDahuaSetAsteriskDown": {"pbx-1"}})
        self.assertEqual(self.down["answers"], {"pbx-1": 0, "pbx-2": 1, "pbx-3": 1})
        self.assertIsNotNone(self.up_again["seconds"], self.up_again)

    def test_a_guard_killed_in_a_run_fires_run_unfinished(self):
        self.assertEqual((self.mark or {}).get("stage"), "running", self.third[1])
        self.assertIsNotNone(self.unfinished["seconds"], self.unfinished)
        self.assertEqual(firing(self.unfinished, "KtDahuaSetRunUnfinished"), {"pbx-2"})
        self.assertEqual(self.unfinished["unfinished"], {"pbx-1": 0, "pbx-2": 1, "pbx-3": 0})

    def test_the_timers_looks_leave_asterisk_running_as_it_was(self):
        self.assertIsNotNone(self.looked["seconds"], self.looked)
        self.assertEqual(self.after_looks, self.before_looks)
        self.assertTrue(all(self.before_looks.values()), self.before_looks)
        looks = self.monitoring.timer.looks
        self.assertTrue(looks)
        self.assertEqual([look for look in looks if look[1] != 0], [])

    def test_the_metrics_files_hold_no_secret(self):
        for name, files in self.textfiles.items():
            text = files["kt_dahua_set.prom"]
            self.assertIn("kt_dahua_set_working 1", text)
            for secret in SECRETS:
                self.assertNotIn(secret, text, name)
            self.assertIsNone(re.search(r"[0-9a-fA-F]{16,}", text), name)

    def test_the_tag_turns_the_timer_off_and_check_mode_only_says_so(self):
        on, off = {n: "enabled active" for n in self.hosts}, {n: "disabled inactive"
                                                              for n in self.hosts}
        self.assertEqual(self.timers["check"], on)
        self.assertEqual(self.timers["off"], off)
        for (_, out), changed in ((self.off_check, 1), (self.off, 1), (self.off_again, 0)):
            self.assertEqual({n: r["changed"] for n, r in fleet.recap(out).items()},
                             {n: changed for n in self.hosts}, out)


if __name__ == "__main__":
    unittest.main()
