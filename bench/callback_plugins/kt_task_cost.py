"""An Ansible callback for bench/fleet_cost.py: at the start of each batch
(a play start, with serial) and of each task, and at the end, one JSON line
with the monotonic time and the controller's CPU so far, so that the
benchmark can share a rollout's cost out among batches and tasks. The CPU is
read from the counter the benchmark hands down open (its cgroup's: the
controller's network namespace has a /sys of its own, without the cgroups),
or is this process's and its reaped children's rusage where there is none."""

import json
import os
import resource
import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: kt_task_cost
    type: aggregate
    short_description: time and controller CPU at each batch and task
    description:
      - Writes a JSON line per batch, task and the run's end to the file in
        KT_TASK_COST_LOG, with the CPU from the cgroup counter open on the
        descriptor in KT_TASK_COST_FD (cpuacct.usage, or cgroup v2's cpu.stat).
"""


def _cpu_from(fd):
    text = os.pread(fd, 4096, 0).decode()
    if "usage_usec" not in text:  # cpuacct.usage: nanoseconds
        return int(text) / 1e9
    return int(dict(line.split() for line in text.splitlines())["usage_usec"]) / 1e6


def _own():
    """This process's CPU and its reaped children's (the workers and the ssh
    clients they reaped), the page faults of each, and the peak resident
    size: where the controller's CPU goes between them."""
    me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"main": me.ru_utime + me.ru_stime, "main_sys": me.ru_stime, "main_faults": me.ru_minflt,
            "reaped": kids.ru_utime + kids.ru_stime, "reaped_sys": kids.ru_stime,
            "reaped_faults": kids.ru_minflt, "main_rss_kib": me.ru_maxrss}


def _cpu_rusage():
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "kt_task_cost"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._log = None
        path = os.environ.get("KT_TASK_COST_LOG")
        if path:
            # Line-buffered: what was written survives a rollout that is killed.
            self._log = open(path, "a", buffering=1)
        fd = os.environ.get("KT_TASK_COST_FD")
        self._counter = int(fd) if fd else None
        self._results = 0  # a worker's each: one per host and task

    def _note(self, event, name=""):
        if self._log is None:
            return
        cpu = _cpu_from(self._counter) if self._counter is not None else _cpu_rusage()
        self._log.write(json.dumps(dict(_own(), event=event, name=name, t=time.monotonic(),
                                        cpu=cpu, results=self._results)) + "\n")

    def v2_runner_on_ok(self, result):
        self._results += 1

    v2_runner_on_failed = v2_runner_on_skipped = v2_runner_on_unreachable = v2_runner_on_ok

    def v2_playbook_on_play_start(self, play):
        self._note("batch", play.get_name())

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._note("task", task.get_name())

    def v2_playbook_on_handler_task_start(self, task):
        self._note("task", task.get_name())

    def v2_playbook_on_stats(self, stats):
        self._note("end")
