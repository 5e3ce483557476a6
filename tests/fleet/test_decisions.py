"""The role's decisions (its filter plugin) against the guard's reports, in
memory: what a run is asked to do, and what a rollout says of a building."""

import base64
import importlib.util
import json
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGIN = os.path.join(HERE, "..", "..", "deploy", "ansible", "roles", "kt_dahua_set",
                      "filter_plugins", "kt_dahua_set.py")
spec = importlib.util.spec_from_file_location("kt_dahua_set_filters", PLUGIN)
filters = importlib.util.module_from_spec(spec)
spec.loader.exec_module(filters)

VIRTUAL, REAL = "Дилплан виртуальный:", "Дилплан реальный:"
WORKING = {"active": True, "answers": True, "trunk": "Registered", "apartments": {},
           "missing_endpoints": [], "working": True, "faults": []}
REJECTED = dict(WORKING, trunk="Rejected", working=False,
                faults=["the trunk to the cloud is Rejected"])
DOWN = {"active": False, "answers": False, "trunk": None, "apartments": {},
        "missing_endpoints": [], "working": False, "faults": ["Asterisk is not active"]}


def result(report, rc=0):
    return {"rc": rc, "stdout": json.dumps(report), "stderr_lines": []}


def run_report(**parts):
    report = {"command": "run", "id": "x", "lock": "taken", "ran": True,
              "tool": {"status": 0, "stderr": "", "virtual": [12, 15], "real": [7]},
              "changed": True, "expectation_faults": [], "look": WORKING, "passed": True}
    report.update(parts)
    return report


class Plan(unittest.TestCase):
    def test_what_a_run_is_asked_to_put_back_and_when_to_mend_first(self):
        cases = [
            ("a fresh building", {"known_good": False, "look": DOWN},
             ["--put-back-from", "before"]),
            ("a working one", {"known_good": True, "look": WORKING},
             ["--put-back-from", "known-good"]),
            ("one that does not work", {"known_good": True, "look": REJECTED},
             ["--put-back-from", "known-good", "--mend-first"]),
            ("one whose last run was stopped half-way",
             {"known_good": True, "look": WORKING, "unfinished": {"id": "a", "stage": "running"}},
             ["--put-back-from", "known-good", "--mend-first"]),
            ("one whose last run ended unwatched",
             {"known_good": True, "look": WORKING, "unfinished": {"id": "a", "stage": "ended"}},
             ["--put-back-from", "known-good"]),
        ]
        for what, status, args in cases:
            with self.subTest(what):
                self.assertEqual(filters.kt_dahua_set_run_plan(status, {})["args"], args)

    def test_what_the_inventory_expects_goes_to_the_guard(self):
        plan = filters.kt_dahua_set_run_plan({"known_good": True, "look": WORKING},
                                         {"virtual": [15, 12], "real": [], "count": 3,
                                          "realm": "Login to VTO 'A'"})
        self.assertEqual(plan["args"], ["--put-back-from", "known-good",
                                        "--expect-virtual", "15,12", "--expect-real", "",
                                        "--expect-count", "3",
                                        "--expect-realm", "Login to VTO 'A'"])


def look_report(preview=None, **parts):
    """The guard's look at a deployed, working building."""
    report = {"command": "look", "lock": "taken", "known_good": True, "look": WORKING,
              "package": {"installed": "0.1.2+x", "wanted": "0.1.2+x", "order": "same",
                          "same_build": True},
              "settings": {"changed": False}}
    if preview is not None:
        report["preview"] = preview
    report.update(parts)
    return report


def preview_of(**parts):
    preview = {"status": 0, "virtual": [12, 44], "real": [7], "realm": "R", "added": [],
               "removed": [], "changed": [], "unchanged": ["pjsip_wizard.conf", "pjsip.conf",
                                                          "extensions.conf"],
               "would_change": False, "expectation_faults": []}
    preview.update(parts)
    return preview


