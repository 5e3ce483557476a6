"""The role's decisions (its filter plugin and its module) against the
guard's reports, in memory: what a run is asked to do, what a rollout says
of a building, what changed it and what its diff shows."""

import difflib
import importlib.util
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROLE = os.path.join(HERE, "..", "..", "deploy", "ansible", "roles", "kt_dahua_set")


def load(name, *path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(ROLE, *path))
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    return loaded


def without_ansible(name, *path):
    """A plugin loaded as a package's build has it, with no Ansible to import
    (and none of Ansible's import time)."""
    saved = sys.modules.get("ansible", False)
    sys.modules["ansible"] = None  # an import of it fails
    try:
        return load(name, *path)
    finally:
        if saved is False:
            del sys.modules["ansible"]
        else:
            sys.modules["ansible"] = saved


filters = load("kt_dahua_set_filters", "filter_plugins", "kt_dahua_set.py")
guard = without_ansible("kt_dahua_set_guard", "library", "kt_dahua_set_guard.py")
register = without_ansible("kt_dahua_set_register", "action_plugins", "kt_dahua_set_register.py")

VIRTUAL, REAL = "Дилплан виртуальный:", "Дилплан реальный:"
WORKING = {"active": True, "answers": True, "trunk": "Registered", "apartments": {},
           "missing_endpoints": [], "working": True, "faults": []}
REJECTED = dict(WORKING, trunk="Rejected", working=False,
                faults=["the trunk to the cloud is Rejected"])
DOWN = {"active": False, "answers": False, "trunk": None, "apartments": {},
        "missing_endpoints": [], "working": False, "faults": ["Asterisk is not active"]}


def result(report, rc=0):
    """The module's result for a guard that printed the report."""
    return {"exit_status": rc, "report": guard.report_of(json.dumps(report).encode()), "stderr": ""}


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
                self.assertEqual(filters.run_args(status, {}), args)

    def test_what_the_inventory_expects_goes_to_the_guard(self):
        args = filters.run_args({"known_good": True, "look": WORKING},
                                {"virtual": [15, 12], "real": [], "count": 3,
                                 "realm": "Login to VTO 'A'"})
        self.assertEqual(args, ["--put-back-from", "known-good",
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
            ("new settings held back", look_report(
                preview_of(), settings={"changed": True, "written": False, "withheld": "W"}),
             {"run": False}, False, "ok; settings not written: W"),
            ("a package just installed", look_report(preview_of()), {"installed": "0.1.2.1"},
             False, "unchanged; installed 0.1.2.1" + self.LISTS),
        ]
        for what, look, asked, run, line in cases:
            with self.subTest(what):
                plan = self.plan(look, **asked)
                self.assertEqual((plan["run"], plan["line"]), (run, line))
                self.assertEqual("--force" in plan["args"], bool(asked.get("force_run")))
                # The verdict is the plan's own only where nothing is to be done;
                # an unchanged sync found the station the register may record.
                verdict = {"done": True, "line": "pbx-1: " + line} if line else {}
                if line and line.startswith("unchanged"):
                    verdict["realm"] = "R"
                self.assertEqual(filters.kt_dahua_set_plan_report(plan, "pbx-1"), verdict)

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
            # The new package's look says what of the settings is wrong.
            ("a newer package, the settings unwritable", look_report(
                package={"installed": "0.1.1", "wanted": "0.1.2+x", "order": "newer"},
                settings={"changed": True, "written": False, "error": "E"}), {}, None),
            ("the same, in check mode", look_report(
                package={"installed": "0.1.1", "wanted": "0.1.2+x", "order": "newer"},
                settings={"changed": True, "error": "E"}), {"check_mode": True},
             "FAILED, the settings could not be written: E"),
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
            # A guard that is there and looked, but said too much: never a
            # missing guard, which would be installed again.
            ("a report too large to take", filters.kt_dahua_set_status(
                {"report": None, "report_error": "the guard's report was larger than 4 MiB"}), {},
             "FAILED, not looked at: the guard's report was too large (the guard's report was"
             " larger than 4 MiB); kt-dahua-set-guard status there tells the building"),
        ]
        for what, look, asked, line in cases:
            with self.subTest(what):
                plan = self.plan(look, **asked)
                self.assertFalse(plan["run"])
                self.assertEqual(plan["line"], line)
                self.assertEqual(plan["install"], line is None)
                self.assertEqual(plan["done"], line is None)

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
            ("new settings the guard would hold back", look_report(
                preview_of(), settings={"changed": True, "withheld": "W"}), {},
             "would not write the settings: W; would change nothing" + self.LISTS),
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


