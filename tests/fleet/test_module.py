"""The role's module as Ansible runs it, with Debian's Python and Ansible
(which the unit tests, and so a package's build, do without): on a guard
that reports a failure and so exits non-zero, and on one that prints the
passwords it was given."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from test_decisions import ROLE, guard_report


class ModuleUnderAnsible(unittest.TestCase):
    """The module as Ansible runs it, with Debian's Python and Ansible, on a
    guard that reports a failure (and so exits non-zero)."""

    PYTHON = "/usr/bin/python3"
    PASSWORD = "door-pw'{{ x }}"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kt-module-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.guard = os.path.join(self.folder, "guard")
        with open(self.guard, "w") as f:
            f.write('#!/bin/sh\ncat >"$0.stdin"\necho "$@" >"$0.args"\ncat "$0.report"\nexit 1\n')
        os.chmod(self.guard, 0o755)
        self.settings = os.path.join(self.folder, "kta_config.json")
        with open(self.settings, "w") as f:
            json.dump({"kta_uid": "u", "ip_intercom": "10.0.0.5", "password_intercom": "old"}, f)

    def module(self, report, check_mode=False, **args):
        with open(self.guard + ".report", "w") as f:
            json.dump(report, f)
        params = os.path.join(self.folder, "params.json")
        with open(params, "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": dict(
                args, guard=self.guard, settings_path=self.settings,
                _ansible_check_mode=check_mode, _ansible_diff=True)}, f)
        done = subprocess.run([self.PYTHON, os.path.join(ROLE, "library", "kt_dahua_set_guard.py"),
                               params], capture_output=True, text=True, timeout=60)
        self.assertNotIn(self.PASSWORD, done.stdout + done.stderr)
        result = json.loads(done.stdout)
        # What Ansible takes for a failed task: the verdict is the role's to say.
        self.assertFalse(result.get("failed") or result.get("rc", 0) != 0, result)
        return result

    def test_a_look_a_check_and_a_run_in_check_mode(self):
        wanted = json.dumps({"kta_uid": "u", "ip_intercom": "10.0.0.5",
                             "password_intercom": self.PASSWORD})
        written = {"command": "look", "lock": "taken", "settings": {
            "changed": True, "before": {"kta_uid": "u", "ip_intercom": "10.0.0.5"},
            "after": {"kta_uid": "u", "ip_intercom": "10.0.0.5"}, "written": True}}
        result = self.module(written, command="look", options=["--state", "/s"],
                             settings=wanted)
        self.assertEqual((result["changed"], result["report"], result["exit_status"]),
                         (True, written, 1))
        self.assertIn("password_intercom: changed (a secret, kt_dahua_set_password_intercom;"
                      " not shown)", result["diff"]["after"])
        with open(self.guard + ".stdin") as f:
            self.assertEqual(f.read(), wanted)
        with open(self.guard + ".args") as f:
            self.assertEqual(f.read(), "look --state /s --settings-from-stdin\n")

        self.module(dict(written, settings={"changed": True}), check_mode=True,
                    command="look", settings=wanted)
        with open(self.guard + ".args") as f:
            self.assertEqual(f.read(), "look --settings-from-stdin --dry-run\n")

        os.remove(self.guard + ".args")
        result = self.module(guard_report("run-done"), check_mode=True, command="run")
        self.assertEqual((result["changed"], result["report"]), (True, None))
        self.assertFalse(os.path.exists(self.guard + ".args"))

    def test_no_password_it_was_given_comes_back_whatever_the_guard_prints(self):
        passwords = {"kta_pwd": "cl0ud-Secret", "password_intercom": self.PASSWORD,
                     "apartment_password": "480917-flat"}
        wanted = json.dumps(dict({"kta_uid": "u", "ip_intercom": "10.0.0.5"}, **passwords))
        said = "; ".join(passwords.values())
        # A guard of another release that quotes them, in its report and on stderr.
        with open(self.guard, "w") as f:
            f.write('#!/bin/sh\ncat >/dev/null\necho "%s" >&2\ncat "$0.report"\n' % said)
        report = {"command": "look", "lock": "taken", "error": "said: " + said,
                  "settings": {"changed": False}, "nested": [{"text": said}]}
        result = self.module(report, command="look", settings=wanted)
        text = json.dumps(result)
        for password in passwords.values():
            self.assertNotIn(password, text)
        self.assertEqual(result["report"]["settings"], {"changed": False})
        self.assertIn("said: ********", result["report"]["error"])

    def test_a_report_too_large_to_take_says_so(self):
        with open(self.guard, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\nhead -c %d /dev/zero | tr '\\0' x\n"
                    % ((4 << 20) + 1))
        result = self.module({}, command="status")
        self.assertEqual((result["report"], result["report_error"]),
                         (None, "the guard's report was larger than 4 MiB"))


if __name__ == "__main__":
    unittest.main()
