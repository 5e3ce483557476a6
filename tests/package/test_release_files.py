"""The manual pages that go out with a release are free of formatter
warnings, and their rendered text of quotes that roff ate or doubled.
(Their version, like the changelog's, is lint.facts'.)"""

import os
import re
import subprocess
import unittest

from kttest import SOURCE

MANPAGES = [os.path.join(SOURCE, "doc", name) for name in ("kt-dahua-set.8",
                                                          "kt-dahua-set-guard.8",
                                                          "kt-dahua-set-preview.8")]


def rendered(argv):
    done = subprocess.run(argv, capture_output=True, text=True, check=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8"), timeout=60)
    return re.sub(r".\x08", "", done.stdout)  # overstruck bold and underline


class ManualPage(unittest.TestCase):
    def test_the_rendered_text_keeps_its_quotes(self):
        # A quote inside a .B or .RB argument ends the argument or doubles
        # as "" ("\(dq"lock"\(dq" renders as ""lock""): JSON words are
        # written with \(dq. A \" in the text is a backslash and a quote.
        for argv in [a for page in MANPAGES for a in (
                ["man", "-E", "UTF-8", "-l", "-Tutf8", page], ["mandoc", "-Tutf8", page])]:
            for paragraph in re.split(r"\n[ \t]*\n", rendered(argv)):
                text = " ".join(paragraph.split())
                quotes = re.sub(r'\\[\\"]', "", text).count('"')
                with self.subTest(argv[0], page=os.path.basename(argv[-1]), text=text[:70]):
                    self.assertNotIn('""', text)
                    self.assertEqual(quotes % 2, 0, "a quote without its pair")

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
