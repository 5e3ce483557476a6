"""The manual pages that go out with a release are free of formatter
warnings. (Their version, like the changelog's, is lint.facts'.)"""

import os
import subprocess
import unittest

from kttest import SOURCE

MANPAGES = [os.path.join(SOURCE, "doc", name) for name in ("kt-dahua-set.8",
                                                          "kt-dahua-set-guard.8",
                                                          "kt-dahua-set-preview.8")]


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
