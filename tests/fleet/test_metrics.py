"""The fleet's health on the operators' own monitoring, as an operator on
call meets it: four buildings' PBX hosts (kttest.fleet), each with Debian's
node_exporter serving the guard's metrics from its textfile folder under
the PBX hosts' own job, a server that is no PBX host (and one that is down)
under Debian's job "node", and Debian's Prometheus on the controller with
the example alerting rules exactly as shipped but for their `for:`
durations, shortened. The role turns the package's timer on; the stand-in
service manager holds it, and while it is started the unit's own ExecStart
runs on the host every few seconds.

One fleet lives through a series of steps, each breaking one building and
mending it; each notes when its alert fired and ended, read from
Prometheus' HTTP API. At the end the TSDB's ALERTS series say which alert
ever fired for which building over the whole run: exactly the ones each
step broke, and nothing for the quiet building, synced with nothing to
change at every sync, or for the servers that are no PBX hosts.

  pbx-1  its wizard file removed, then emptied (mended by a sync); Asterisk
         stopped; its node_exporter stopped
  pbx-2  the quiet building: never broken
  pbx-3  a cloud password the cloud refuses, then mended; its door station
         answering 500 at a sync, then mended; its guard killed in a run
  pbx-4  its timer stopped (stale metrics after five minutes), started again
         by the role's switch, which a plain sync after it leaves on

then a package upgrade on every host, and the switch turning the timers off
by its tag, in check mode first.
"""

import os
import re
import sys
import time
import unittest

from kttest import fleet
from kttest.fixtures import record
from test_fleet import repack

KTA_UID = "kta-0001"  # the example inventory's
KTA_PWD = "cl\"oud'Pass$é{x}"
WRONG_KTA_PWD = "refused-{{ cloud }}-pw"
APARTMENT_PASSWORD = "flat-Pass.77"
STATION_PASSWORDS = ["ad\"min\\pa;ss {{ x }} ё$1", "{% if %}q'\u2028/2", "pine {5}", "oak-4"]
SECRETS = [KTA_PWD, WRONG_KTA_PWD, APARTMENT_PASSWORD] + STATION_PASSWORDS
LOOK_EVERY = 2  # seconds between the timer's looks here
STALE = 300  # seconds without a look after which the metrics are stale (the rule's own)
SLOW = 0.4  # a station this slow keeps the tool busy long enough to kill its guard
HEALTH_TIMEOUT, REGISTRATION_TIMEOUT = 15, 30


