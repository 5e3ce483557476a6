"""The packages of the package and fleet suites, built once for both
(kttest.package); CTest runs this first for every suite that requires it.
What the builds made is the package suite's to check. Runs as root."""

import os
import unittest

from kttest import package


class Build(unittest.TestCase):
    def test_the_default_build_and_another_hosts_as_nobody(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: it builds as nobody")
        package.build()
        for b in (package.DEFAULT_BUILD, package.HOST_BUILD):
            package.deb(b)


if __name__ == "__main__":
    unittest.main()