class Sync(unittest.TestCase):
    """What a rollout does on a building, from the guard's one look."""

    ASKED = {"install": True, "settings": True, "run": True, "check_mode": False,
             "deb_version": "0.1.2+x", "headings": [VIRTUAL, REAL]}
    LISTS = " | %s [12, 44] | %s [7]" % (VIRTUAL, REAL)
    CHANGE = dict(added=["44", "45"], removed=["42"], changed=["pjsip_wizard.conf"],
                  would_change=True)

    def plan(self, look, **asked):
        return filters.kt_dahua_set_plan(look, dict(self.ASKED, **asked))

    def test_a_run_only_where_something_would_change_or_the_building_is_not_well(self):
        cases = [
            ("nothing would change", look_report(preview_of()), {}, False,
             "unchanged" + self.LISTS),
            ("a flat moved in", look_report(preview_of(**self.CHANGE)), {}, True, None),
            ("asked to run all the same", look_report(preview_of()), {"force_run": True}, True,
             None),
            ("a building that does not work", look_report(preview_of(), look=REJECTED), {},
             True, None),
            ("one that never worked, with no known-good files", look_report(
                preview_of(), look=DOWN, known_good=False), {}, True, None),
            ("a run stopped half-way", look_report(
                preview_of(), unfinished={"id": "r", "stage": "running"}), {}, True, None),
            ("no run asked for", look_report(), {"run": False}, False, "ok"),
            ("new settings, nothing else", look_report(preview_of(), settings={"changed": True}),
             {}, False, "unchanged; settings written" + self.LISTS),
            ("a package just installed", look_report(preview_of()), {"installed": "0.1.2.1"},
             False, "unchanged; installed 0.1.2.1" + self.LISTS),
        ]
        for what, look, asked, run, line in cases:
            with self.subTest(what):
                plan = self.plan(look, **asked)
                self.assertEqual((plan["run"], plan["line"]), (run, line))
                self.assertEqual("--force" in plan["args"], bool(asked.get("force_run")))
                # The verdict is the plan's own only where nothing is to be done.
                self.assertEqual(filters.kt_dahua_set_plan_report(plan, "pbx-1"),
                                 {"done": True, "line": "pbx-1: " + line} if line else {})

    def test_what_is_refused_before_anything_of_the_building_changes(self):
        cases = [
            ("a neighbour's station", look_report(preview_of(
                expectation_faults=['the door station\'s realm is "B", not "A" as the inventory'
                                    ' says'])), {},
             'FAILED, not run: the door station is not the building\'s: the door station\'s'
             ' realm is "B", not "A" as the inventory says; Asterisk and its files are as they'
             ' were' + self.LISTS),
            ("a station that fails", look_report(preview_of(
                status=101, failure="failed to get contact record 2: the door station answered"
                " 500 Internal Server Error")), {},
             "FAILED, kt-dahua-set failed (101): failed to get contact record 2: the door station"
             " answered 500 Internal Server Error; Asterisk and its files are as they were"),
            ("a rebuild under the same version", look_report(
                package={"installed": "0.1.2+x", "wanted": "0.1.2+x", "order": "same",
                         "same_build": False}), {},
             "FAILED, not installed: 0.1.2+x is installed already, from another build of that"
             " version; a release takes the next release number, a new entry in"
             " debian/changelog"),
            ("an older package", look_report(
                package={"installed": "0.1.3", "wanted": "0.1.2+x", "order": "older"}), {},
             "FAILED, not installed: 0.1.2+x is older than the installed 0.1.3;"
             " -e kt_dahua_set_allow_downgrade=true installs it"),
            ("an older package, with the switch", look_report(
                package={"installed": "0.1.3", "wanted": "0.1.2+x", "order": "older"}),
             {"allow_downgrade": True}, None),
            ("a secret Jinja would read, on a fresh host", {}, {"secret_faults": ["v holds it"]},
             "FAILED, not looked at: v holds it"),
            ("two of them, the guard not asked", {}, {"secret_faults": ["v", "w"]},
             "FAILED, not looked at: v; w"),
            ("another holder of the host's lock, Asterisk down", {
                "command": "look", "package": {"installed": "0.1.2+x"}, "lock": "busy",
                "error": "this host is busy: L is held", "known_good": True, "look": DOWN},
             {}, "BUSY, not looked at: this host is busy: L is held; the building does not work"
             " (Asterisk is not active)"),
            ("another holder of the host's lock, working", {
                "command": "look", "lock": "busy", "error": "E", "look": WORKING}, {},
             "BUSY, not looked at: E; the building works"),
            ("a lock that cannot be used", {
                "command": "look", "lock": "unusable", "error": "E"}, {},
             "FAILED, not looked at: E"),
        ]
        for what, look, asked, line in cases:
            with self.subTest(what):
                plan = self.plan(look, **asked)
                self.assertFalse(plan["run"])
                self.assertEqual(plan["line"], line)
                self.assertEqual(plan["install"], line is None)

    def test_check_mode_tells_what_a_rollout_would_do_and_does_nothing(self):
        cases = [
            ("a fresh host", {}, {},
             "would install 0.1.2+x; would write its settings; would run it (no preview before"
             " the package is installed)"),
            ("a flat moved in", look_report(preview_of(**self.CHANGE)), {},
             "would add apartments 44, 45, remove 42; restart" + self.LISTS),
            ("nothing to do", look_report(preview_of()), {}, "would change nothing" + self.LISTS),
            ("nothing would change, but Asterisk is down", look_report(preview_of(), look=DOWN,
                                                                         known_good=False), {},
             "would run to mend the building" + self.LISTS),
            ("new settings and a newer package", look_report(
                preview_of(), settings={"changed": True},
                package={"installed": "0.1.1", "wanted": "0.1.2+x", "order": "newer"}), {},
             "would install 0.1.2+x; would write the settings; would change nothing"
             + self.LISTS),
            ("a station that fails", look_report(preview_of(status=101, failure="bad")), {},
             "would fail: kt-dahua-set failed (101): bad"),
        ]
        for what, look, asked, line in cases:
            with self.subTest(what):
                plan = self.plan(look, check_mode=True, **asked)
                self.assertEqual((plan["install"], plan["run"], plan["line"], plan["done"]),
                                 (False, False, line, True))

    def test_a_fresh_host_gets_the_package_then_a_second_look(self):
        plan = self.plan({})
        self.assertEqual((plan["install"], plan["look_again"], plan["run"], plan["line"]),
                         (True, True, False, None))
        self.assertEqual(filters.kt_dahua_set_plan_report(plan, "pbx-1"), {})

    def test_tags_and_the_summary_of_every_host(self):
        self.assertEqual(filters.kt_dahua_set_tags(["all"], []),
                         {"install": True, "settings": True, "run": True})
        self.assertEqual(filters.kt_dahua_set_tags(["settings"], []),
                         {"install": False, "settings": True, "run": False})
        self.assertEqual(filters.kt_dahua_set_tags(["all"], ["run"]),
                         {"install": True, "settings": True, "run": False})
        # Each batch's verdicts are read from its hosts alone, then kept.
        hostvars = {"pbx-1": {"kt_dahua_set_report": {"done": True, "line": "pbx-1: unchanged"}},
                    "pbx-2": {"kt_dahua_set_report": {}},
                    "pbx-3": {}}
        verdicts = filters.kt_dahua_set_batch_verdicts(["pbx-1", "pbx-2"], hostvars)
        self.assertEqual(verdicts, {"pbx-1": {"done": True, "line": "pbx-1: unchanged"},
                                    "pbx-2": {}})
        # pbx-2 failed in its batch with no verdict; pbx-3 was still to come.
        self.assertEqual(filters.kt_dahua_set_summary(["pbx-1", "pbx-2", "pbx-3"], verdicts,
                                                      ["pbx-1", "pbx-3"]), [
            "pbx-1: unchanged",
            "pbx-2: UNREACHABLE, or stopped before its verdict",
            "pbx-3: not attempted: the rollout stopped before its batch"])
        self.assertEqual(filters.kt_dahua_set_settings_diff(
            {"before": {"kta_uid": "u", "ip_intercom": "10.0.0.5"},
             "after": {"kta_uid": "u", "ip_intercom": "10.0.0.6"}}),
            ['ip_intercom: "10.0.0.5" -> "10.0.0.6"'])


