"""What the build tells the tests (CTest passes it on in the environment),
with the defaults of a plain build in build/."""

import os
import re

from kttest import SOURCE

BINARY = os.environ.get("KT_BINARY", os.path.join(SOURCE, "build", "kt-dahua-set"))
CLOUD_SIP_HOST = os.environ.get("KT_CLOUD_SIP_HOST", "sip.example.net")
# Under AddressSanitizer peak memory is the shadow memory's, not the tool's.
SANITIZED = os.environ.get("KT_SANITIZED") == "1"


def _version():
    """The version the build gave the binary."""
    if "KT_VERSION" in os.environ:
        return os.environ["KT_VERSION"]
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


VERSION = _version()
BANNER = "Start Dahua config script Version:%s\n" % VERSION
