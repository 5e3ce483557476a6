"""What the build tells the tests (CTest passes it on in the environment),
with the defaults of a plain build in build/. The version is kttest.facts'."""

import os

from kttest import SOURCE

BINARY = os.environ.get("KT_BINARY", os.path.join(SOURCE, "build", "kt-dahua-set"))
# kt-dahua-set-preview, built beside the tool.
PREVIEW = os.environ.get("KT_PREVIEW", os.path.join(SOURCE, "build", "kt-dahua-set-preview"))
GUARD = os.environ.get("KT_GUARD", os.path.join(SOURCE, "build", "kt-dahua-set-guard"))
CLOUD_SIP_HOST = os.environ.get("KT_CLOUD_SIP_HOST", "sip.example.net")
# Under AddressSanitizer peak memory is the shadow memory's, not the tool's.
SANITIZED = os.environ.get("KT_SANITIZED") == "1"