class Unsafe(str):
    """A value as YAML's !unsafe gives it: Ansible never templates it."""
    __UNSAFE__ = True


def settings_file(settings):
    """slurp's result for a settings file."""
    return {"content": base64.b64encode(json.dumps(settings).encode()).decode(), "failed": False}


class Secrets(unittest.TestCase):
    """The secrets' variables as the inventory wrote them, before anything
    templates them, and what a diff says of them."""

    PASSWORD = "pa{{ zq_undef }}ss"
    JINJA = ("holds what Jinja would read as a template; write the value as !unsafe '...' so"
             " that it is taken as it is")
    REQUIRED = {"kt_dahua_set_kta_pwd": "k", "kt_dahua_set_password_intercom": "p"}

    def test_a_secret_jinja_would_read_is_named_never_shown(self):
        JINJA = self.JINJA
        cases = [
            ("plain values", {}, []),
            ("!unsafe values behind references", {
                "kt_dahua_set_kta_pwd": "{{ vault_kta }}", "vault_kta": Unsafe(self.PASSWORD),
                "kt_dahua_set_password_intercom": "{{vault.door}}",
                "vault": {"door": Unsafe("{% x %}")}}, []),
            ("an !unsafe value itself", {"kt_dahua_set_kta_pwd": Unsafe(self.PASSWORD)}, []),
            ("a chain of references", {"kt_dahua_set_kta_pwd": "{{ a }}", "a": "{{ b }}",
                                       "b": "plain"}, []),
            ("a vault value without !unsafe", {
                "kt_dahua_set_password_intercom": "{{ vault_door }}", "vault_door": self.PASSWORD},
             ["vault_door (which kt_dahua_set_password_intercom refers to) " + JINJA]),
            ("the variable itself, a block", {"kt_dahua_set_apartment_password": "a{% if %}"},
             ["kt_dahua_set_apartment_password " + JINJA]),
            ("a comment", {"kt_dahua_set_pjsip_auth_password": "{# x #}"},
             ["kt_dahua_set_pjsip_auth_password " + JINJA]),
            # Its name might be the password: it is not repeated.
            ("a reference to nothing", {"kt_dahua_set_kta_pwd": "{{ zq_undef }}"},
             ["kt_dahua_set_kta_pwd " + JINJA]),
            ("references round in a circle", {"kt_dahua_set_kta_pwd": "{{ a }}", "a": "{{ a }}"},
             ["a (which kt_dahua_set_kta_pwd refers to) " + JINJA]),
            ("more than a reference", {"kt_dahua_set_kta_pwd": "{{ a }}x", "a": "y"},
             ["kt_dahua_set_kta_pwd " + JINJA]),
            ("optional ones unset", {"kt_dahua_set_apartment_password": None}, []),
            ("required ones unset", {"kt_dahua_set_kta_pwd": None,
                                     "kt_dahua_set_password_intercom": "_"},
             ["kt_dahua_set_kta_pwd is required and not set"]),
        ]
        for what, variables, faults in cases:
            with self.subTest(what):
                found = filters.kt_dahua_set_secret_faults(dict(
                    {k: v for k, v in self.REQUIRED.items() if k not in variables}, **variables))
                self.assertEqual(found, faults)
                for fault in found:
                    self.assertNotIn("zq_undef", fault)
                    self.assertNotIn("{", fault)

    def test_a_diff_names_the_secrets_that_change(self):
        before = {"kta_uid": "u", "kta_pwd": "old-pw", "ip_intercom": "10.0.0.5",
                  "password_intercom": "door-pw", "apartment_password": "flat-pw"}
        same = {"before": {"kta_uid": "u", "ip_intercom": "10.0.0.5"},
                "after": {"kta_uid": "u", "ip_intercom": "10.0.0.5"}, "changed": True}
        moved = dict(same, after={"kta_uid": "u", "ip_intercom": "10.0.0.6"})
        cases = [
            ("only a password", same, settings_file(before), dict(before, kta_pwd="new-pw"),
             ["kta_pwd: changed (a secret, kt_dahua_set_kta_pwd; not shown)"]),
            ("the station moved, its password too", moved, settings_file(before),
             dict(before, ip_intercom="10.0.0.6", password_intercom="door2-pw"),
             ['ip_intercom: "10.0.0.5" -> "10.0.0.6"',
              "password_intercom: changed (a secret, kt_dahua_set_password_intercom; not shown)"]),
            ("one set, one removed", same, settings_file(before),
             dict({k: v for k, v in before.items() if k != "apartment_password"},
                  pjsip_auth_password="auth-pw"),
             ["apartment_password: removed (a secret, kt_dahua_set_apartment_password; not"
              " shown)",
              "pjsip_auth_password: set (a secret, kt_dahua_set_pjsip_auth_password; not shown)"]),
            ("no file yet", {"before": {}, "after": {"kta_uid": "u"}, "changed": True},
             {"failed": True, "msg": "file not found"}, {"kta_uid": "u", "kta_pwd": "k-pw"},
             ['kta_uid: null -> "u"', "kta_pwd: set (a secret, kt_dahua_set_kta_pwd; not shown)"]),
            ("a file that is no settings", same,
             {"content": base64.b64encode(b"old-pw{").decode()}, {"kta_pwd": "k-pw"},
             ["kta_pwd: changed (a secret, kt_dahua_set_kta_pwd; not shown)"]),
            ("the file as it was not read", same, None, before,
             ["a secret changes (which one is not known; not shown)"]),
            ("nothing but the visible members", moved, settings_file(before),
             dict(before, ip_intercom="10.0.0.6"), ['ip_intercom: "10.0.0.5" -> "10.0.0.6"']),
        ]
        for what, settings, was, will, lines in cases:
            with self.subTest(what):
                found = filters.kt_dahua_set_settings_diff(settings, was, json.dumps(will))
                self.assertEqual(found, lines)
                self.assertNotIn("-pw", " ".join(found))


