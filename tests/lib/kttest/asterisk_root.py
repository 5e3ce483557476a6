"""A Debian root with Asterisk, made once by debootstrap and kept in a cache.

Debian 12 has no Asterisk; testing (or unstable) does. The root is made from
the mirror this machine's own apt sources name, outside the repo, and reused
by every later run. It is never written to after it is made: runs put an
overlay over it. The three stock files we replace are saved beside it, so a
run can start from them.

    python3 -m kttest.asterisk_root   makes the root if it is missing, prints its path
"""

import glob
import os
import shutil
import subprocess
import time

from kttest import cache
from kttest.facts import ASTERISK_FILES

CACHE = cache.FOLDER
ROOT = os.path.join(CACHE, "asterisk-root")
STOCK = os.path.join(CACHE, "asterisk-stock")  # pristine copies of the three files
SUITES = ("testing", "unstable")  # unstable when testing lacks the package
PACKAGES = "asterisk,asterisk-modules"
# Written last: a root without it is a half-made one and is made again.
READY = os.path.join(CACHE, "asterisk-root.ready")


def debian_mirror():
    """The main archive's URI from this machine's apt sources."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path, encoding="utf-8") as f:
            stanzas = f.read().split("\n\n")
        for stanza in stanzas:
            fields = {}
            for line in stanza.splitlines():
                if ":" in line and not line.startswith(("#", " ")):
                    key, value = line.split(":", 1)
                    fields[key.strip().lower()] = value.split()
            if "deb" not in fields.get("types", []) or fields.get("enabled") == ["no"]:
                continue
            # The main archive is the stanza of plain suites ("bookworm"),
            # not -security or -updates.
            if any("-" not in s for s in fields.get("suites", [])) and fields.get("uris"):
                return fields["uris"][0]
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list", encoding="utf-8") as f:
            for line in f:
                words = line.split()
                if len(words) >= 3 and words[0] == "deb":
                    uri_at = 2 if words[1].startswith("[") else 1
                    if "-" not in words[uri_at + 1]:
                        return words[uri_at]
    raise RuntimeError("no Debian mirror found in /etc/apt/sources.list.d/ or sources.list")


def ensure_root(progress=None):
    """Returns the root's path, making it first if needed. progress(text) is
    told once before the slow part, so a waiting person knows why."""
    cache.make_once(READY, ".lock", _make_root, progress)
    return ROOT


def _make_root(progress):
    if shutil.which("debootstrap") is None:
        raise RuntimeError("debootstrap is missing: run scripts/setup.sh")
    mirror = debian_mirror()
    started = time.monotonic()
    progress("Making the Asterisk root in %s (once; about 2 minutes, 500 MB) ..." % ROOT)
    partial = ROOT + ".partial"
    log_path = os.path.join(CACHE, "debootstrap.log")
    failures = []
    for suite in SUITES:
        shutil.rmtree(partial, ignore_errors=True)
        with open(log_path, "w") as log:
            proc = subprocess.run(
                ["debootstrap", "--variant=minbase", "--include=" + PACKAGES, suite, partial,
                 mirror],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, timeout=1800)
        if proc.returncode == 0 and os.path.exists(os.path.join(partial, "usr/sbin/asterisk")):
            break
        with open(log_path, errors="replace") as log:
            failures.append("%s: %s" % (suite, log.read()[-2000:]))
    else:
        shutil.rmtree(partial, ignore_errors=True)
        raise RuntimeError("debootstrap failed:\n" + "\n".join(failures))
    # The package's cache of downloaded .debs is a third of the size and
    # never used again.
    for deb in glob.glob(os.path.join(partial, "var/cache/apt/archives/*.deb")):
        os.remove(deb)
    shutil.rmtree(STOCK, ignore_errors=True)
    os.makedirs(STOCK)
    for name in ASTERISK_FILES:
        shutil.copy2(os.path.join(partial, "etc/asterisk", name), os.path.join(STOCK, name))
    shutil.rmtree(ROOT, ignore_errors=True)
    os.rename(partial, ROOT)
    with open(READY, "w") as f:
        f.write("%s from %s\n" % (suite, mirror))
    progress("Asterisk root ready (%s, %.0f s)." % (suite, time.monotonic() - started))


def asterisk_version():
    out = subprocess.run(["chroot", ensure_root(), "/usr/sbin/asterisk", "-V"],
                         capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


if __name__ == "__main__":
    print(ensure_root())
