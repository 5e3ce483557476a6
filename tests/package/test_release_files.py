"""The files that go out with a release agree with the build: the Debian
changelog and the manual pages carry CMake's project version, and the manual
pages are free of formatter warnings."""

import os
import re
import subprocess
import unittest

from kttest import SOURCE
from kttest.build import VERSION

CHANGELOG = os.path.join(SOURCE, "debian", "changelog")
MANPAGES = [os.path.join(SOURCE, "doc", name) for name in ("kt-dahua-set.8",
                                                          "kt-dahua-set-guard.8")]


def changelog_field(name):
    return subprocess.run(["dpkg-parsechangelog", "-l", CHANGELOG, "-S", name], check=True,
                          capture_output=True, text=True).stdout.strip()


class Versions(unittest.TestCase):
    def test_changelog_names_the_project_version(self):
        self.assertEqual(changelog_field("Source"), "kt-dahua-set")
        # A native package: the Debian version is the project's own.
        self.assertEqual(changelog_field("Version"), VERSION)
        with open(os.path.join(SOURCE, "debian", "source", "format"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "3.0 (native)\n")

    def test_manual_pages_name_the_project_version(self):
        for path in MANPAGES:
            with self.subTest(os.path.basename(path)), open(path, encoding="utf-8") as f:
                page = f.read()
                th = re.search(r'^\.TH KT-DAHUA-SET\S* 8 \S+ "kt-dahua-set ([^"]+)"', page, re.M)
                self.assertIsNotNone(th, "no .TH line")
                self.assertEqual(th.group(1), VERSION)
                self.assertLessEqual(set(re.findall(r"Version:([0-9.]+)", page)), {VERSION})


class ManualPage(unittest.TestCase):
    def test_formatters_have_nothing_to_say(self):
        for argv in [a for page in MANPAGES for a in (
                ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                ["mandoc", "-Tlint", "-W", "style", page])]:
            with self.subTest(argv[0], page=argv[-1]):
                done = subprocess.run(argv, capture_output=True, text=True,
                                      env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=60)
                messages = done.stderr + (done.stdout if argv[0] == "mandoc" else "")
                self.assertEqual((done.returncode, messages), (0, ""))


if __name__ == "__main__":
    unittest.main()