ENTRIES = {"pbx-1": {"realm": "Login to VTO1", "recorded": "2026-12-01T00:00:00Z"},
           "pbx-3": {"realm": "Login to VTO3", "recorded": "2026-12-03T00:00:00Z"}}
REGISTER = "inventory/kt-dahua-set-stations.txt"


class Stations(unittest.TestCase):
    """The fleet's register of door stations: what each building's looks are
    held to, and what is refused before anything of a building changes."""

    def test_what_each_building_is_held_to_before_its_look(self):
        plan = filters.kt_dahua_set_station_plan
        cases = [
            ("a building the register knows", ("pbx-1",), False,
             ["--registered-realm", "Login to VTO1"], None),
            ("a new one: a look that changes nothing first", ("pbx-9",), True, [], None),
            ("a re-imaged one, whose register line stands", ("pbx-3",), False,
             ["--registered-realm", "Login to VTO3"], None),
            ("its own station accepted by name", ("pbx-1", "pbx-1"), True, [], None),
            ("another's name accepted", ("pbx-1", ["pbx-4", "pbx-5"]), False,
             ["--registered-realm", "Login to VTO1", "--accept-realm", "pbx-4",
              "--accept-realm", "pbx-5"], None),
            ("a realm accepted", ("pbx-1", "Login to VTO7"), False,
             ["--registered-realm", "Login to VTO1", "--accept-realm", "Login to VTO7"], None),
            # Accepting another building's station is no way to take it.
            ("a realm accepted that pbx-3 holds", ("pbx-1", "Login to VTO3"), False,
             ["--registered-realm", "Login to VTO1"], None),
            ("a bare yes", ("pbx-1", True), False, [],
             "FAILED, not looked at: kt_dahua_set_accept_station names what to accept, the"
             " buildings (their host names) or a door station's realm, never a bare yes"),
            ("the same, as text", ("pbx-1", "true"), False, [], "FAILED, not looked at:"
             " kt_dahua_set_accept_station names what to accept, the buildings (their host"
             " names) or a door station's realm, never a bare yes"),
            ("the inventory's realm against the register's", ("pbx-1", [], {"realm": "X"}),
             False, [], 'FAILED, not looked at: the inventory names the door station "X"'
             ' (kt_dahua_set_expect.realm), where the fleet\'s register %s gives this'
             ' building "Login to VTO1"' % REGISTER),
            ("the inventory naming another's", ("pbx-9", [], {"realm": "Login to VTO3"}),
             False, [], 'FAILED, not looked at: the door station the inventory names, "Login to'
             ' VTO3", is pbx-3\'s in the fleet\'s register %s' % REGISTER),
            ("the inventory agreeing", ("pbx-1", [], {"realm": "Login to VTO1"}), False,
             ["--registered-realm", "Login to VTO1"], None),
        ]
        for what, (host, *rest), hold, args, refuse in cases:
            with self.subTest(what):
                accept, expect = (rest + [None, None])[:2]
                got = plan(host, ENTRIES, accept, expect, REGISTER)
                self.assertEqual((got["hold"], got["args"], got["refuse"]), (hold, args, refuse))

    def test_a_new_buildings_station_against_the_register_and_the_rollout(self):
        check = filters.kt_dahua_set_station_check
        def look(realm, station=None, status=0):
            report = {"command": "look", "preview": {"status": status, "realm": realm}}
            if station:
                report["station"] = {"realm": station}
            return report
        held = {"hold": True, "accept": False}
        cases = [
            ("a station nobody has", ("pbx-9", look("Login to VTO9"), held, {}, {}),
             {"realm": "Login to VTO9", "args": ["--registered-realm", "Login to VTO9"]}),
            ("pbx-3's", ("pbx-9", look("Login to VTO3"), held, {}, {}),
             {"refuse": 'FAILED, not run: the door station is pbx-3\'s: its realm "Login to'
              ' VTO3" is recorded for pbx-3 in the fleet\'s register %s (2026-12-03T00:00:00Z);'
              ' Asterisk and its files are as they were' % REGISTER}),
            ("another new building's of the batch", ("pbx-9", look("R"), held,
                                                     {"pbx-8": "R", "pbx-9": "R"}, {}),
             {"refuse": 'FAILED, not run: the door station is also pbx-8\'s in this rollout'
              ' (realm "R"): no building gets it until the inventory says whose it is; Asterisk'
              ' and its files are as they were'}),
            ("one seen in an earlier batch", ("pbx-9", look("R"), held, {}, {"R": "pbx-2"}),
             {"refuse": 'FAILED, not run: the door station is also pbx-2\'s in this rollout'
              ' (realm "R"): no building gets it until the inventory says whose it is; Asterisk'
              ' and its files are as they were'}),
            # A host with a record of its own: the guard holds it to that.
            ("a host that kept its record", ("pbx-9", look("R", station="R"), held, {}, {}),
             {"realm": "R", "args": []}),
            ("pbx-1's new station, accepted", ("pbx-1", look("Login to VTO8", "Login to VTO1"),
                                                {"hold": True, "accept": True}, {}, {}),
             {"realm": "Login to VTO8",
              "args": ["--registered-realm", "Login to VTO8", "--accept-station"]}),
            ("no realm shown", ("pbx-9", look(None), held, {}, {}),
             {"refuse": "FAILED, not run: the door station showed no realm, so it cannot be told"
              " from another building's; Asterisk and its files are as they were"}),
            ("a preview that failed says it itself", ("pbx-9", look("R", status=101), held, {},
                                                      {}), {}),
        ]
        for what, (host, report, plan, others, seen), decided in cases:
            with self.subTest(what):
                self.assertEqual(check(host, report, plan, ENTRIES, others, seen, REGISTER),
                                 decided)

    def test_what_the_register_records_and_the_line_says(self):
        hostvars = {
            "pbx-1": {"kt_dahua_set_report": {"done": True, "line": "pbx-1: unchanged",
                                              "realm": "Login to VTO1"}},
            "pbx-3": {"kt_dahua_set_report": {"done": True, "line": "pbx-3: done",
                                              "realm": "Login to VTO8"}},
            "pbx-9": {"kt_dahua_set_report": {"done": True, "line": "pbx-9: done | X [1]",
                                              "realm": "Login to VTO9"}},
            "pbx-5": {"kt_dahua_set_report": {"done": False, "line": "pbx-5: FAILED, E"}},
        }
        self.assertEqual(filters.kt_dahua_set_register_record(list(hostvars), hostvars, ENTRIES),
                         {"pbx-3": "Login to VTO8", "pbx-9": "Login to VTO9"})
        note = filters.kt_dahua_set_station_note
        report = hostvars["pbx-9"]["kt_dahua_set_report"]
        self.assertEqual(note(report, None, "Login to VTO9", False)["line"],
                         "pbx-9: done; station recorded: Login to VTO9 | X [1]")
        self.assertEqual(note(report, "A", "B", False)["line"],
                         "pbx-9: done; station accepted: A \u2192 B | X [1]")
        self.assertEqual(note(report, None, "B", True)["line"],
                         "pbx-9: done; would record station: B | X [1]")

    def test_the_register_file_reads_back_what_it_wrote_and_refuses_anything_else(self):
        entries = {"pbx-2": {"realm": 'Login to "VTO" \u00e9', "recorded": "2026-12-18T06:00:00Z"},
                   "pbx-10": {"realm": "Login to VTO10", "recorded": "2026-12-18T06:00:01Z"}}
        text = register.render(entries)
        self.assertEqual(register.parse(text), entries)
        self.assertTrue(text.startswith("# "))
        self.assertEqual(text.splitlines()[-2:], [
            'pbx-10 "Login to VTO10" 2026-12-18T06:00:01Z',
            'pbx-2 "Login to \\"VTO\\" \u00e9" 2026-12-18T06:00:00Z'])
        merged = register.merged(entries, {"pbx-2": 'Login to "VTO" \u00e9', "pbx-7": "R7"},
                                 "2026-12-19T00:00:00Z")
        self.assertEqual(merged["pbx-2"]["recorded"], "2026-12-18T06:00:00Z")  # as it was
        self.assertEqual(merged["pbx-7"], {"realm": "R7", "recorded": "2026-12-19T00:00:00Z"})
        for bad in ("pbx-1 Login 2026-12-18T06:00:00Z", 'pbx-1 "R" yesterday',
                    'pbx-1 "R" 2026-12-18T06:00:00Z\npbx-1 "S" 2026-12-18T06:00:00Z',
                    'pbx-1 "R\\x" 2026-12-18T06:00:00Z'):
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    register.parse(bad, "R.txt")

    def test_writers_at_once_lose_no_entry(self):
        folder = tempfile.mkdtemp(prefix="kt-register-")
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "kt-dahua-set-stations.txt")
        import multiprocessing  # pylint: disable=import-outside-toplevel
        context = multiprocessing.get_context("fork")
        writers = [context.Process(target=register.record_entries,
                                   args=(path, {"pbx-%d" % n: "R%d" % n})) for n in range(8)]
        for w in writers:
            w.start()
        for w in writers:
            w.join(30)
            self.assertEqual(w.exitcode, 0)
        with open(path, encoding="utf-8") as f:
            self.assertEqual({h: e["realm"] for h, e in register.parse(f.read()).items()},
                             {"pbx-%d" % n: "R%d" % n for n in range(8)})
        self.assertEqual(sorted(os.listdir(folder)), ["kt-dahua-set-stations.txt"])
        # In check mode nothing is written.
        before, after = register.record_entries(path, {"pbx-9": "R9"}, check_mode=True)
        self.assertIn("pbx-9", after)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), before)


