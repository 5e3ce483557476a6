"""What the product says that the tests must say alike, in the one place
the Python side keeps it: the three Asterisk files, the console's banner
and headings, the version (and the package's, which adds a release
number). The lint test lint.facts holds this module,
like every other home of these facts, to the C++ and CMake sources
(src/asterisk/files.h, src/base/console_texts.h, project() in
CMakeLists.txt)."""

import os
import re

from kttest import SOURCE

# In the order a run installs them.
ASTERISK_FILES = ("pjsip_wizard.conf", "pjsip.conf", "extensions.conf")

BANNER_TEXT = "Start Dahua config script Version:"
VIRTUAL_HEADING = "Дилплан виртуальный:"
REAL_HEADING = "Дилплан реальный:"


def _version():
    """The version the build gave the binary: CTest passes it on."""
    if "KT_VERSION" in os.environ:
        return os.environ["KT_VERSION"]
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


VERSION = _version()
BANNER = "%s%s\n" % (BANNER_TEXT, VERSION)


def changelog_versions():
    """Every release's package version in debian/changelog, the newest first:
    VERSION, then VERSION.N for release N."""
    with open(os.path.join(SOURCE, "debian", "changelog"), encoding="utf-8") as f:
        return re.findall(r"(?m)^kt-dahua-set \(([^)]+)\)", f.read())


# The package's version, newest release; a build for another cloud host
# adds "+HOST".
PACKAGE_VERSION = changelog_versions()[0]


def lists(virtual, real):
    """The two apartment lists as a run prints them, each list's text as
    it stands between the brackets ("12, 15")."""
    return "%s\n[%s]\n%s\n[%s]\n" % (VIRTUAL_HEADING, virtual, REAL_HEADING, real)
