"""The role's module as Ansible runs it, with Debian's Python and Ansible
(which the unit tests, and so a package's build, do without): on a guard
that reports a failure and so exits non-zero, and on one that prints the
passwords it was given; and each module's documentation against the options
its code takes."""

import importlib.util
import json
import os
import runpy
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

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


class _Taken(Exception):
    """Raised in place of AnsibleModule's work once its arguments are seen."""


def argument_spec_of(path):
    """The argument_spec a module hands AnsibleModule, taken as Ansible's
    validate-modules takes it: the module run as a program, with
    AnsibleModule stopped at its start; None for one that makes none."""
    from ansible.module_utils import basic

    seen = {}

    def taken(_self, *args, **kwargs):
        seen.update(zip(("argument_spec",), args), **kwargs)
        raise _Taken()

    with mock.patch.object(basic.AnsibleModule, "__init__", taken), \
            mock.patch.object(basic, "_load_params", lambda: {}):
        try:
            runpy.run_path(path, run_name="__main__")
        except _Taken:
            pass
    return seen.get("argument_spec") if seen else None


def action_arguments_of(name):
    """The argument names the role's action plugin of that name takes."""
    spec = importlib.util.spec_from_file_location(
        "kt_action_" + name, os.path.join(ROLE, "action_plugins", name + ".py"))
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    return loaded.ActionModule._VALID_ARGS


class DocumentedOptions(unittest.TestCase):
    """Each module of the role's library/ states its options twice, in its
    DOCUMENTATION and in the argument_spec its code hands AnsibleModule: the
    two must agree as Ansible's validate-modules sanity test holds them to,
    or ansible-doc tells an operator of options the module does not take, or
    of types, defaults and choices it does not have. A module that is
    documentation alone, for an action plugin of its name, is held to that
    plugin's arguments."""

    LIBRARY = os.path.join(ROLE, "library")

    def documentation(self, path):
        from ansible.errors import AnsibleError
        from ansible.parsing.plugin_docs import read_docstring

        # As ansible-doc reads it: DOCUMENTATION and RETURN as YAML, where one
        # that is not leaves the module with no documentation at all.
        try:
            return read_docstring(path, verbose=False, ignore_errors=False)
        except AnsibleError as e:
            self.fail("ansible-doc cannot read it: %s" % e)

    def differences(self, documented, spec):
        """What the documented options and the argument_spec disagree on."""
        from ansible.module_utils.common.parameters import DEFAULT_TYPE_VALIDATORS

        found = ["%s: in the argument_spec, not documented" % name
                 for name in sorted(set(spec) - set(documented))]
        found += ["%s: documented, not in the argument_spec" % name
                  for name in sorted(set(documented) - set(spec))]
        for name in sorted(set(spec) & set(documented)):
            doc, arg = documented[name], spec[name]
            kind = arg.get("type", "str")
            # validate-modules wants the type stated, even where it is str.
            if doc.get("type") != kind:
                found.append("%s: type %r, documented as %r" % (name, kind, doc.get("type")))
                continue
            as_type = DEFAULT_TYPE_VALIDATORS[kind]

            def typed(value):
                return None if value is None else as_type(value)

            if typed(arg.get("default")) != typed(doc.get("default")):
                found.append("%s: default %r, documented as %r"
                             % (name, arg.get("default"), doc.get("default")))
            arg_choices = [typed(c) for c in arg.get("choices") or []]
            doc_choices = [typed(c) for c in doc.get("choices") or []]
            if sorted(map(repr, arg_choices)) != sorted(map(repr, doc_choices)):
                found.append("%s: choices %r, documented as %r" % (name, arg_choices, doc_choices))
            for key, absent in (("required", False), ("elements", None)):
                if arg.get(key, absent) != doc.get(key, absent):
                    found.append("%s: %s %r, documented as %r"
                                 % (name, key, arg.get(key, absent), doc.get(key, absent)))
            if "no_log" in doc and bool(doc["no_log"]) != bool(arg.get("no_log")):
                found.append("%s: no_log %r, documented as %r"
                             % (name, arg.get("no_log"), doc["no_log"]))
        return found

    def test_every_option_is_documented_as_the_code_takes_it(self):
        modules = sorted(n for n in os.listdir(self.LIBRARY) if n.endswith(".py"))
        self.assertIn("kt_dahua_set_guard.py", modules)
        for module in modules:
            with self.subTest(module):
                path = os.path.join(self.LIBRARY, module)
                doc = self.documentation(path)["doc"]
                documented = doc.get("options") or {}
                spec = argument_spec_of(path)
                name = module[:-len(".py")]
                self.assertEqual(doc["module"], name)
                if spec is None:
                    # Documentation alone: the action plugin does the work.
                    self.assertEqual(sorted(documented), sorted(action_arguments_of(name)))
                else:
                    self.assertEqual(self.differences(documented, spec), [])

    def test_the_check_sees_each_kind_of_disagreement(self):
        documented = {
            "command": {"type": "str", "required": True, "choices": ["look", "run"]},
            "options": {"type": "list", "elements": "str", "default": []},
            "guard": {"type": "path", "default": "/usr/sbin/g"},
            "settings": {"type": "str"},
        }
        spec = {
            "command": {"type": "str", "required": True, "choices": ["run", "look"]},
            "options": {"type": "list", "elements": "str", "default": []},
            "guard": {"type": "path", "default": "/usr/sbin/g"},
            "settings": {"type": "str", "no_log": True},
        }
        self.assertEqual(self.differences(documented, spec), [])
        cases = [
            ("an option not documented", {}, {"extra": {"type": "str"}},
             "extra: in the argument_spec, not documented"),
            ("an option documented, not taken", {"extra": {"type": "str"}}, {},
             "extra: documented, not in the argument_spec"),
            ("another type", {"settings": {"type": "raw"}}, {},
             "settings: type 'str', documented as 'raw'"),
            ("str taken without saying so, no type documented", {"settings": {}},
             {"settings": {}}, "settings: type 'str', documented as None"),
            ("another default", {"guard": {"type": "path", "default": "/usr/bin/g"}}, {},
             "guard: default '/usr/sbin/g', documented as '/usr/bin/g'"),
            ("a default taken, none documented", {"guard": {"type": "path"}}, {},
             "guard: default '/usr/sbin/g', documented as None"),
            ("other choices", {"command": {"type": "str", "required": True,
                                           "choices": ["look", "run", "ack"]}}, {},
             "command: choices ['run', 'look'], documented as ['look', 'run', 'ack']"),
            ("not documented as required",
             {"command": {"type": "str", "choices": ["look", "run"]}}, {},
             "command: required True, documented as False"),
            ("other elements", {"options": {"type": "list", "elements": "path",
                                            "default": []}}, {},
             "options: elements 'str', documented as 'path'"),
            ("no_log documented, not set", {"settings": {"type": "str", "no_log": True}},
             {"settings": {"type": "str"}}, "settings: no_log None, documented as True"),
        ]
        for what, doc_change, spec_change, difference in cases:
            with self.subTest(what):
                self.assertEqual(self.differences(dict(documented, **doc_change),
                                                  dict(spec, **spec_change)), [difference])


if __name__ == "__main__":
    unittest.main()