class Verdict(unittest.TestCase):
    def verdict(self, report, rc=0):
        return filters.kt_dahua_set_verdict(result(report, rc), "pbx-1", VIRTUAL, REAL)

    def test_each_ending_of_a_run_in_one_line(self):
        lists = " | %s [12, 15] | %s [7]" % (VIRTUAL, REAL)
        cases = [
            ("done", run_report(), True, "pbx-1: done" + lists),
            ("nothing left after waiting", {
                "command": "run", "lock": "taken", "ran": False, "nothing_left": True,
                "reason": "another holder of the host's lock brought the building up to date"
                          " meanwhile"}, True,
             "pbx-1: unchanged: another holder of the host's lock brought the building up to"
             " date meanwhile"),
            ("a station that fails", run_report(
                tool={"status": 101, "stderr": "failed to get contact record 2: the door station"
                      " answered 500 Internal Server Error\n"}, changed=False, passed=False),
             False, "pbx-1: FAILED, kt-dahua-set failed (101): failed to get contact record 2: the"
             " door station answered 500 Internal Server Error; Asterisk and its files are as they"
             " were"),
            ("a cloud that refuses the account", run_report(
                look=REJECTED, passed=False,
                put_back={"from": "known-good", "done": True, "look": WORKING}),
             False, "pbx-1: FAILED, the building did not work after the run (the trunk to the"
             " cloud is Rejected); the known-good files are back and the building works on them"
             + lists),
            ("a neighbour's station", run_report(
                expectation_faults=['the door station\'s realm is "B", not "A" as the inventory'
                                    ' says'], passed=False,
                put_back={"from": "before", "done": True, "look": DOWN}),
             False, "pbx-1: FAILED, the door station is not the building's: the door station's"
             ' realm is "B", not "A" as the inventory says; the files from before the run are'
             " back, but Asterisk is not up on them either: the building has no intercom" + lists),
            ("a put-back refused", run_report(
                look=DOWN, passed=False,
                put_back={"from": "known-good", "done": False,
                          "error": "cannot put back /etc/asterisk/pjsip.conf: it is a symbolic"
                          " link", "look": DOWN}),
             False, "pbx-1: FAILED, the building did not work after the run (Asterisk is not"
             " active); the known-good files could not be put back (cannot put back"
             " /etc/asterisk/pjsip.conf: it is a symbolic link); Asterisk is not up: the building"
             " has no intercom" + lists),
            ("another rollout on the host", {"command": "run", "lock": "busy", "error":
                                             "another rollout holds this host"},
             False, "pbx-1: FAILED, not run: another rollout holds this host"),
            ("mended, then refused to run", {"command": "run", "lock": "taken", "ran": False,
                                             "reason": "the building does not work on its"
                                             " known-good files",
                                             "mended": {"from": "known-good", "done": True,
                                                        "look": REJECTED}},
             False, "pbx-1: FAILED, first the known-good files are back, but the building does"
             " not work on them either (the trunk to the cloud is Rejected); not run: the"
             " building does not work on its known-good files"),
        ]
        for what, report, done, line in cases:
            with self.subTest(what):
                verdict = self.verdict(report)
                self.assertEqual((verdict["done"], verdict["line"]), (done, line))

    def test_a_done_building_says_what_the_rollout_did_before_its_run(self):
        verdict = filters.kt_dahua_set_verdict(result(run_report()), "pbx-1", VIRTUAL, REAL,
                                               ["installed 0.1.2.1", "settings written"])
        self.assertEqual(verdict["line"], "pbx-1: done; installed 0.1.2.1; settings written"
                         " | %s [12, 15] | %s [7]" % (VIRTUAL, REAL))

    def test_a_restart_is_a_change_whether_the_files_changed_or_not(self):
        cases = [
            ("a forced run on the same files", run_report(changed=False), True),
            ("a run refused before its restart", run_report(
                changed=False, passed=False, tool={"status": 101, "stderr": "x"}), False),
            ("nothing left after waiting", {"command": "run", "ran": False,
                                            "nothing_left": True}, False),
        ]
        for what, report, changed in cases:
            with self.subTest(what):
                self.assertEqual(self.verdict(report)["changed"], changed)

    def test_a_put_back_that_replaced_what_was_planted_says_what_stood_there(self):
        report = {"command": "put-back", "lock": "taken",
                  "cleared": {"pjsip.conf": "it is a symbolic link (to /x)"},
                  "put_back": {"from": "known-good", "done": True, "look": WORKING},
                  "working": True}
        self.assertEqual(filters.kt_dahua_set_put_back_verdict(result(report), "pbx-1"), {
            "done": True, "line": "pbx-1: put back: replaced what stood at pjsip.conf (it is a"
            " symbolic link (to /x)); the known-good files are back and the building works on"
            " them"})

    def test_a_guard_that_gave_no_report(self):
        verdict = filters.kt_dahua_set_verdict({"rc": -9, "stdout": "", "stderr_lines": []},
                                               "pbx-1", VIRTUAL, REAL)
        self.assertEqual(verdict, {"done": False, "changed": True, "line": "pbx-1: FAILED,"
                                   " kt-dahua-set-guard run gave no report (-9)"})


