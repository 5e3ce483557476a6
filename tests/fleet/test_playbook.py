"""The playbook and the role as Debian's Ansible tools see them: ansible-lint
(offline) and ansible-playbook's syntax check with the example inventory."""

import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY = os.path.normpath(os.path.join(HERE, "..", "..", "deploy", "ansible"))
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Playbook(unittest.TestCase):
    def setUp(self):
        # The tools keep caches in the home folder: a throw-away one.
        self.home = tempfile.mkdtemp(prefix="kt-playbook-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.env = {"PATH": SYSTEM_PATH, "HOME": self.home, "LANG": "C.UTF-8",
                    "LC_ALL": "C.UTF-8", "NO_COLOR": "1", "ANSIBLE_NOCOLOR": "1",
                    "PYTHONDONTWRITEBYTECODE": "1"}

    def run_in_deploy(self, *argv):
        return subprocess.run(argv, cwd=DEPLOY, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)

    def test_ansible_lint_finds_nothing_with_the_production_profile(self):
        done = self.run_in_deploy("ansible-lint", "--offline", "--nocolor", "--profile",
                                  "production")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Passed with production profile: 0 failure(s), 0 warning(s)", done.stderr)

    def test_syntax_check_passes_with_the_example_inventory(self):
        done = self.run_in_deploy("ansible-playbook", "-i", "inventory/example", "site.yml",
                                  "--syntax-check")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stderr, "")

    def test_list_tags_shows_the_roles_parts(self):
        # The parts' tasks are included dynamically: they must still be listed.
        done = self.run_in_deploy("ansible-playbook", "-i", "inventory/example", "site.yml",
                                  "--list-tags")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("TASK TAGS: [always, install, metrics, run, settings]", done.stdout)


if __name__ == "__main__":
    unittest.main()
