"""Building from a copy of the checkout as an unprivileged user, as the
package and fleet tests do: the copy, its owner, the user, and commands that
are ended whole when their time runs out."""

import os
import pwd
import shutil
import signal
import subprocess

from kttest import SOURCE

STEP_TIMEOUT = 600  # seconds for one step of a build or test


def run_bounded(argv, timeout, **kwargs):
    """subprocess.run in a process group of its own, all of which is ended
    if the time runs out (a build leaves compilers behind otherwise)."""
    proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return subprocess.CompletedProcess(argv, proc.returncode, out, err)


def run_logged(argv, log_path, timeout=STEP_TIMEOUT, what=None, **kwargs):
    """argv with its output in log_path; a failure shows the log's end."""
    with open(log_path, "wb") as log:
        done = run_bounded(argv, timeout, stdin=subprocess.DEVNULL, stdout=log,
                           stderr=subprocess.STDOUT, **kwargs)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (what or argv[0], done.returncode,
                                                      "".join(text.splitlines(True)[-60:])))
    return text


def as_nobody(argv):
    """argv run as nobody, with no way back to root."""
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", "--reuid", str(nobody.pw_uid), "--regid", str(nobody.pw_gid),
            "--clear-groups", "--no-new-privs", "--", *argv]


def copy_checkout(dest):
    """The files git knows of plus the uncommitted ones, as they are now."""
    listing = subprocess.run(
        ["git", "-C", SOURCE, "ls-files", "-z", "-co", "--exclude-standard"],
        check=True, capture_output=True).stdout
    for rel in filter(None, listing.decode().split("\0")):
        src = os.path.join(SOURCE, rel)
        if not os.path.lexists(src):  # deleted in the work tree, not yet committed
            continue
        dst = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst, follow_symlinks=False)


def chown_tree(top, uid, gid):
    os.chown(top, uid, gid)
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)