REPORTS = os.path.join(HERE, "..", "data", "guard-reports")


def guard_report(name):
    """A report the guard's own tests wrote for a scripted building."""
    with open(os.path.join(REPORTS, name + ".json"), encoding="utf-8") as f:
        return json.load(f)


class GuardsOwnReports(unittest.TestCase):
    """The role against the very reports the guard's tests keep: a key the
    guard renames fails here too."""

    def test_each_command_s_report_reads_as_the_building_it_was(self):
        lists = " | %s [12, 15] | %s []" % (VIRTUAL, REAL)
        verdicts = [
            ("run-done", True, "pbx-1: done" + lists),
            ("run-put-back", False, "pbx-1: FAILED, the building did not work after the run"
             " (the trunk to the cloud is Rejected); the known-good files are back and the"
             " building works on them | %s [12, 15, 16] | %s []" % (VIRTUAL, REAL)),
            ("run-failed-unchanged", False, "pbx-1: FAILED, kt-dahua-set failed (101): failed to"
             " get contact record 2: the door station answered 500; Asterisk and its files are"
             " as they were"),
        ]
        for name, done, line in verdicts:
            with self.subTest(name):
                verdict = filters.kt_dahua_set_verdict(result(guard_report(name)), "pbx-1",
                                                       VIRTUAL, REAL)
                self.assertEqual((verdict["done"], verdict["line"]), (done, line))
        for name, line in (("status-fresh", "pbx-1: ok"),
                           ("status-working", "pbx-1: ok; the run rollout-1 ended while no"
                            " rollout was watching: done")):
            with self.subTest(name):
                self.assertEqual(filters.kt_dahua_set_look_verdict(guard_report(name), "pbx-1"),
                                 {"done": True, "line": line})
        self.assertEqual(filters.kt_dahua_set_put_back_verdict(
            result(guard_report("put-back-working")), "pbx-1"),
            {"done": True, "line": "pbx-1: put back: the known-good files are back and the"
             " building works on them"})
        asked = {"install": False, "settings": False, "run": True, "check_mode": False,
                 "headings": [VIRTUAL, REAL]}
        plan = filters.kt_dahua_set_plan(guard_report("look-would-change"), asked)
        self.assertEqual((plan["run"], plan["args"]), (True, ["--put-back-from", "known-good"]))
        plan = filters.kt_dahua_set_plan(guard_report("look-busy"), asked)
        self.assertEqual((plan["run"], plan["done"]), (False, False))
        self.assertTrue(plan["line"].startswith("BUSY, not looked at: this host is busy: ")
                        and plan["line"].endswith("; the building works"), plan["line"])


