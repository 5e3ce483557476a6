"""Waiting for the processes a test starts, each within a time limit."""

import os
import select
import signal
import subprocess
import threading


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
