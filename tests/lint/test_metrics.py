"""The guard's metrics and the example alerting rules through the real
promtool (Debian's prometheus package): what the real kt-dahua-set-guard
writes passes `promtool check metrics`, and every metric in it is in the
manual page; the rules pass `promtool check rules`, and `promtool test
rules` holds each of them to buildings it must and must not fire for."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kttest import SOURCE

GUARD = os.environ.get("KT_GUARD", "")
RULES = os.path.join(SOURCE, "doc", "examples", "kt-dahua-set-alerts.yml")
MANUAL = os.path.join(SOURCE, "doc", "kt-dahua-set-guard.8")
PROMTOOL = shutil.which("promtool")


def promtool(*args, stdin=None):
    return subprocess.run([PROMTOOL, *args], input=stdin, capture_output=True, text=True,
                          timeout=60)


class Setup(unittest.TestCase):
    def setUp(self):
        self.assertTrue(PROMTOOL, "promtool is missing: bash scripts/setup.sh installs it")
        self.tmp = tempfile.mkdtemp(prefix="kt-metrics-")
        self.addCleanup(shutil.rmtree, self.tmp)


class GuardMetrics(Setup):
    def metrics(self, state, textfiles):
        self.assertTrue(GUARD, "KT_GUARD names the guard to run")
        done = subprocess.run([GUARD, "metrics", "--state", state, "--textfile-dir", textfiles],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, json.loads(done.stdout)

    def test_what_the_guard_writes_passes_promtool_and_the_manual_names_it(self):
        textfiles = os.path.join(self.tmp, "textfiles")
        os.mkdir(textfiles)
        # A host with no run yet, and one whose state folder is there but empty.
        for state in (os.path.join(self.tmp, "missing"), self.tmp):
            with self.subTest(state=state):
                status, report = self.metrics(state, textfiles)
                self.assertEqual((status, report["written"]), (0, True), report)
                path = os.path.join(textfiles, "kt_dahua_set.prom")
                self.assertEqual(os.stat(path).st_mode & 0o7777, 0o644)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                checked = promtool("check", "metrics", stdin=text)
                self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        names = set(re.findall(r"^# TYPE (\S+) gauge$", text, re.M))
        self.assertIn("kt_dahua_set_last_look_timestamp_seconds", names)
        with open(MANUAL, encoding="utf-8") as f:
            manual = f.read().replace("\\_", "_").replace("\\-", "-")
        self.assertEqual({n for n in names if n not in manual}, set())

    def test_a_link_in_place_of_the_textfile_folder_is_not_followed(self):
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        link = os.path.join(self.tmp, "node-exporter")
        os.symlink(elsewhere, link)
        status, report = self.metrics(os.path.join(self.tmp, "missing"), link)
        self.assertEqual((status, report["written"]), (1, False), report)
        self.assertIn("is a symbolic link, which is not followed", report["error"])
        self.assertEqual(os.listdir(elsewhere), [])


METRICS_DATA = os.path.join(SOURCE, "tests", "data", "metrics")
JOB = "kt-dahua-set"  # the PBX hosts' own job, as the role's README sets it up
STEPS = 38 * 60  # every minute for 38 hours
EVAL_TIMES = ("15m", "40m", "37h")


def exposition(name):
    """A building's metrics as the guard writes them (the golden files of
    its unit tests): {series: value}, the series as promtool writes it."""
    samples = {}
    with open(os.path.join(METRICS_DATA, name + ".prom"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            series, value = line.rsplit(" ", 1)
            samples[series] = value.strip()
    return samples


def steady(samples):
    """Each sample held for the whole test."""
    return {series: "%sx%d" % (value, STEPS) for series, value in samples.items()}


class AlertRules(Setup):
    def test_promtool_checks_the_rules(self):
        checked = promtool("check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        with open(RULES, encoding="utf-8") as f:
            rules = f.read()
        # Every selector of a kt-dahua-set metric or of up names the job.
        for selector in re.findall(r"\b(?:kt_dahua_set_\w+|up)\b(?:\{[^}]*\})?", rules):
            if selector.startswith(("up", "kt_dahua_set_")) and "{" in selector:
                self.assertIn('job="%s"' % JOB, selector)

    def test_each_rule_fires_for_the_buildings_it_is_for_and_no_other(self):
        # A building that works, synced an hour before each moment (from
        # the first hour on; the test's clock starts at 0), its last run at
        # the start: a quiet one. Times move on with the test's clock.
        now = {"kt_dahua_set_last_look_timestamp_seconds": "0+60x%d" % STEPS,
               "kt_dahua_set_last_sync_timestamp_seconds": "1x60 60+60x%d" % (STEPS - 61),
               "kt_dahua_set_last_run_end_timestamp_seconds": "1x%d" % STEPS}

        def pbx(golden, **changed):
            return {**steady(exposition(golden)), **now, "up": "1x%d" % STEPS, **changed}

        def series(name, values):
            return {name: values}

        summary = {
            "KtDahuaSetExporterDown":
                "{b} ({i}): Prometheus cannot scrape the PBX host's node_exporter: the host,"
                " its network or node_exporter is down, and nothing of the building is known.",
            "KtDahuaSetMetricsStale":
                "{b} ({i}): the kt-dahua-set metrics are stale or missing: is"
                " kt-dahua-set-metrics.timer enabled there, and node_exporter reading"
                " /var/lib/prometheus/node-exporter?",
            "KtDahuaSetAsteriskDown":
                "{b} ({i}): Asterisk is down: no intercom calls reach the cloud"
                " (systemctl status asterisk there).",
            "KtDahuaSetTrunkNotRegistered":
                "{b} ({i}): the trunk to the cloud intercom service is not registered: calls"
                " from the door station go nowhere.",
            "KtDahuaSetApartmentsNotRegistered":
                "{b} ({i}): {n} {kind} apartments are not registered at the door station: their"
                " calls are lost.",
            "KtDahuaSetApartmentsMissing":
                "{b} ({i}): the installed Asterisk files do not hold the building's apartments"
                " (unreadable, apartments missing, or sections added by another account):"
                " their calls are lost (kt-dahua-set-guard status there; a sync puts them"
                " back).",
            "KtDahuaSetLastSyncFailed":
                "{b} ({i}): the last sync with the door station failed: the building keeps"
                " its old apartment list (kt-dahua-set-guard status there says why).",
            "KtDahuaSetRunUnfinished":
                "{b} ({i}): a run was started and has not finished for 30 minutes: it was"
                " cut short (the next rollout finishes it).",
            "KtDahuaSetPutBackUnfinished":
                "{b} ({i}): a put-back of Asterisk's files was cut short: it may run on"
                " files of two sets (kt-dahua-set-guard put-back there).",
            "KtDahuaSetSyncOverdue":
                "{b} ({i}): no sync has looked at the door station for over 36 hours:"
                " apartments added since are not reachable.",
            "KtDahuaSetNeverSynced":
                "{b} ({i}): no sync has looked at the door station since the package came:"
                " apartments added there are not reachable (a rollout with -e"
                " kt_dahua_set_run=true syncs).",
        }
        severity = {"KtDahuaSetExporterDown": "critical", "KtDahuaSetAsteriskDown": "critical",
                    "KtDahuaSetTrunkNotRegistered": "critical",
                    "KtDahuaSetApartmentsMissing": "critical",
                    "KtDahuaSetPutBackUnfinished": "critical"}
        early, late = {"15m", "40m", "37h"}, {"37h"}
        # Each building: its series (job and labels added below), and when
        # each alert is firing for it. Every other alert must stay silent.
        buildings = {
            "pbx-quiet": (pbx("working"), {}),
            "pbx-asterisk-down": (pbx("asterisk-down"), {"KtDahuaSetAsteriskDown": early}),
            # Down for 4 minutes of the 5 it is given; then for good.
            "pbx-asterisk-restarting": (pbx("working", kt_dahua_set_asterisk_answers="1x35 0x%d"
                                            % STEPS), {"KtDahuaSetAsteriskDown": late}),
            "pbx-trunk-rejected": (pbx("trunk-rejected"),
                                   {"KtDahuaSetTrunkNotRegistered": early}),
            "pbx-trunk-registering": (pbx("working", kt_dahua_set_trunk_registered="1x32 0x%d"
                                          % STEPS), {"KtDahuaSetTrunkNotRegistered": late}),
            "pbx-apartment-lost": (pbx("apartment-lost"),
                                   {"KtDahuaSetApartmentsNotRegistered": early}),
            "pbx-wizard-removed": (pbx("wizard-removed"), {"KtDahuaSetApartmentsMissing": early}),
            "pbx-wizard-a-fifo": (pbx("wizard-a-fifo"), {"KtDahuaSetApartmentsMissing": early}),
            # No known-good set to count against, but files it cannot read.
            "pbx-new-unreadable": (pbx("fresh-host", **{
                "kt_dahua_set_wizard_file_readable": "0x%d" % STEPS,
                "kt_dahua_set_last_sync_timestamp_seconds": "0x%d" % STEPS}),
                {"KtDahuaSetApartmentsMissing": early, "KtDahuaSetNeverSynced": late}),
            # Asterisk knows none of the 200 sections another account
            # appended: those kept are not registered either.
            "pbx-sections-appended": (pbx("sections-appended"), {
                "KtDahuaSetApartmentsMissing": early,
                "KtDahuaSetApartmentsNotRegistered": (early, "virtual", 103)}),
            # A run that writes fewer apartments (tenants moved out) has them
            # for 19 minutes before its checks record them: no alert.
            "pbx-run-writing-fewer": (pbx("working", **{
                "kt_dahua_set_run_unfinished": "1x19 0x%d" % STEPS,
                'kt_dahua_set_apartments{kind="virtual"}': "1x%d" % STEPS,
                'kt_dahua_set_apartments_registered{kind="virtual"}': "1x%d" % STEPS,
                'kt_dahua_set_known_good_apartments{kind="virtual"}': "2x19 1x%d" % STEPS}), {}),
            "pbx-sync-failed": (pbx("sync-failed"), {"KtDahuaSetLastSyncFailed": early}),
            # Failed for 20 minutes, then a sync passed: it ends.
            "pbx-sync-mended": (pbx("working", kt_dahua_set_last_sync_passed="0x20 1x%d" % STEPS),
                                {"KtDahuaSetLastSyncFailed": {"15m"}}),
            "pbx-never-synced": (pbx("fresh-host", **{
                "kt_dahua_set_last_sync_timestamp_seconds": "0x%d" % STEPS,
                "kt_dahua_set_last_run_end_timestamp_seconds": "0x%d" % STEPS}),
                {"KtDahuaSetNeverSynced": late}),
            "pbx-sync-late": (pbx("working", kt_dahua_set_last_sync_timestamp_seconds="60x%d"
                                  % STEPS), {"KtDahuaSetSyncOverdue": late}),
            "pbx-run-cut-short": (pbx("working", kt_dahua_set_run_unfinished="1x%d" % STEPS),
                                  {"KtDahuaSetRunUnfinished": early - {"15m"}}),
            # A run under way for 20 minutes; then never ending.
            "pbx-run-under-way": (pbx("working", kt_dahua_set_run_unfinished="0x19 1x%d"
                                      % STEPS), {"KtDahuaSetRunUnfinished": late}),
            "pbx-put-back-cut-short": (pbx("working", kt_dahua_set_put_back_unfinished="1x%d"
                                           % STEPS),
                                       {"KtDahuaSetPutBackUnfinished": early - {"15m"}}),
            "pbx-timer-stopped": (pbx("working", kt_dahua_set_last_look_timestamp_seconds="60x%d"
                                      % STEPS), {"KtDahuaSetMetricsStale": early}),
            "pbx-timer-never-on": (series("up", "1x%d" % STEPS), {"KtDahuaSetMetricsStale": early}),
            # Its node_exporter down: every series it served is gone.
            "pbx-exporter-down": (series("up", "0x%d" % STEPS), {"KtDahuaSetExporterDown": early}),
        }
        # Servers that are no PBX host, in Debian's own job: nothing of them
        # is judged, up or down.
        others = {"mail": "1x%d" % STEPS, "files": "0x%d" % STEPS}
        input_series = []
        for host, (values, _) in buildings.items():
            for metric, value in values.items():
                name, _, labels = metric.partition("{")
                own = 'building="%s",instance="%s:9100",job="%s"' % (host, host, JOB)
                input_series.append({"series": name + "{" + own + ("," + labels if labels
                                                                     else "}"),
                                     "values": value})
        for host, value in others.items():
            input_series.append({"series": 'up{instance="%s:9100",job="node"}' % host,
                                 "values": value})

        def expected(alert, when):
            out = []
            for host, (_, fires) in buildings.items():
                # When it fires, and for an apartments' alert its kind and count.
                times, kind, count = (fires.get(alert, set()), "real", 1)
                if isinstance(times, tuple):
                    times, kind, count = times
                if when not in times:
                    continue
                labels = {"building": host, "instance": "%s:9100" % host, "job": JOB,
                          "severity": severity.get(alert, "warning")}
                if alert == "KtDahuaSetApartmentsNotRegistered":
                    labels["kind"] = kind
                out.append({"exp_labels": labels, "exp_annotations": {
                    "summary": summary[alert].format(b=host, i=host + ":9100", n=count,
                                                     kind=kind)}})
            return out

        tests = [{"eval_time": when, "alertname": alert, "exp_alerts": expected(alert, when)}
                 for alert in summary for when in EVAL_TIMES]
        # Each rule fires somewhere (and, as promtool holds each test to its
        # list, for no other building), and no building names an alert the
        # rules do not have.
        for alert in summary:
            self.assertTrue(any(t["exp_alerts"] for t in tests if t["alertname"] == alert), alert)
        named = {a for _, fires in buildings.values() for a in fires}
        self.assertEqual(named - set(summary), set())
        with open(RULES, encoding="utf-8") as f:
            self.assertEqual(set(re.findall(r"(?m)^\s+- alert: (\S+)$", f.read())), set(summary))
        unit = {"rule_files": [RULES], "evaluation_interval": "1m",
                "tests": [{"interval": "1m", "input_series": input_series,
                           "alert_rule_test": tests}]}
        path = os.path.join(self.tmp, "alerts-test.yml")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(unit, f, indent=1)  # JSON is YAML
        done = promtool("test", "rules", path)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


class GoldenMetrics(Setup):
    def test_each_buildings_golden_metrics_pass_promtool(self):
        names = sorted(n for n in os.listdir(METRICS_DATA) if n.endswith(".prom"))
        self.assertIn("working.prom", names)
        for name in names:
            with self.subTest(name), open(os.path.join(METRICS_DATA, name),
                                          encoding="utf-8") as f:
                checked = promtool("check", "metrics", stdin=f.read())
                self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