class Unsafe(str):
    """A value as YAML's !unsafe gives it: Ansible never templates it."""
    __UNSAFE__ = True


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

        def secret(member, how=""):
            return "%s: %s(a secret, kt_dahua_set_%s; not shown)" % (member, how, member)
        # What the file held (None: no file), and the lines the diff shows.
        cases = [
            ("only a password", same, before, dict(before, kta_pwd="new-pw"),
             ["-" + secret("kta_pwd"), "+" + secret("kta_pwd", "changed ")]),
            ("the station moved, its password too", moved, before,
             dict(before, ip_intercom="10.0.0.6", password_intercom="door2-pw"),
             ['-ip_intercom: "10.0.0.5"', '+ip_intercom: "10.0.0.6"',
              "-" + secret("password_intercom"), "+" + secret("password_intercom", "changed ")]),
            ("one set, one removed", same, before,
             dict({k: v for k, v in before.items() if k != "apartment_password"},
                  pjsip_auth_password="auth-pw"),
             ["-" + secret("apartment_password"), "+" + secret("pjsip_auth_password", "set ")]),
            ("no file yet", {"before": {}, "after": {"kta_uid": "u"}, "changed": True},
             None, {"kta_uid": "u", "kta_pwd": "k-pw"},
             ['+kta_uid: "u"', "+" + secret("kta_pwd", "set ")]),
            ("a file that is no settings", same, b"old-pw{", {"kta_pwd": "k-pw"},
             ["+" + secret("kta_pwd", "changed ")]),
            ("nothing but the visible members", moved, before,
             dict(before, ip_intercom="10.0.0.6"),
             ['-ip_intercom: "10.0.0.5"', '+ip_intercom: "10.0.0.6"']),
        ]
        folder = tempfile.mkdtemp(prefix="kt-decisions-")
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "kta_config.json")
        for what, settings, was, will, lines in cases:
            with self.subTest(what):
                if os.path.exists(path):
                    os.remove(path)
                if was is not None:
                    with open(path, "wb") as f:
                        f.write(was if isinstance(was, bytes) else json.dumps(was).encode())
                diff = guard.diff_of({"settings": settings}, guard.read_settings(path),
                                     json.dumps(will), path)
                shown = [line for line in difflib.unified_diff(
                    diff["before"].splitlines(), diff["after"].splitlines(), lineterm="")
                    if line[:1] in "+-" and line[:3] not in ("---", "+++")]
                self.assertEqual(shown, lines)
                self.assertNotIn("-pw", diff["before"] + diff["after"])
        # Settings as they should be: no diff at all.
        self.assertIsNone(guard.diff_of({"settings": {"changed": False}}, before,
                                        json.dumps(before), path))

    def test_the_settings_as_they_were_are_read_from_a_file_alone(self):
        folder = tempfile.mkdtemp(prefix="kt-decisions-")
        self.addCleanup(shutil.rmtree, folder)
        target = os.path.join(folder, "elsewhere")
        with open(target, "w") as f:
            f.write('{"kta_pwd": "root-only"}')
        cases = [
            ("a settings file", lambda p: shutil.copy(target, p), {"kta_pwd": "root-only"}),
            ("none", lambda p: None, {}),
            ("a link, never followed", lambda p: os.symlink(target, p), None),
            ("a FIFO, never read", os.mkfifo, None),
            ("a folder", os.mkdir, None),
            ("a file that is no JSON", lambda p: shutil.copy(__file__, p), None),
        ]
        for what, make, found in cases:
            with self.subTest(what):
                path = os.path.join(folder, what.replace(" ", "-"))
                make(path)
                self.assertEqual(guard.read_settings(path), found)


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
        verdict = filters.kt_dahua_set_verdict({"exit_status": -9, "report": None, "stderr": ""},
                                               "pbx-1", VIRTUAL, REAL)
        self.assertEqual(verdict, {"done": False, "line": "pbx-1: FAILED,"
                                   " kt-dahua-set-guard run gave no report (-9)"})
        verdict = filters.kt_dahua_set_verdict(
            {"exit_status": 0, "report": None, "stderr": "", "report_error": "too large"},
            "pbx-1", VIRTUAL, REAL)
        self.assertEqual(verdict["line"], "pbx-1: FAILED, kt-dahua-set-guard run gave no report"
                         " that could be taken: too large")

    def test_a_batch_stops_on_its_failures_but_not_its_refused_stations(self):
        stops = filters.kt_dahua_set_batch_stops
        done, failed = {"done": True}, {"done": False}
        refused = {"done": False, "refused_station": True}
        cases = [
            ("one of five failed", {"a": failed, "b": done, "c": done, "d": done, "e": done},
             False),
            ("two of five", {"a": failed, "b": failed, "c": done, "d": done, "e": done}, True),
            ("two refused, one failed", {"a": refused, "b": refused, "c": failed, "d": done,
                                         "e": done}, False),
            ("one failed, one unreachable", {"a": failed, "c": done, "d": done, "e": done},
             True),
        ]
        for what, verdicts, stop in cases:
            with self.subTest(what):
                self.assertEqual(stops(["a", "b", "c", "d", "e"], verdicts), stop)

    def test_the_line_names_what_became_of_the_metrics_timer(self):
        unchanged = {"done": True, "line": "pbx-1: unchanged | %s [12] | %s []" % (VIRTUAL, REAL)}
        cases = [
            ("turned on", unchanged, (True, True, False),
             "pbx-1: unchanged; metrics turned on | %s [12] | %s []" % (VIRTUAL, REAL)),
            ("turned off", {"done": True, "line": "pbx-1: ok"}, (False, True, False),
             "pbx-1: ok; metrics turned off"),
            ("in check mode", unchanged, (True, True, True),
             "pbx-1: unchanged; would turn the metrics on | %s [12] | %s []" % (VIRTUAL, REAL)),
            ("a fresh host in check mode", {"done": True, "line": "pbx-1: would install X"},
             (True, False, True),
             "pbx-1: would install X; would turn the metrics on once the package is installed"),
            ("a package that did not install", {"done": False, "line": "pbx-1: FAILED, E"},
             (True, False, False),
             "pbx-1: FAILED, E; metrics not turned on: the package is not installed"),
            ("off where there is nothing to turn off", {"done": True, "line": "pbx-1: ok"},
             (False, False, False), "pbx-1: ok"),
        ]
        for what, report, (on, unit, check), line in cases:
            with self.subTest(what):
                noted = filters.kt_dahua_set_metrics_note(report, on, unit, check,
                                                          {"changed": True})
                self.assertEqual(noted, dict(report, line=line))
        self.assertEqual(filters.kt_dahua_set_metrics_note({}, True, True, False,
                                                           {"changed": True}), {})
        # A timer already as it was asked to be: nothing to say.
        self.assertEqual(filters.kt_dahua_set_metrics_note(unchanged, True, True, False,
                                                           {"changed": False}), unchanged)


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


