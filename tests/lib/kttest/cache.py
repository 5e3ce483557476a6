"""The folder where what the tests need and take minutes to make (the
Asterisk root, the bookworm base) is made once and kept, outside the repo,
for every later run and clean checkout."""

import fcntl
import os
import sys

FOLDER = os.environ.get("KT_ASTERISK_CACHE", "/var/cache/kt-dahua-set")


def make_once(done, lock_name, make, progress=None):
    """Calls make(progress) unless the path `done` exists. Tests run side by
    side: one makes it, the others wait for it on the lock file lock_name."""
    if os.path.exists(done):
        return
    os.makedirs(FOLDER, exist_ok=True)
    with open(os.path.join(FOLDER, lock_name), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(done):
            make(progress or (lambda text: print(text, file=sys.stderr, flush=True)))