class Look(unittest.TestCase):
    def test_a_rollout_without_a_run_says_what_is_wrong(self):
        cases = [
            ("a fresh building", {"known_good": False, "look": dict(DOWN, active=True,
                                                                    answers=True)},
             True, "pbx-1: ok"),
            ("a working one", {"known_good": True, "look": WORKING}, True, "pbx-1: ok"),
            ("a broken one", {"known_good": True, "look": REJECTED}, False,
             "pbx-1: FAILED, the building does not work (the trunk to the cloud is Rejected)"),
            ("a run stopped half-way", {"known_good": True, "look": DOWN, "lock": "free",
                                        "unfinished": {"id": "r1", "stage": "running"}},
             False, "pbx-1: FAILED, the run r1 did not finish: it was stopped before its checks,"
             " so the building may be on files nobody checked; the building does not work"
             " (Asterisk is not active)"),
            ("a run that ended unwatched, well",
             {"known_good": True, "look": WORKING,
              "unfinished": {"id": "r1", "stage": "ended", "outcome": "done"}},
             True, "pbx-1: ok; the run r1 ended while no rollout was watching: done"),
            ("a run that ended unwatched, badly",
             {"known_good": True, "look": WORKING,
              "unfinished": {"id": "r1", "stage": "ended",
                             "outcome": "failed; put back, working"}},
             False, "pbx-1: FAILED, the run r1 ended while no rollout was watching: failed; put"
             " back, working"),
        ]
        for what, status, done, line in cases:
            with self.subTest(what):
                self.assertEqual(filters.kt_dahua_set_look_verdict(status, "pbx-1"),
                                 {"done": done, "line": line})


if __name__ == "__main__":
    unittest.main()