def shorten(seconds):
    """The test copy's `for:`: a tenth, at most a minute. A restart by a run
    (Asterisk down for some seconds, the registrations after it) stays
    below every one of them, as it stays below the shipped ones."""
    return max(3, min(seconds // 10, 60))


def building(password, *numbers, **extra):
    b = {"records": [record("8001", "VTO")] + [record(n) for n in numbers], "password": password}
    b.update(extra)
    return b


BUILDINGS = [building(STATION_PASSWORDS[0], "12", "15", "7#99"),
             building(STATION_PASSWORDS[1], "101", "5#99"),
             building(STATION_PASSWORDS[2], "31", "32"),
             building(STATION_PASSWORDS[3], "41", "42#99")]
# What each step breaks: the alerts that must fire for it, and no other.
EXPECTED = {
    ("KtDahuaSetTrunkNotRegistered", "pbx-3"), ("KtDahuaSetLastSyncFailed", "pbx-3"),
    ("KtDahuaSetApartmentsMissing", "pbx-1"), ("KtDahuaSetAsteriskDown", "pbx-1"),
    ("KtDahuaSetExporterDown", "pbx-1"), ("KtDahuaSetRunUnfinished", "pbx-3"),
    ("KtDahuaSetMetricsStale", "pbx-4"),
}


def firing(seen, alert=None):
    """The buildings with `alert` firing, or {alert: buildings} of all."""
    found = {}
    for a in seen["alerts"]:
        if a["state"] == "firing":
            found.setdefault(a["labels"]["alertname"], set()).add(
                a["labels"].get("building") or a["labels"].get("instance"))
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
        cls.outputs = []
        # Each step's (what Prometheus showed as it fired, and as it ended),
        # or a rollout's (exit status, output).
        cls.steps = {}
        cls.timings = {}
        cls.run_steps()
        cls.ended = cls.prometheus.now()
        cls.history = cls.prometheus.fired(cls.begun, cls.ended)
        cls.figures = cls.seconds_to_fire_and_end()
        print("\nfleet.metrics: all %.0f s; from the fault to its alert and from the mend to its"
              " end, in seconds: %s" % (time.monotonic() - started, "; ".join(
                  "%s %s" % (step, "/".join("-" if t is None else "%.0f" % t for t in times))
                  for step, times in cls.figures.items())), file=sys.stderr)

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
    def rollout(cls, *args, during=None, deb=None):
        proc = cls.fleet.controller.start_playbook(
            "-e", "kt_dahua_set_deb=" + (deb or cls.deb),
            "-e", "kt_dahua_set_health_timeout=%d" % HEALTH_TIMEOUT,
            "-e", "kt_dahua_set_registration_timeout=%d" % REGISTRATION_TIMEOUT, *args)
        if during:
            during(proc)
        out, err = proc.communicate(timeout=fleet.PLAYBOOK_TIMEOUT)
        cls.outputs.append(out + err)
        return proc.returncode, out + err

    @classmethod
    def sync(cls, *args, **kwargs):
        return cls.rollout("-e", "kt_dahua_set_run=true", *args, **kwargs)

    @classmethod
    def seen(cls):
        p = cls.prometheus
        return {"alerts": p.alerts(), "up": p.query('up{job="%s"}' % fleet.METRICS_JOB),
                "answers": p.query("kt_dahua_set_asterisk_answers"),
                "trunk": p.query("kt_dahua_set_trunk_registered"),
                "working": p.query("kt_dahua_set_working"),
                "unfinished": p.query("kt_dahua_set_run_unfinished"),
                "look": p.query("kt_dahua_set_last_look_timestamp_seconds"),
                "synced": p.query("kt_dahua_set_last_sync_timestamp_seconds"),
                "run_end": p.query("kt_dahua_set_last_run_end_timestamp_seconds")}

    @classmethod
    def settle(cls, condition, deadline):
        """What Prometheus shows once condition(seen) holds, or at the
        deadline (seconds); with the seconds it took (None: it did not)."""
        started = time.monotonic()
        while True:
            seen = cls.seen()
            if condition(seen):
                seen["seconds"] = time.monotonic() - started
                return seen
            if time.monotonic() - started > deadline:
                seen["seconds"] = None
                return seen
            time.sleep(0.5)

    @classmethod
    def fires(cls, alert, name, extra=0):
        """Waits for `alert` to fire for the building: its `for:` and the
        looks, scrapes and evaluations before it (and `extra`)."""
        return cls.settle(lambda s: name in firing(s, alert), 120 + extra)

    @classmethod
    def ends(cls, alert, name):
        return cls.settle(lambda s: name not in firing(s, alert), 180)

    @classmethod
    def broken(cls, step, alert, name):
        """The moment a step broke the building, in Prometheus's clock."""
        cls.moments[step] = [alert, name, cls.prometheus.now(), None]

    @classmethod
    def mended(cls, step):
        cls.moments[step][3] = cls.prometheus.now()

    @classmethod
    def seconds_to_fire_and_end(cls):
        """Each step's seconds from its fault to its alert's first firing
        evaluation, and from its mend to the first evaluation that no longer
        fired, from the TSDB's ALERTS series."""
        figures = {}
        for step, (alert, name, broken, mended) in cls.moments.items():
            runs = [r for r in cls.history.get((alert, name), []) if r[1] >= broken]
            if not runs or mended is None:
                figures[step] = (None, None)
                continue
            figures[step] = (max(0.0, runs[0][0] - broken), max(0.0, runs[0][1] + 1 - mended))
        return figures

    @classmethod
    def timed(cls, step, fired, ended):
        cls.timings[step] = (fired["seconds"], ended["seconds"])
        cls.steps[step] = (fired, ended)
        # Where a slow machine's run got to, should it run out of time.
        print("fleet.metrics: %s: fired %s s, ended %s s" % (
            step, *("-" if t is None else "%.0f" % t for t in cls.timings[step])),
            file=sys.stderr, flush=True)

    @classmethod
    def asterisk_started(cls):
        return {name: (pid, start_time(h, pid)) if pid else None
                for name, h in cls.hosts.items() for pid in [h.asterisk_pid()]}

    @classmethod
    def timer_states(cls):
        return {name: host.asterisk.systemctl("is-enabled", fleet.METRICS_TIMER).stdout.strip()
                + " " + host.asterisk.systemctl("is-active", fleet.METRICS_TIMER).stdout.strip()
                for name, host in cls.hosts.items()}

    @classmethod
    def run_steps(cls):
        h, d = cls.hosts, cls.doors
        everyone = set(h)

        # 1: the first rollout, pbx-3 with a cloud password the cloud refuses:
        # its run fails, and with no known-good set yet the files from before
        # it, which have no trunk, are put back. It turns the timers on; the
        # monitoring starts on what it left (before, every host would rightly
        # alert that it has no metrics).
        cls.inventory({"pbx-3": {"vault_kt_dahua_set_kta_pwd": WRONG_KTA_PWD}})
        cls.first = cls.sync("-e", "kt_dahua_set_metrics=true", "--diff")
        cls.monitoring = fleet.Monitoring(cls.fleet, shorten, look_every=LOOK_EVERY)
        cls.addClassCleanup(cls.monitoring.close)
        cls.prometheus = cls.monitoring.prometheus
        cls.begun = cls.prometheus.now()
        cls.moments = {}
        cls.broken("trunk refused", "KtDahuaSetTrunkNotRegistered", "pbx-3")
        refused = cls.settle(lambda s: {"pbx-3"} == firing(s, "KtDahuaSetTrunkNotRegistered")
                             and {"pbx-3"} == firing(s, "KtDahuaSetLastSyncFailed")
                             and set(s["look"]) == everyone, 180)
        # 2: mended: the right password and a sync. pbx-4's timer stops
        # meanwhile: its metrics are stale five minutes on, whatever else happens.
        cls.inventory()
        cls.mended("trunk refused")
        cls.mend = cls.sync()
        h["pbx-4"].asterisk.systemctl("stop", fleet.METRICS_TIMER)
        cls.timer_stopped = time.monotonic()
        cls.broken("timer stopped", "KtDahuaSetMetricsStale", "pbx-4")
        healthy = cls.settle(lambda s: not firing(s), 180)
        cls.healthy = healthy
        cls.timed("trunk refused", refused, healthy)

        # 3: the timer's looks beside a working Asterisk, a few of them.
        cls.before_looks = cls.asterisk_started()
        first_look = healthy["look"]
        cls.looked = cls.settle(lambda s: all(
            s["look"].get(n, 0) >= first_look.get(n, 0) + 3 * LOOK_EVERY
            for n in everyone - {"pbx-4"}), 60)
        cls.after_looks = cls.asterisk_started()
        cls.textfiles = {}
        for name, host in h.items():
            with open(os.path.join(host.seen(fleet.TEXTFILE_DIR), "kt_dahua_set.prom"),
                      encoding="utf-8") as f:
                cls.textfiles[name] = f.read()
        cls.quiet_before = healthy

        # 4: pbx-1's wizard file removed, then emptied, each mended by a sync.
        wizard = os.path.join(h["pbx-1"].seen("/etc/asterisk"), "pjsip_wizard.conf")
        for step, spoil in (("wizard removed", os.remove),
                            ("wizard emptied", lambda p: open(p, "w").close())):
            spoil(wizard)
            cls.broken(step, "KtDahuaSetApartmentsMissing", "pbx-1")
            fired = cls.fires("KtDahuaSetApartmentsMissing", "pbx-1")
            cls.mended(step)
            cls.steps[step + ": sync"] = cls.sync()
            cls.timed(step, fired, cls.ends("KtDahuaSetApartmentsMissing", "pbx-1"))

        # 5: pbx-3's station answers 500 at a sync; mended, the next sync ends it.
        d["pbx-3"].set_building(dict(BUILDINGS[2], statuses={"1": 500}))
        cls.steps["station 500: sync"] = cls.sync()
        cls.broken("station answering 500", "KtDahuaSetLastSyncFailed", "pbx-3")
        fired = cls.fires("KtDahuaSetLastSyncFailed", "pbx-3")
        d["pbx-3"].set_building(BUILDINGS[2])
        cls.mended("station answering 500")
        cls.steps["station mended: sync"] = cls.sync()
        cls.timed("station answering 500", fired, cls.ends("KtDahuaSetLastSyncFailed", "pbx-3"))

        # 6: Asterisk stopped on pbx-1, then started again.
        h["pbx-1"].asterisk.systemctl("stop", "asterisk")
        cls.broken("Asterisk stopped", "KtDahuaSetAsteriskDown", "pbx-1")
        fired = cls.fires("KtDahuaSetAsteriskDown", "pbx-1")
        cls.mended("Asterisk stopped")
        h["pbx-1"].asterisk.start()
        h["pbx-1"].wait_booted()
        cls.timed("Asterisk stopped", fired, cls.ends("KtDahuaSetAsteriskDown", "pbx-1"))

        # 7: pbx-1's node_exporter stopped: every series it served is gone.
        cls.monitoring.exporters["pbx-1"].stop()
        cls.broken("node_exporter stopped", "KtDahuaSetExporterDown", "pbx-1")
        fired = cls.fires("KtDahuaSetExporterDown", "pbx-1")
        cls.mended("node_exporter stopped")
        cls.monitoring.exporters["pbx-1"].start()
        cls.timed("node_exporter stopped", fired, cls.ends("KtDahuaSetExporterDown", "pbx-1"))

        # 8: pbx-3's guard killed while the tool runs: its run stays
        # unfinished until the next sync finishes it.
        d["pbx-3"].set_building(dict(BUILDINGS[2], latency=SLOW))
        cls.killed = cls.sync("-e", "kt_dahua_set_force_run=true", "--limit", "pbx-3",
                              during=lambda proc: cls.kill_guard(h["pbx-3"], proc))
        cls.mark = h["pbx-3"].guard_mark()
        cls.broken("guard killed in a run", "KtDahuaSetRunUnfinished", "pbx-3")
        fired = cls.fires("KtDahuaSetRunUnfinished", "pbx-3")
        d["pbx-3"].set_building(BUILDINGS[2])
        cls.mended("guard killed in a run")
        cls.steps["run finished: sync"] = cls.sync()
        cls.timed("guard killed in a run", fired, cls.ends("KtDahuaSetRunUnfinished", "pbx-3"))

        # 9: pbx-4's metrics stale since its timer stopped; the switch by its
        # tag starts it, and a plain sync after it leaves every timer on.
        fired = cls.fires("KtDahuaSetMetricsStale", "pbx-4",
                          extra=max(0, STALE - (time.monotonic() - cls.timer_stopped)))
        cls.mended("timer stopped")
        cls.steps["timer on: tag"] = cls.rollout("--tags", "metrics",
                                                 "-e", "kt_dahua_set_metrics=true")
        ended = cls.ends("KtDahuaSetMetricsStale", "pbx-4")
        cls.timed("timer stopped", fired, ended)
        cls.plain = cls.sync()
        cls.timers = {"after a plain sync": cls.timer_states()}

        # 10: every host upgraded to a newer build of the package, by a sync.
        newer = os.path.join(cls.fleet.dir, "newer")
        os.makedirs(newer)
        version = os.path.basename(cls.deb).split("_")[1] + ".1"
        cls.upgraded = cls.sync(deb=repack(cls.deb, newer, version=version))
        cls.timers["after the upgrade"] = cls.timer_states()
        cls.versions = {name: host.run(["dpkg-query", "-W", "-f", "${Version}", "kt-dahua-set"])
                        .stdout for name, host in h.items()}
        cls.settled = cls.settle(lambda s: not firing(s) and all(
            s["look"].get(n, 0) > cls.quiet_before["look"].get(n, 0) for n in everyone), 120)
        # The quiet building's sync advanced while its run stood still.
        cls.quiet_after = cls.settled

        # 11: the timer turned off by its tag alone: in check mode first.
        cls.off_check = cls.rollout("--tags", "metrics", "-e", "kt_dahua_set_metrics=false",
                                    "--check", "--diff")
        cls.timers["check"] = cls.timer_states()
        cls.off = cls.rollout("--tags", "metrics", "-e", "kt_dahua_set_metrics=false")
        cls.timers["off"] = cls.timer_states()
        cls.off_again = cls.rollout("--tags", "metrics", "-e", "kt_dahua_set_metrics=false")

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

    def test_over_the_whole_run_each_broken_building_alerted_and_nothing_else_did(self):
        self.assertEqual(set(self.history), EXPECTED, self.history)
        # Each ended once mended: none is firing at the end.
        self.assertEqual(firing(self.settled), {}, self.settled["alerts"])

    def test_each_step_fired_its_alert_and_ended_it_when_mended(self):
        for step, (fired, ended) in self.steps.items():
            if isinstance(fired, dict):
                with self.subTest(step):
                    self.assertIsNotNone(fired["seconds"], fired["alerts"])
                    self.assertIsNotNone(ended["seconds"], ended["alerts"])
        for step, (rc, out) in ((s, r) for s, r in self.steps.items() if isinstance(r[0], int)):
            with self.subTest(step):
                self.assertEqual(rc, 0 if step != "station 500: sync" else 2, out)

    def test_a_building_whose_cloud_refuses_it_alerts_until_mended(self):
        rc, out = self.first
        self.assertNotEqual(rc, 0, out)
        refused, _ = self.steps["trunk refused"]
        self.assertEqual(refused["trunk"], {"pbx-1": 1, "pbx-2": 1, "pbx-3": 0, "pbx-4": 1})
        self.assertEqual(refused["answers"], {n: 1 for n in self.hosts})
        rc, out = self.mend
        self.assertEqual(rc, 0, out)

    def test_a_healthy_fleet_is_up_everywhere_and_no_secret_is_said(self):
        everyone = {n: 1 for n in self.hosts}
        for what in ("up", "answers", "trunk", "working"):
            self.assertEqual(self.healthy[what], everyone, what)
        for out in self.outputs:
            for secret in SECRETS:
                self.assertNotIn(secret, out)

    def test_the_quiet_building_is_judged_by_its_syncs_not_its_runs(self):
        before, after = self.quiet_before, self.quiet_after
        self.assertEqual(after["run_end"]["pbx-2"], before["run_end"]["pbx-2"])
        self.assertGreater(after["synced"]["pbx-2"], before["synced"]["pbx-2"])
        self.assertIn("pbx-2: unchanged", self.plain[1])

    def test_a_guard_killed_in_a_run_leaves_it_unfinished(self):
        self.assertEqual((self.mark or {}).get("stage"), "running", self.killed[1])
        fired, _ = self.steps["guard killed in a run"]
        self.assertEqual(fired["unfinished"], {"pbx-1": 0, "pbx-2": 0, "pbx-3": 1, "pbx-4": 0})

    def test_the_timers_looks_leave_asterisk_running_as_it_was(self):
        self.assertIsNotNone(self.looked["seconds"], self.looked)
        self.assertEqual(self.after_looks, self.before_looks)
        self.assertTrue(all(self.before_looks.values()), self.before_looks)
        looks = self.monitoring.timer.looks
        self.assertTrue(looks)
        self.assertEqual([look for look in looks if look[1] != 0], [])

    def test_the_metrics_files_hold_no_secret(self):
        for name, text in self.textfiles.items():
            self.assertIn("kt_dahua_set_working 1", text)
            for secret in SECRETS:
                self.assertNotIn(secret, text, name)
            self.assertIsNone(re.search(r"[0-9a-fA-F]{16,}", text), name)

    def test_the_timer_stays_as_the_operator_set_it(self):
        on = {n: "enabled active" for n in self.hosts}
        self.assertEqual(self.timers["after a plain sync"], on)
        self.assertEqual(self.timers["after the upgrade"], on)
        self.assertEqual(set(self.versions.values()),
                         {os.path.basename(self.deb).split("_")[1] + ".1"}, self.versions)
        rc, out = self.steps["timer on: tag"]
        self.assertIn("pbx-4: ok; metrics turned on", out)
        self.assertNotIn("metrics turned", self.plain[1])

    def test_the_tag_turns_the_timer_off_and_check_mode_only_says_so(self):
        on, off = {n: "enabled active" for n in self.hosts}, {n: "disabled inactive"
                                                              for n in self.hosts}
        self.assertEqual(self.timers["check"], on)
        self.assertEqual(self.timers["off"], off)
        self.assertIn("pbx-1: ok; would turn the metrics off", self.off_check[1])
        self.assertIn("pbx-1: ok; metrics turned off", self.off[1])
        for (_, out), changed in ((self.off_check, 1), (self.off, 1), (self.off_again, 0)):
            self.assertEqual({n: r["changed"] for n, r in fleet.recap(out).items()},
                             {n: changed for n in self.hosts}, out)


if __name__ == "__main__":
    unittest.main()