class Module(unittest.TestCase):
    """The role's module: the guard run as a child, its report, and whether
    the host changed."""

    def test_whether_a_command_changed_the_host(self):
        killed_then_put_back = dict(guard_report("run-put-back"), changed=False,
                                    tool={"status": None, "failure": "timed out", "stderr": ""})
        cases = [
            ("a run that passed", "run", guard_report("run-done"), False, True),
            ("a run put back", "run", guard_report("run-put-back"), False, True),
            ("a tool killed after its restart, then put back", "run", killed_then_put_back,
             False, True),
            ("a forced run on the same files", "run", run_report(changed=False), False, True),
            ("a station that failed, nothing changed", "run",
             guard_report("run-failed-unchanged"), False, False),
            ("mended, then refused to run", "run", {"command": "run", "ran": False,
                                                    "mended": {"done": True}}, False, True),
            ("nothing left after waiting", "run", {"command": "run", "ran": False,
                                                   "nothing_left": True}, False, False),
            ("a guard killed", "run", None, False, True),
            ("a put-back that only checked", "put-back", guard_report("put-back-working"),
             False, False),
            ("a put-back that restarted", "put-back", {"put_back": {"done": True,
                                                                    "restarted": True}},
             False, True),
            ("a put-back that failed part-way", "put-back", {"put_back": {"done": False}},
             False, True),
            ("a put-back refused by the lock", "put-back", {"lock": "busy", "error": "E"},
             False, False),
            ("what was planted, replaced", "put-back", {"cleared": {"pjsip.conf": "a FIFO"},
                                                        "put_back": {"done": True,
                                                                     "restarted": False}},
             False, True),
            ("a look that wrote the settings", "look", look_report(
                settings={"changed": True, "written": True}), False, True),
            ("a look that withheld them", "look", look_report(
                settings={"changed": True, "written": False, "withheld": "W"}), False, False),
            ("a look on a busy host", "look", guard_report("look-busy"), False, False),
            ("a look that accepted a replaced station", "look", look_report(
                station_record="accepted"), False, True),
            ("a look that restored a re-imaged host's record", "look", look_report(
                station_record="restored"), False, True),
            ("new settings, in check mode", "look", look_report(settings={"changed": True}),
             True, True),
            ("settings that cannot be written, in check mode", "look", look_report(
                settings={"changed": True, "error": "E"}), True, False),
            ("nothing would change, in check mode", "look", guard_report("look-would-change"),
             True, False),
            ("a run, in check mode", "run", None, True, True),
            ("the run's end told of", "ack", {"command": "ack"}, False, False),
        ]
        for what, command, report, check, changed in cases:
            with self.subTest(what):
                self.assertEqual(guard.changed_of(command, report, check), changed)

    def test_a_look_in_check_mode_is_a_dry_run(self):
        self.assertEqual(guard.argv_of("/g", "look", ["--state", "/s"], "{}", True),
                         ["/g", "look", "--state", "/s", "--settings-from-stdin", "--dry-run"])
        self.assertEqual(guard.argv_of("/g", "look", ["--preview"], None, False),
                         ["/g", "look", "--preview"])

    def test_the_guard_runs_as_a_child_its_output_bounded(self):
        python = sys.executable
        echo = "import sys; sys.stdout.write(sys.stdin.read()); sys.stderr.write('e')"
        cases = [
            ("a report on stdout, the settings on stdin", [python, "-c", echo], b'{"a": 1}',
             (0, b'{"a": 1}', b"e")),
            ("killed", [python, "-c", "import os; os.kill(os.getpid(), 9)"], None,
             (-9, b"", b"")),
            ("more than a report", [python, "-c", "import sys; sys.stdout.write('x' * 70000);"
                                    " sys.stderr.write('e' * 70000)"], None, (0, None, None)),
            ("no such program", ["/nonexistent/kt-dahua-set-guard"], None, None),
        ]
        for what, argv, stdin, ran in cases:
            with self.subTest(what):
                rc, out, err = guard.run_bounded(argv, stdin, limits=(65536, 65536))
                if ran is None:
                    self.assertEqual((rc, out), (None, b""))
                    self.assertIn("No such file", err.decode())
                else:
                    self.assertEqual((rc, out, err), ran)
        self.assertEqual(guard.report_of(b'{"lock": "taken"}'), {"lock": "taken"})
        for printed in (b"", None, b"[1]", b'{"lock": ', "\u00e9".encode("latin-1")):
            self.assertIsNone(guard.report_of(printed), printed)


class Look(unittest.TestCase):
    def test_a_rollout_without_a_run_says_what_is_wrong(self):
        cases = [
            ("a fresh building", {"known_good": False, "look": dict(DOWN, active=True,
                                                                    answers=True)},
             True, "pbx-1: ok"),
            ("a working one", {"known_good": True, "look": WORKING}, True, "pbx-1: ok"),
            ("a broken one", {"known_good": True, "look": REJECTED}, False,
             "pbx-1: FAILED, the building does not work (the trunk to the cloud is Rejected)"),
            ("another rollout's run under way", {"known_good": True, "look": WORKING,
                                                 "lock": "held",
                                                 "unfinished": {"id": "r1", "stage": "running"}},
             False, "pbx-1: FAILED, another rollout's run is going on here (r1)"),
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
