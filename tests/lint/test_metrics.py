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


class AlertRules(Setup):
    def test_promtool_checks_the_rules(self):
        checked = promtool("check", "rules", RULES)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_each_rule_fires_for_the_buildings_it_is_for_and_no_other(self):
        # Every minute for 38 hours; the values of a building that works.
        steps = 38 * 60
        working = {
            "kt_dahua_set_asterisk_answers": f"1x{steps}",
            "kt_dahua_set_trunk_registered": f"1x{steps}",
            'kt_dahua_set_apartments{kind="virtual"}': f"2x{steps}",
            'kt_dahua_set_apartments_registered{kind="virtual"}': f"2x{steps}",
            'kt_dahua_set_apartments{kind="real"}': f"1x{steps}",
            'kt_dahua_set_apartments_registered{kind="real"}': f"1x{steps}",
            "kt_dahua_set_last_run_passed": f"1x{steps}",
            "kt_dahua_set_last_run_end_timestamp_seconds": f"0+60x{steps}",
            "kt_dahua_set_run_unfinished": f"0x{steps}",
            "kt_dahua_set_put_back_unfinished": f"0x{steps}",
            "kt_dahua_set_last_look_timestamp_seconds": f"0+60x{steps}",
            "up": f"1x{steps}",
        }
        summary = {
            "KtDahuaSetAsteriskDown":
                "Asterisk is down on {i}: no intercom calls reach the cloud"
                " (systemctl status asterisk there).",
            "KtDahuaSetTrunkNotRegistered":
                "The trunk of {i} to the cloud intercom service is not registered:"
                " calls from the door station go nowhere.",
            "KtDahuaSetApartmentsNotRegistered":
                "1 real apartments of {i} are not registered at the door station:"
                " their calls are lost.",
            "KtDahuaSetLastRunFailed":
                "The last sync of {i} failed its checks: the building keeps its old"
                " apartment list (kt-dahua-set-guard status there).",
            "KtDahuaSetRunUnfinished":
                "A sync of {i} was started and has not finished for 30 minutes:"
                " it was cut short (the next rollout finishes it).",
            "KtDahuaSetPutBackUnfinished":
                "A put-back of Asterisk's files on {i} was cut short: it may run on"
                " files of two sets (kt-dahua-set-guard put-back there).",
            "KtDahuaSetSyncOverdue":
                "{i} has not synced with the door station for over 36 hours, or never"
                " has: apartments added since are not reachable.",
            "KtDahuaSetMetricsStale":
                "The kt-dahua-set metrics of {i} are stale or missing: is"
                " kt-dahua-set-metrics.timer enabled there, and node_exporter reading"
                " /var/lib/prometheus/node-exporter?",
        }
        severity = {"KtDahuaSetAsteriskDown": "critical", "KtDahuaSetTrunkNotRegistered": "critical",
                    "KtDahuaSetPutBackUnfinished": "critical"}
        # Each building: what differs from one that works, the alerts firing
        # 40 minutes in, and those firing too by 37 hours in.
        buildings = {
            "pbx-working": ({}, set(), set()),
            "pbx-asterisk-down": ({
                "kt_dahua_set_asterisk_answers": f"0x{steps}",
                "kt_dahua_set_trunk_registered": f"0x{steps}",
                'kt_dahua_set_apartments_registered{kind="virtual"}': f"0x{steps}",
                'kt_dahua_set_apartments_registered{kind="real"}': f"0x{steps}",
            }, {"KtDahuaSetAsteriskDown"}, set()),
            # Down for 4 minutes of the 5 it is given; then for good.
            "pbx-asterisk-restarting": ({"kt_dahua_set_asterisk_answers": f"1x35 0x{steps}"},
                                        set(), {"KtDahuaSetAsteriskDown"}),
            "pbx-trunk-rejected": ({"kt_dahua_set_trunk_registered": f"0x{steps}"},
                                   {"KtDahuaSetTrunkNotRegistered"}, set()),
            "pbx-trunk-registering": ({"kt_dahua_set_trunk_registered": f"1x32 0x{steps}"},
                                      set(), {"KtDahuaSetTrunkNotRegistered"}),
            "pbx-apartment-lost": ({'kt_dahua_set_apartments_registered{kind="real"}':
                                    f"0x{steps}"}, {"KtDahuaSetApartmentsNotRegistered"}, set()),
            "pbx-run-failed": ({"kt_dahua_set_last_run_passed": f"0x{steps}"},
                               {"KtDahuaSetLastRunFailed"}, set()),
            "pbx-never-run": ({"kt_dahua_set_last_run_passed": f"0x{steps}",
                               "kt_dahua_set_last_run_end_timestamp_seconds": f"0x{steps}"},
                              set(), {"KtDahuaSetSyncOverdue"}),
            "pbx-sync-late": ({"kt_dahua_set_last_run_end_timestamp_seconds": f"60x{steps}"},
                              set(), {"KtDahuaSetSyncOverdue"}),
            "pbx-run-cut-short": ({"kt_dahua_set_run_unfinished": f"1x{steps}"},
                                  {"KtDahuaSetRunUnfinished"}, set()),
            # A run under way for 20 minutes; then never ending.
            "pbx-run-under-way": ({"kt_dahua_set_run_unfinished": f"0x19 1x{steps}"},
                                  set(), {"KtDahuaSetRunUnfinished"}),
            "pbx-put-back-cut-short": ({"kt_dahua_set_put_back_unfinished": f"1x{steps}"},
                                       {"KtDahuaSetPutBackUnfinished"}, set()),
            "pbx-timer-stopped": ({"kt_dahua_set_last_look_timestamp_seconds": f"60x{steps}"},
                                  {"KtDahuaSetMetricsStale"}, set()),
            "pbx-timer-never-on": (None, {"KtDahuaSetMetricsStale"}, set()),
        }
        series = []
        for host, (differences, _, _) in buildings.items():
            values = {"up": working["up"]} if differences is None else {**working, **differences}
            for metric, value in values.items():
                name, _, labels = metric.partition("{")
                own = f'instance="{host}:9100",job="node"'
                series.append({"series": name + "{" + own + ("," + labels if labels else "}"),
                               "values": value})

        def expected(alert, when):
            out = []
            for host, (_, early, late) in buildings.items():
                if alert not in (early if when == "40m" else early | late):
                    continue
                labels = {"instance": f"{host}:9100", "job": "node",
                          "severity": severity.get(alert, "warning")}
                if alert == "KtDahuaSetApartmentsNotRegistered":
                    labels["kind"] = "real"
                out.append({"exp_labels": labels,
                            "exp_annotations": {"summary": summary[alert].format(i=host + ":9100")}})
            return out

        tests = [{"eval_time": when, "alertname": alert, "exp_alerts": expected(alert, when)}
                 for alert in summary for when in ("40m", "37h")]
        # Each rule fires somewhere, and is silent somewhere.
        for alert in summary:
            self.assertTrue(any(t["exp_alerts"] for t in tests if t["alertname"] == alert), alert)
        unit = {"rule_files": [RULES], "evaluation_interval": "1m",
                "tests": [{"interval": "1m", "input_series": series, "alert_rule_test": tests}]}
        path = os.path.join(self.tmp, "alerts-test.yml")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(unit, f, indent=1)  # JSON is YAML
        done = promtool("test", "rules", path)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
