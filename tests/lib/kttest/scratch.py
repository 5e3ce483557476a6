"""What the tests leave on the machine: a snapshot of a folder's tree, to
compare before and after a run, and the sweep of what killed runs left."""

import os
import re
import shutil
import stat
import subprocess
import tempfile


def snapshot(top):
    """Every entry under `top`: its kind, bytes or link target, owner and mode."""
    entries = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            else:
                content = None
            entries[os.path.relpath(path, top)] = (stat.S_IFMT(st.st_mode), content, st.st_uid,
                                                   st.st_gid, stat.S_IMODE(st.st_mode))
    return entries


def clear_stale(tmp_prefix, ns_prefix=None):
    """What runs that were killed could not clean up, found by the process id
    in its name: folders <tmp_prefix><pid>-* in the temporary folder and, with
    ns_prefix, network namespaces <ns_prefix><pid>-*. Their processes and
    mounts went with them."""
    def dead(pid):
        return not os.path.exists("/proc/" + pid)
    if ns_prefix and os.path.isdir("/run/netns"):
        for name in os.listdir("/run/netns"):
            m = re.fullmatch(re.escape(ns_prefix) + r"(\d+)-\w+", name)
            if m and dead(m.group(1)):
                subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=30)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = re.fullmatch(re.escape(tmp_prefix) + r"(\d+)-\w+", name)
        if m and dead(m.group(1)):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
