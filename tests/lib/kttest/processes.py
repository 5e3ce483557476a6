"""Waiting for the processes a test starts, each within a time limit, and
for conditions; ending processes by their id."""

import os
import select
import signal
import subprocess
import threading
import time


def first_line(proc, timeout, what):
    """The first line a process prints, waited for no longer than timeout."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        raise TimeoutError("%s printed nothing within %g s" % (what, timeout))
    return proc.stdout.readline().decode(errors="replace")


def wait_bounded(pid, limit):
    """wait4 for a child, killed if it outlives `limit` seconds. Gives its
    exit code and resource usage (its peak memory among them)."""
    timer = threading.Timer(limit, lambda: os.kill(pid, signal.SIGKILL))
    timer.start()
    try:
        _, status, usage = os.wait4(pid, 0)
    finally:
        timer.cancel()
    return os.waitstatus_to_exitcode(status), usage


def end(proc, grace=10):
    """Asks a Popen process to end, and kills it if it has not within grace seconds."""
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def poll(condition, timeout, what, interval=0.1):
    """condition() until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("no %s within %g s" % (what, timeout))
        time.sleep(interval)


def alive(pid, proc="/proc"):
    """True for a running process; a zombie has already ended. `proc` is
    the /proc where the id means something (another PID namespace's)."""
    try:
        with open("%s/%d/stat" % (proc, pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def end_pid(pid, grace=5):
    """SIGTERM to a process that is not our child, SIGKILL if it outlives grace."""
    try:
        os.kill(pid, signal.SIGTERM)
        poll(lambda: not alive(pid), grace, "end of %d" % pid)
    except ProcessLookupError:
        pass
    except TimeoutError:
        os.kill(pid, signal.SIGKILL)
        poll(lambda: not alive(pid), grace, "end of %d after SIGKILL" % pid)
