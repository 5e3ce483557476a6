"""What a rollout costs the Ansible controller, per PBX host, and how long a
batch takes, on fleets of namespaced PBX hosts (kttest.fleet: real SSH,
real Asterisk, a door station each), of each size asked for: a first run
that installs and runs everywhere, then, interleaved, nightly syncs in which
nothing changed and syncs in which a single building's door station gained
a flat; each once on a quiet controller and once beside a fixed background
load (busy-loop processes on the controller's CPUs), one after the other.
The controller's CPU is everything ansible-playbook and its ssh connections
use: a cgroup of their own where the machine has cgroups, the rusage of the
waited-for process otherwise; a callback (bench/callback_plugins) notes the
time and that CPU at each batch and task, and what ansible-playbook's own
process and its reaped workers used, to share the cost out. The role's
summary, which grows with the inventory, is timed over 300 and 1,000 hosts
apart (bench/summary_cost.yml). It projects the figures to 300 and 1,000
buildings and prints each target's verdict, `met` or `MISSED`. It can also
try one Ansible setting at a time against the project's ansible.cfg
(--try), and profile an unchanged sync (--profile). A benchmark: it
measures and prints, it asserts nothing (doc/BENCHMARK.md).

    PYTHONPATH=tests/lib python3 bench/fleet_cost.py [--hosts 20,50,100] [--load 8]   (as root)
"""

import argparse
import collections
import concurrent.futures
import configparser
import glob
import json
import math
import os
import platform
import pstats
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from kttest import SOURCE, asterisk_root, fleet, package
from kttest.asterisk import ACCOUNT
from kttest.facts import ASTERISK_FILES
from kttest.fixtures import record
from kttest.host import DIE_WITH_US, give
from kttest.machine import cpu_model

CALLBACKS = os.path.join(SOURCE, "bench", "callback_plugins")
PROFILER = os.path.join(SOURCE, "bench", "profile")  # a sitecustomize that runs cProfile
SUMMARY_PLAYBOOK = os.path.join(SOURCE, "bench", "summary_cost.yml")
FILTERS = os.path.join(fleet.DEPLOY, "roles", "kt_dahua_set", "filter_plugins")
SUMMARY_TASK = "Report every building so far"
TOOL_RESTART = "/usr/bin/systemctl restart asterisk"  # the tool's restart, through sudo
PROJECTIONS = (300, 1000)
SETUP_BATCH = 25  # the batch (and forks) of a first run that only makes the hosts ready
TARGET_FLEET = 300  # the fleet whose nightly sync must fit in TARGET_WALL
# The targets: an unchanged sync's controller CPU per host, quiet and under
# the stated load; what one changed building adds; how much the per-host
# cost may grow from the smallest fleet measured to the largest; the wall
# of a nightly sync of TARGET_FLEET buildings with the role's defaults.
TARGET_QUIET, TARGET_LOADED, TARGET_CHANGED, TARGET_GROWTH, TARGET_WALL = 0.3, 0.6, 1.5, 0.15, 600
# A busy loop that ends by itself.
BUSY = "import sys, time\nend = time.monotonic() + float(sys.argv[1])\nwhile time.monotonic() < end:\n    pass\n"


def cgroup_base():
    """A folder below this process's own cgroup in which a group counts
    CPU time, and its counter's name; None without one. Below our own, so
    that whatever limits the machine puts on us hold for the rollout too."""
    with open("/proc/self/cgroup") as f:
        entries = [line.rstrip("\n").split(":", 2) for line in f]
    for hierarchy, controllers, path in entries:
        if hierarchy != "0" and "cpuacct" in controllers.split(","):
            for mount in ("cpuacct", "cpu,cpuacct", "cpuacct,cpu"):
                root = os.path.join("/sys/fs/cgroup", mount)
                if os.path.exists(os.path.join(root, "cpuacct.usage")):
                    return os.path.join(root, path.lstrip("/")), "cpuacct.usage"
    for hierarchy, controllers, path in entries:
        if hierarchy == "0" and not controllers:
            for root in ("/sys/fs/cgroup/unified", "/sys/fs/cgroup"):
                if os.path.exists(os.path.join(root, "cgroup.controllers")):
                    return os.path.join(root, path.lstrip("/")), "cpu.stat"
    return None


def read_cpu(counter):
    with open(counter) as f:
        text = f.read()
    if counter.endswith("cpuacct.usage"):
        return int(text) / 1e9
    return int(dict(line.split() for line in text.splitlines())["usage_usec"]) / 1e6


JOIN = 'echo $$ > "$0/cgroup.procs" && exec "$@"'


class Meter:
    """Counts the CPU a command and everything it starts use."""

    def __init__(self, use_cgroup=True):
        self.base = cgroup_base() if use_cgroup else None
        if self.base and not self._usable():
            self.base = None
        self.count = 0

    def _usable(self):
        group = self._group("probe")
        try:
            os.mkdir(group)
            done = subprocess.run(["/bin/sh", "-c", JOIN, group, "true"],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
            return done.returncode == 0
        except OSError:
            return False
        finally:
            self._remove(group)

    def _group(self, what):
        return os.path.join(self.base[0], "kt-fleet-cost-%d-%s" % (os.getpid(), what))

    @staticmethod
    def _remove(group):
        # A group goes once its last process has: the rollout's PID namespace
        # ends all of them, its ssh masters too, but not always at once.
        for _ in range(50):
            try:
                os.rmdir(group)
                return True
            except FileNotFoundError:
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def describe(self):
        if self.base:
            return ("in a cgroup of the rollout's own (%s): ansible-playbook, its workers"
                    " and every ssh process, the masters included" % self.base[1])
        return ("from getrusage(RUSAGE_CHILDREN) around the waited ansible-playbook: ssh"
                " masters that outlive it are not counted")

    def run(self, argv, env, cwd, timeout):
        """(status or None if it timed out, output, wall s, CPU s, start, CPU s by
        rusage whatever the meter: what the fallback would have counted)."""
        self.count += 1
        group = None
        env = dict(env)
        counter = None
        if self.base:
            group = self._group(str(self.count))
            os.mkdir(group)
            argv = ["/bin/sh", "-c", JOIN, group] + argv
            # Open, for the callback: the controller's /sys has no cgroups.
            counter = os.open(os.path.join(group, self.base[1]), os.O_RDONLY)
            env["KT_TASK_COST_FD"] = str(counter)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.monotonic()
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, env=env, cwd=cwd,
                                    pass_fds=[counter] if counter is not None else [])
        finally:
            if counter is not None:
                os.close(counter)
        try:
            out, _ = proc.communicate(timeout=timeout)
            rc = proc.returncode
        except subprocess.TimeoutExpired:
            # The PID namespace's first process dies with it (--kill-child).
            proc.kill()
            out, _ = proc.communicate()
            rc = None
        wall = time.monotonic() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        by_rusage = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        cpu = by_rusage
        if group:
            cpu = read_cpu(os.path.join(group, self.base[1]))
            if not self._remove(group):
                print("fleet_cost.py: %s still has processes; left" % group, file=sys.stderr)
        return rc, out, wall, cpu, started, by_rusage


def building(n):
    return {"records": [record("8001", "VTO")] + [record(str(100 * n + i)) for i in range(1, 4)]
            + [record("%d#99" % (100 * n + 9))], "password": "station-%d" % n}


def verdicts(output, hosts):
    """How the last summary of a rollout put each building: done, ok, FAILED..."""
    seen = {}
    for line in output.splitlines():
        text = line.strip().rstrip(",")
        for name in hosts:
            if text.startswith('"%s: ' % name):
                seen[name] = json.loads(text)[len(name) + 2:].split(None, 1)[0].rstrip(",;")
    counts = {}
    for word in seen.values():
        counts[word] = counts.get(word, 0) + 1
    return counts


def shares(log, started, wall, cpu):
    """The rollout's time and CPU shared out: start-up (to the first batch),
    each batch, each task (summed over batches, by name), the end."""
    events = []
    with open(log) as f:
        for line in f:
            events.append(json.loads(line))
    marks = events + [{"event": "exit", "name": "", "t": started + wall, "cpu": cpu}]
    batches, tasks = [], {}
    startup = {"wall": marks[0]["t"] - started, "cpu": marks[0]["cpu"]} if events else None
    for here, after in zip(marks, marks[1:]):
        d_wall, d_cpu = after["t"] - here["t"], after["cpu"] - here["cpu"]
        if here["event"] == "batch":
            batches.append({"wall": 0.0, "cpu": 0.0, "tasks": 0})
        if here["event"] in ("batch", "task") and batches:
            batches[-1]["wall"] += d_wall
            batches[-1]["cpu"] += d_cpu
        if here["event"] == "task":
            batches[-1]["tasks"] += 1
            t = tasks.setdefault(here["name"], {"wall": 0.0, "cpu": 0.0, "starts": 0})
            t["wall"] += d_wall
            t["cpu"] += d_cpu
            t["starts"] += 1
    end = {"wall": marks[-1]["t"] - marks[-2]["t"], "cpu": marks[-1]["cpu"] - marks[-2]["cpu"]} \
        if events and events[-1]["event"] == "end" else None
    return startup, batches, tasks, end


def batch_sizes(hosts, batch):
    return [min(batch, hosts - i) for i in range(0, hosts, batch)]


def cpu_list(text):
    """CPUs of a taskset list such as 0-3,6."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


class Load:
    """The stated background load of a loaded rollout: `n` busy-loop
    processes pinned to the controller's CPUs (or anywhere without them),
    started a moment before the rollout and ended after it, by id. Each
    ends by itself after `limit` seconds, and with this process."""

    def __init__(self, n, cpus, limit):
        self.n, self.cpus, self.limit = n, cpus, limit
        self.procs = []

    def describe(self):
        return "%d busy-loop processes (Python, nice 0)%s" % (
            self.n, " pinned to CPUs %s, the controller's" % self.cpus if self.cpus else "")

    def __enter__(self):
        pin = ["taskset", "-c", self.cpus] if self.cpus else []
        for _ in range(self.n):
            self.procs.append(subprocess.Popen(DIE_WITH_US + pin + [
                "/usr/bin/python3", "-c", BUSY, str(self.limit)], stdin=subprocess.DEVNULL))
        time.sleep(2)  # each loop on its CPU before the rollout starts
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()
        self.procs = []


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def available_mib():
    with open("/proc/meminfo") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["MemAvailable"].split()[0]) / 1024


def standup_cost(f, before_mib):
    """What the stood-up fleet holds, per building: memory (the machine's
    available memory before and after; the proportional set size of its
    processes, by kind), processes, threads, and the harness's descriptors."""
    by_ns = {}
    for h in f.hosts:
        by_ns[os.readlink("/proc/%d/ns/pid" % h.host.init)] = h.name
    doors = {d.address for d in f.doors}
    pss, procs, threads = collections.Counter(), collections.Counter(), 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            ns = os.readlink("/proc/%s/ns/pid" % pid)
            with open("/proc/%s/cmdline" % pid, "rb") as cmd:
                argv = cmd.read().decode(errors="replace").split("\0")
            if ns in by_ns:
                kind = {"asterisk": "Asterisk", "sshd": "sshd"}.get(
                    os.path.basename(argv[0]), "the host's others")
            elif "kttest.station" in argv and any(a in doors for a in argv):
                kind = "door station"
            else:
                continue
            with open("/proc/%s/smaps_rollup" % pid) as rollup:
                kib = sum(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
            with open("/proc/%s/status" % pid) as status:
                threads += int(next(line for line in status
                                    if line.startswith("Threads:")).split()[1])
        except (OSError, StopIteration):
            continue  # gone meanwhile
        pss[kind] += kib / 1024
        procs[kind] += 1
    n = len(f.hosts)
    return {"seconds": f.timings, "memory_mib_per_building": (before_mib - available_mib()) / n,
            "pss_mib_per_building": {k: v / n for k, v in pss.items()},
            "processes_per_building": sum(procs.values()) / n, "threads_per_building": threads / n,
            "harness_fds": len(os.listdir("/proc/self/fd"))}


def reset(f):
    """Every host as before its first run, so that a first run can be
    measured again: the package purged (its folder, the settings and the
    known-good sets with it), Asterisk's three files at their stock text,
    Asterisk restarted on them."""
    def one(h):
        done = h.run(["dpkg", "--purge", "kt-dahua-set"], timeout=300)
        if done.returncode != 0:
            raise RuntimeError("%s: dpkg --purge: %s" % (h.name, done.stderr))
        for name in ASTERISK_FILES:
            path = h.seen("/etc/asterisk/" + name)
            shutil.copyfile(os.path.join(asterisk_root.STOCK, name), path)
            give(path, ACCOUNT, 0o640)
        done = h.asterisk.systemctl("restart", "asterisk")
        if done.returncode != 0:
            raise RuntimeError("%s: Asterisk did not restart: %s" % (h.name, done.stderr))
        h.wait_booted(fleet.BOOT_TIMEOUT)
    with concurrent.futures.ThreadPoolExecutor(fleet.STARTING_AT_ONCE) as pool:
        list(pool.map(one, f.hosts))


def cfg_with(path, change, out):
    """The ansible.cfg at `path` with a setting changed, SECTION.KEY=VALUE (an
    empty VALUE removes it), or several that go together, joined by ";";
    written to `out`."""
    cfg = configparser.ConfigParser(interpolation=None)
    cfg.read(path)
    for one in change.split(";"):
        key, _, value = one.partition("=")
        section, _, option = key.strip().partition(".")
        if not section or not option:
            raise ValueError("--try wants SECTION.KEY=VALUE, not %r" % one)
        if not cfg.has_section(section):
            cfg.add_section(section)
        if value:
            cfg.set(section, option, value)
        else:
            cfg.remove_option(section, option)
    with open(out, "w") as f:
        cfg.write(f)
    return out


class Sizes:
    """The rollouts of one fleet size, and what they share out to."""

    def __init__(self, hosts, batch, changed):
        self.hosts, self.batch, self.changed = hosts, batch, changed
        self.sizes = batch_sizes(hosts, batch)
        self.changed_batch = (changed - 1) // batch
        self.rows, self.tries, self.standup, self.summary, self.teardown = [], [], None, {}, None


def measure(opts, deb, hosts, meter, tmp, first):
    """One fleet of `hosts` buildings stood up, every rollout on it, and
    torn down."""
    size = Sizes(hosts, opts.batch, min(opts.changed, hosts))
    buildings = [building(n) for n in range(1, hosts + 1)]
    cfg = os.path.abspath(opts.ansible_cfg) if opts.ansible_cfg else os.path.join(
        fleet.DEPLOY, "ansible.cfg")
    print("standing up %d PBX hosts (load %s) ..." % (hosts, loadavg()), file=sys.stderr)
    before = available_mib()
    started = time.monotonic()
    f = fleet.Fleet(buildings, "kta-0001", "cloud-Pass.1", "flat-Pass.2")
    try:
        size.standup = standup_cost(f, before)
        size.standup["wall"] = time.monotonic() - started
        print("  stood up in %.0f s (%s); per building %.0f MiB, %.1f processes, %.0f threads;"
              " %d descriptors (load %s)" % (
                  size.standup["wall"], ", ".join("%s %.0f s" % kv for kv in f.timings.items()),
                  size.standup["memory_mib_per_building"], size.standup["processes_per_building"],
                  size.standup["threads_per_building"], size.standup["harness_fds"], loadavg()),
              file=sys.stderr)
        if opts.standup_only:
            return size
        f.controller.write_inventory(
            {"vault_kt_dahua_set_kta_pwd": "cloud-Pass.1",
             "vault_kt_dahua_set_apartment_password": "flat-Pass.2"},
            [(h.name, h.address,
              {"kt_dahua_set_ip_intercom": d.address,
               "kt_dahua_set_password_intercom": "{{ vault_kt_dahua_set_password_intercom }}"},
              {"vault_kt_dahua_set_password_intercom": d.password})
             for h, d in zip(f.hosts, f.doors)])
        names = [h.name for h in f.hosts]

        def rollout(kind, key, what, loaded, config=cfg, perf=None, cprofile=None, rows=None,
                    batch=None):
            log = os.path.join(tmp, "%d-%s.callback.jsonl" % (hosts, key))
            env = dict(f.controller.env(), ANSIBLE_CALLBACK_PLUGINS=CALLBACKS,
                       ANSIBLE_CALLBACKS_ENABLED="kt_task_cost", KT_TASK_COST_LOG=log,
                       ANSIBLE_CONFIG=config)
            extra = []
            if opts.verbose:
                env["ANSIBLE_CALLBACKS_ENABLED"] += ",ansible.posix.profile_tasks"
                extra = ["-v"]
            if cprofile:
                # Shadows Debian's sitecustomize, which only hooks apport in.
                env.update(PYTHONPATH=PROFILER, KT_PROFILE_DIR=cprofile)
            argv = f.controller.playbook_argv(
                ["-e", "kt_dahua_set_deb=" + deb, "-e", "kt_dahua_set_run=true",
                 "-e", "kt_dahua_set_serial=%d" % (batch or opts.batch)]
                + (["--forks", str(batch)] if batch else []) + extra)
            if opts.controller_cpus:
                argv = ["taskset", "-c", opts.controller_cpus] + argv
            if perf:
                argv = ["perf", "record", "-q", "-e", "cpu-clock", "-F", "499", "-g",
                        "-o", perf, "--"] + argv
            calls = {h.name: len(h.systemctl_calls()) for h in f.hosts}
            pids = {h.name: h.asterisk_pid() for h in f.hosts}
            # A batch may take minutes on a machine busy with other work.
            timeout = max(fleet.PLAYBOOK_TIMEOUT, 900 * len(size.sizes))
            before_load = loadavg()
            if loaded:
                with Load(opts.load, opts.controller_cpus, timeout + 60):
                    rc, output, wall, cpu, started, by_rusage = meter.run(
                        argv, env, f.controller.dir, timeout)
            else:
                rc, output, wall, cpu, started, by_rusage = meter.run(
                    argv, env, f.controller.dir, timeout)
            restarted = sorted(h.name for h in f.hosts if any(
                c["sudo"] == TOOL_RESTART for c in h.systemctl_calls()[calls[h.name]:]))
            new_pid = sorted(h.name for h in f.hosts if h.asterisk_pid() != pids[h.name])
            startup, batches, tasks, end = shares(log, started, wall, cpu)
            row = {"kind": kind, "key": key, "rollout": what, "loaded": loaded,
                   "load": [before_load, loadavg()], "rc": rc, "wall": wall, "cpu": cpu,
                   "by_rusage": by_rusage, "split": split(log, cpu),
                   "startup": startup, "batches": batches, "tasks": tasks, "end": end,
                   "restarted": restarted, "new_asterisk": new_pid,
                   "verdicts": verdicts(output, names)}
            (size.rows if rows is None else rows).append(row)
            if opts.keep:
                with open(os.path.join(opts.keep, "%d-%s.out" % (hosts, key)), "w") as out:
                    out.write(output)
                shutil.copy(log, opts.keep)
            print("  %s%s: rc %s, %.1f s, CPU %.2f s (%.2f per host), restarted %s, verdicts %s,"
                  " load %s" % (what, ", loaded" if loaded else "", rc, wall, cpu, cpu / hosts,
                                len(restarted), row["verdicts"], before_load), file=sys.stderr)
            if rc != 0:
                print(output[-3000:], file=sys.stderr)
            return row

        def pair(kind, key, what, i, **kwargs):
            # Quiet and loaded one after the other, each first in turn.
            for loaded in ((False, True) if i % 2 else (True, False)):
                if loaded and not opts.load:
                    continue
                rollout(kind, "%s%s" % (key, "L" if loaded else "q"), what, loaded, **kwargs)

        if opts.first_run_up_to is not None and hosts > opts.first_run_up_to:
            # Only to make the hosts ready: not a figure.
            rollout("a", "setup", "the first run in batches of %d, %d forks, not measured"
                    % (SETUP_BATCH, SETUP_BATCH), False, rows=[], batch=SETUP_BATCH)
        else:
            rollout("a", "aq", "(a) first run: install, settings, run", False)
        if opts.load and opts.first_run == "both" and not (
                opts.first_run_up_to is not None and hosts > opts.first_run_up_to):
            print("  putting every host back as before its first run ...", file=sys.stderr)
            reset(f)
            rollout("a", "aL", "(a) first run: install, settings, run", True)
        changed = buildings[size.changed - 1]
        flats = iter(range(100 * size.changed + 8, 100 * size.changed + 3, -1))
        for i in range(1, opts.repeat + 1):
            pair("b", "b%d" % i, "(b%d) nightly sync, nothing changed" % i, i)
            for loaded in ((False, True) if i % 2 else (True, False)):
                if loaded and not opts.load:
                    continue
                # A flat more each time: 108, 107, ... beside 101 to 103 and 109#99.
                flat = "%d" % next(flats)
                changed = dict(changed, records=changed["records"] + [record(flat)])
                f.doors[size.changed - 1].set_building(changed)
                rollout("c", "c%d%s" % (i, "L" if loaded else "q"),
                        "(c%d) nightly sync, flat %s added at pbx-%d's station"
                        % (i, flat, size.changed), loaded)
        if first and opts.tries:
            for n, change in enumerate(opts.tries, 1):
                variant = cfg_with(cfg, change, os.path.join(tmp, "try-%d.cfg" % n))
                for i in range(1, opts.repeat + 1):
                    for loaded in ((False, True) if i % 2 else (True, False)):
                        if loaded and not opts.load:
                            continue
                        for which, config in ((("project's", cfg), (change, variant))
                                              if (i + n) % 2 else
                                              ((change, variant), ("project's", cfg))):
                            row = rollout("b", "t%d-%d%s-%s" % (n, i, "L" if loaded else "q",
                                                                "v" if config == variant else "p"),
                                          "(b) with %s ansible.cfg" % which, loaded,
                                          config=config, rows=size.tries)
                            row["try"] = change
                            row["variant"] = config == variant
        if first and opts.profile:
            os.makedirs(opts.profile, exist_ok=True)
            if shutil.which("perf"):
                for loaded in ((False, True) if opts.load else (False,)):
                    path = os.path.join(opts.profile, "sync-%s.perf" % (
                        "loaded" if loaded else "quiet"))
                    rollout("b", "pp%s" % ("L" if loaded else "q"), "(b) under perf record",
                            loaded, perf=path, rows=[])
            folder = os.path.join(opts.profile, "cprofile")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            rollout("b", "pc", "(b) under cProfile", False, cprofile=folder, rows=[])
        # Over the inventories of the projections once, on the first fleet.
        size.summary = {n: summary_cost(f, meter, n, tmp)
                        for n in sorted({hosts, *(PROJECTIONS if first else ())})}
    finally:
        started = time.monotonic()
        f.close()
        if size.standup is not None:
            size.teardown = time.monotonic() - started
    return size


def split(log, cpu):
    """The rollout's CPU as ansible-playbook's own process, the processes
    it reaped (its workers, and the ssh clients they reaped) and the rest
    (the ssh connection masters, the namespace's few wrappers)."""
    with open(log) as f:
        lines = f.read().splitlines()
    if not lines:
        return None
    last = json.loads(lines[-1])
    if "main" not in last:
        return None
    return {"main": last["main"], "workers": last["reaped"],
            "rest": cpu - last["main"] - last["reaped"], "results": last["results"],
            "main_faults": last["main_faults"], "worker_faults": last["reaped_faults"],
            "main_rss_mib": last["main_rss_kib"] / 1024}


def summary_cost(f, meter, hosts, tmp):
    """CPU s of the role's summary task over an inventory of this many hosts
    in the fleet's shape (the fleet's inventory, overwritten: after the
    rollouts), the quickest of three."""
    print("  the summary over %d hosts ..." % hosts, file=sys.stderr)
    f.controller.write_inventory(
        {"vault_kt_dahua_set_kta_pwd": "cloud-Pass.1",
         "vault_kt_dahua_set_apartment_password": "flat-Pass.2"},
        [("pbx-%d" % n, "192.0.2.250",
          {"kt_dahua_set_ip_intercom": "192.0.2.251",
           "kt_dahua_set_password_intercom": "{{ vault_kt_dahua_set_password_intercom }}"},
          {"vault_kt_dahua_set_password_intercom": "station-%d" % n})
         for n in range(1, hosts + 1)])
    seen = []
    for i in range(3):
        log = os.path.join(tmp, "summary-%d-%d.jsonl" % (hosts, i))
        env = dict(f.controller.env(), ANSIBLE_CALLBACK_PLUGINS=CALLBACKS,
                   ANSIBLE_CALLBACKS_ENABLED="kt_task_cost", KT_TASK_COST_LOG=log,
                   ANSIBLE_FILTER_PLUGINS=FILTERS)
        rc, output, wall, cpu, started, _ = meter.run(
            ["ansible-playbook", "-i", f.controller.inventory, SUMMARY_PLAYBOOK,
             "--vault-password-file", f.controller.vault_password], env, f.controller.dir, 300)
        tasks = shares(log, started, wall, cpu)[2]
        if rc != 0 or SUMMARY_TASK not in tasks:
            print("the summary over %d hosts failed (%s):\n%s" % (hosts, rc, output[-2000:]),
                  file=sys.stderr)
            return None
        seen.append(tasks[SUMMARY_TASK]["cpu"])
    return min(seen)


def main():
    args = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    args.add_argument("--hosts", default="8",
                      help="buildings: one fleet size or several, comma-separated, each stood"
                      " up in turn (1 to %d; default 8)" % fleet.MAX_BUILDINGS)
    args.add_argument("--batch", type=int, default=5,
                      help="the role's batch, kt_dahua_set_serial (default 5, the role's)")
    args.add_argument("--changed", type=int, default=1,
                      help="the building whose door station gains a flat (default 1)")
    args.add_argument("--repeat", type=int, default=2,
                      help="nightly syncs of each kind and load, interleaved (1 to 5, default 2):"
                      " the quickest of each is projected")
    args.add_argument("--load", type=int, default=8,
                      help="busy-loop processes beside each loaded rollout (default 8; 0: quiet"
                      " rollouts only)")
    args.add_argument("--first-run", choices=("both", "quiet"), default="both",
                      help="the first run quiet and then, every host put back, loaded (both, the"
                      " default), or quiet alone: on a large fleet it is the longest part")
    args.add_argument("--first-run-up-to", type=int, metavar="N",
                      help="measure the first run on fleets of at most N hosts; a larger one"
                      " is made ready by a first run in batches of %d with as many forks, not"
                      " measured (the first run of 100 hosts in batches of 5 takes 20 minutes"
                      " or more)" % 25)
    args.add_argument("--standup-only", action="store_true",
                      help="stand each fleet up and tear it down, no rollout: what a fleet of"
                      " that size holds and how long it takes to stand up")
    args.add_argument("--controller-cpus", default="0-3" if (os.cpu_count() or 1) >= 8 else "",
                      help="pin ansible-playbook and the load to these CPUs (taskset; default"
                      " 0-3 on a machine of 8 or more, the controller of the targets: '' for"
                      " none)")
    args.add_argument("--try", dest="tries", action="append", default=[],
                      metavar="SECTION.KEY=VALUE",
                      help="also run unchanged syncs with this one setting of ansible.cfg"
                      " changed, interleaved with the project's, quiet and loaded, on the"
                      " first fleet (repeatable; an empty VALUE removes the setting; settings"
                      " that go together joined by ';')")
    args.add_argument("--profile", metavar="DIR",
                      help="also profile an unchanged sync on the first fleet: perf record,"
                      " quiet and loaded, and cProfile of ansible-playbook and its workers,"
                      " summed up into DIR/profile.txt")
    args.add_argument("--deb", help="this package instead of one built now")
    args.add_argument("--rusage", action="store_true",
                      help="count the CPU by rusage even where there are cgroups")
    args.add_argument("--verbose", action="store_true",
                      help="-v and ansible.posix.profile_tasks on each rollout, as an operator"
                      " looking for the time would run it")
    args.add_argument("--keep", metavar="DIR",
                      help="keep the package, each rollout's output and its callback log here")
    args.add_argument("--json", metavar="FILE", help="also write the figures here")
    args.add_argument("--tasks", type=int, default=12,
                      help="list this many of the costliest tasks per rollout (default 12; 0:"
                      " all)")
    args.add_argument("--ansible-cfg", metavar="FILE",
                      help="this ansible.cfg instead of deploy/ansible's")
    opts = args.parse_args()
    if os.geteuid() != 0:
        sys.exit("fleet_cost.py: run as root (namespaces, mounts)")
    try:
        opts.sizes = sorted({int(n) for n in opts.hosts.split(",")})
        if opts.controller_cpus:
            cpu_list(opts.controller_cpus)
    except ValueError:
        sys.exit("fleet_cost.py: --hosts takes numbers, --controller-cpus a CPU list")
    if not all(1 <= n <= fleet.MAX_BUILDINGS for n in opts.sizes) or opts.batch < 1 \
            or opts.changed < 1 or not 1 <= opts.repeat <= 5 or opts.load < 0:
        sys.exit("fleet_cost.py: 1 to %d hosts, a batch of at least 1, a changed building"
                 " of at least 1, 1 to 5 repetitions, a load of 0 or more"
                 % fleet.MAX_BUILDINGS)
    for n in opts.sizes:
        fleet.check_room(n)  # before a package is built for nothing
    tmp = tempfile.mkdtemp(prefix="kt-fleet-cost-")
    if opts.keep:
        os.makedirs(opts.keep, exist_ok=True)
    conditions = {"nproc": os.cpu_count(), "cpu": cpu_model(), "kernel": platform.release(),
                  "date": time.strftime("%Y-%m-%d %H:%M"), "start_load": loadavg(),
                  "load": Load(opts.load, opts.controller_cpus, 0).describe()}
    meter = Meter(use_cgroup=not opts.rusage)
    results = []
    try:
        deb = os.path.abspath(opts.deb) if opts.deb else None
        if not deb:
            print("building the package ...", file=sys.stderr)
            deb = package.build_host(os.path.join(tmp, "out"))
            if opts.keep:  # for --deb next time
                shutil.copy(deb, opts.keep)
        for i, n in enumerate(opts.sizes):
            results.append(measure(opts, deb, n, meter, tmp, first=i == 0))
            for p in PROJECTIONS:
                results[-1].summary.setdefault(p, results[0].summary.get(p))
        conditions["end_load"] = loadavg()
        report(results, opts, meter, conditions)
        if opts.profile:
            profile_report(opts.profile, results[0].hosts)
        if opts.json:
            with open(opts.json, "w") as out_file:
                json.dump({"batch": opts.batch, "meter": meter.describe(),
                           "conditions": conditions, "sizes": [vars(s) for s in results]},
                          out_file, indent=1)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


# --- What the figures say ------------------------------------------------------------

def in_batches(row):
    return sum(b["cpu"] for b in row["batches"])


def fixed(row):
    """What a rollout costs whatever its size: start-up and end."""
    parts = [p for p in (row["startup"], row["end"]) if p]
    return sum(p["wall"] for p in parts), sum(p["cpu"] for p in parts)


def complete(size, row):
    return row["rc"] == 0 and len(row["batches"]) == len(size.sizes)


def quickest(size, kind, loaded):
    """Of the rollouts of a kind and load, the one that took least CPU: the
    machine's other work only ever adds."""
    rows = [r for r in size.rows if r["kind"] == kind and r["loaded"] == loaded]
    return min(rows, key=lambda r: r["cpu"]) if rows else None


def spread(values, fmt="%.1f"):
    values = sorted(values)
    if not values:
        return "-"
    if len(values) <= 3:
        return " / ".join(fmt % v for v in values)
    return (fmt + " to " + fmt + " (median " + fmt + ")") % (
        values[0], values[-1], values[len(values) // 2])


def changed_cost(size, loaded):
    """The changed building's own CPU: its batch in (c), less the same batch
    in (b), plus an unchanged host's share of that batch; of each, the least
    seen. And (c)'s wall for that batch."""
    def least(kind):
        batches = [r["batches"][size.changed_batch] for r in size.rows
                   if r["kind"] == kind and r["loaded"] == loaded and complete(size, r)]
        return min(batches, key=lambda b: b["cpu"]) if batches else None
    b, c = least("b"), least("c")
    if b is None or c is None:
        return None
    share = b["cpu"] / size.sizes[size.changed_batch]
    return {"cpu": c["cpu"] - b["cpu"] + share, "wall": c["wall"], "batch_b": b["cpu"],
            "batch_c": c["cpu"], "share": share}


def projection(size, loaded, fleet_size, growth):
    """A fleet of `fleet_size` buildings in batches of the same size: the
    start-up and end once, then each batch as measured (a full batch's wall,
    the CPU per host), from the quickest rollout of each kind; plus what
    the summary adds per batch at that size. {kind: (wall s, CPU s)}."""
    batches = math.ceil(fleet_size / size.batch)
    full = [i for i, n in enumerate(size.sizes) if n == size.batch] or list(range(len(size.sizes)))
    out = {}
    for kind in ("a", "b"):
        r = quickest(size, kind, loaded)
        if r is None or not complete(size, r):
            continue
        wall_fixed, cpu_fixed = fixed(r)
        per_batch = sum(r["batches"][i]["wall"] for i in full) / len(full)
        out[kind] = (batches * (per_batch + growth) + wall_fixed,
                     fleet_size * in_batches(r) / size.hosts + cpu_fixed + batches * growth)
    b, c = quickest(size, "b", loaded), changed_cost(size, loaded)
    if "b" in out and c is not None:
        per_batch = sum(b["batches"][i]["wall"] for i in full) / len(full)
        wall, cpu = out["b"]
        out["c"] = (wall - per_batch + c["wall"],
                    cpu - in_batches(b) / size.hosts + c["cpu"])
    return out


def verdict(ok, text):
    print("%s: %s" % ("met" if ok else "MISSED", text))


def report(results, opts, meter, conditions):
    if opts.standup_only:
        for size in results:
            report_standup(size)
        return
    print("\nController CPU counted %s%s." % (meter.describe(), (
        "; ansible-playbook pinned to CPUs %s (taskset)" % opts.controller_cpus)
        if opts.controller_cpus else ""))
    print("Machine: %s CPUs (%s), Linux %s, %s; load average (1, 5, 15 min) at the start %s,"
          " at the end %s." % (conditions["nproc"], conditions["cpu"], conditions["kernel"],
                              conditions["date"], conditions["start_load"],
                              conditions["end_load"]))
    print("Loaded rollouts: beside %s." % conditions["load"] if opts.load else
          "No loaded rollouts (--load 0).")
    if opts.ansible_cfg:
        print("ansible.cfg: %s" % opts.ansible_cfg)
    if opts.verbose:
        print("With -v and ansible.posix.profile_tasks.")
    for size in results:
        report_size(size, opts)
    growth_line = []
    print("\n## Per host, from %s hosts" % " to ".join(str(s.hosts) for s in results))
    print("\n| hosts | rollout | load | CPU per host s | in batches, per host s |"
          " wall per batch s |")
    print("|--:|---|---|--:|--:|--:|")
    for size in results:
        full = [i for i, n in enumerate(size.sizes) if n == size.batch] or [0]
        for kind in ("a", "b", "c"):
            for loaded in (False, True):
                r = quickest(size, kind, loaded)
                if r is None or not r["batches"]:
                    continue
                print("| %d | %s | %s | %.2f | %.2f | %s |" % (
                    size.hosts, kind, "loaded" if loaded else "quiet", r["cpu"] / size.hosts,
                    in_batches(r) / size.hosts,
                    spread([r["batches"][i]["wall"] for i in full if i < len(r["batches"])])))
    first, last = results[0], results[-1]
    for loaded in ((False, True) if opts.load else (False,)):
        a, b = quickest(first, "b", loaded), quickest(last, "b", loaded)
        if a and b and a["batches"] and b["batches"]:
            growth_line.append((loaded, in_batches(a) / first.hosts, in_batches(b) / last.hosts))

    print()
    for size in results:
        for loaded, target in ((False, TARGET_QUIET), (True, TARGET_LOADED)):
            r = quickest(size, "b", loaded)
            if r is None:
                continue
            verdict(complete(size, r) and r["cpu"] / size.hosts <= target,
                    "%d hosts, %s: an unchanged sync at most %.1f controller CPU s per host"
                    " (%.2f; load average %s)" % (size.hosts, "under the load" if loaded
                                                  else "quiet", target, r["cpu"] / size.hosts,
                                                  r["load"][0]))
        for loaded in ((False, True) if opts.load else (False,)):
            c, b = changed_cost(size, loaded), quickest(size, "b", loaded)
            if c is None or b is None:
                continue
            above = c["cpu"] - in_batches(b) / size.hosts
            verdict(above <= TARGET_CHANGED,
                    "%d hosts, %s: one changed building at most %.1f s above an unchanged one"
                    " (%.2f s: %.2f against %.2f)" % (
                        size.hosts, "under the load" if loaded else "quiet", TARGET_CHANGED,
                        above, c["cpu"], in_batches(b) / size.hosts))
    if len(results) > 1:
        for loaded, small, big in growth_line:
            verdict(big <= small * (1 + TARGET_GROWTH),
                    "%s: the per-host cost of an unchanged sync flat within %d %% from %d to %d"
                    " hosts (%.2f -> %.2f s in batches, %+.0f %%)" % (
                        "under the load" if loaded else "quiet", TARGET_GROWTH * 100,
                        first.hosts, last.hosts, small, big, (big / small - 1) * 100))
    growth = summary_growth(last, TARGET_FLEET)
    wall = projection(last, False, TARGET_FLEET, growth).get("b")
    if wall is not None:
        defaults = opts.batch == 5 and not opts.ansible_cfg
        verdict(wall[0] <= TARGET_WALL and defaults,
                "%d buildings, quiet%s: the nightly sync's projected wall at most %d min"
                " (%.1f min, from the %d-host fleet%s)" % (
                    TARGET_FLEET, ", the controller on CPUs %s" % opts.controller_cpus
                    if opts.controller_cpus else "", TARGET_WALL // 60, wall[0] / 60,
                    last.hosts, "" if defaults else "; not the role's defaults"))
    if results[0].tries:
        report_tries(results[0], opts)


def summary_growth(size, fleet_size):
    """What the role's summary adds per batch at fleet_size hosts, over what
    it cost at the fleet's own size."""
    own = size.summary.get(size.hosts)
    at = size.summary.get(fleet_size)
    return at - own if own is not None and at is not None else 0.0


def report_standup(size):
    su = size.standup
    print("\n%d hosts: stood up in %.0f s (%s) and torn down in %.0f s. Per building: %.0f MiB"
          " of the machine's available memory (proportional set size: %s), %.1f processes, %.0f"
          " threads; the harness held %d descriptors." % (
              size.hosts, su["wall"], ", ".join("%s %.0f s" % kv for kv in su["seconds"].items()),
              size.teardown or 0, su["memory_mib_per_building"], ", ".join(
                  "%s %.0f MiB" % kv for kv in sorted(su["pss_mib_per_building"].items())),
              su["processes_per_building"], su["threads_per_building"], su["harness_fds"]))


def report_size(size, opts):
    print("\n## %d hosts in batches of %s" % (size.hosts, "+".join(map(str, size.sizes)))
          if len(size.sizes) <= 6 else "\n## %d hosts in %d batches of %d" % (
              size.hosts, len(size.sizes), size.batch))
    report_standup(size)
    print("\n| rollout | load average before | rc | wall s | start-up s | wall per batch s |"
          " controller CPU s | per host s | in batches, per host s | ansible-playbook /"
          " workers / ssh and rest, per host s | restarted | verdicts |")
    print("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    for r in size.rows:
        sp = r["split"]
        print("| %s%s | %s | %s | %.1f | %s | %s | %.1f | %.2f | %s | %s | %s | %s |" % (
            r["rollout"], ", loaded" if r["loaded"] else "", r["load"][0],
            "timeout" if r["rc"] is None else r["rc"], r["wall"],
            "%.1f" % r["startup"]["wall"] if r["startup"] else "-",
            spread([b["wall"] for b in r["batches"]]), r["cpu"], r["cpu"] / size.hosts,
            "%.2f" % (in_batches(r) / size.hosts) if r["batches"] else "-",
            "%.2f / %.2f / %.2f" % (sp["main"] / size.hosts, sp["workers"] / size.hosts,
                                    sp["rest"] / size.hosts) if sp else "-",
            "-" if r["kind"] == "a" else "%d %s" % (len(r["restarted"]),
                                                   ",".join(r["restarted"][:3])),
            ", ".join("%s %d" % kv for kv in sorted(r["verdicts"].items()))))
    for loaded in (False, True):
        b = quickest(size, "b", loaded)
        if b is None:
            continue
        label = "under the load" if loaded else "quiet"
        for fleet_size in PROJECTIONS:
            growth = summary_growth(size, fleet_size)
            proj = projection(size, loaded, fleet_size, growth)
            if not proj:
                continue
            print("\nProjected to %d buildings, %s (start-up and end once, each batch as here;"
                  " the summary over %d hosts adds %.2f s a batch):" % (
                      fleet_size, label, fleet_size, growth))
            for kind, what in (("a", "first run"), ("b", "nothing changed"),
                               ("c", "one building changed")):
                if kind in proj:
                    wall, cpu = proj[kind]
                    print("- (%s) %s: wall %.1f min, controller CPU %.0f s = %.2f s per"
                          " building" % (kind, what, wall / 60, cpu, cpu / fleet_size))
        c = changed_cost(size, loaded)
        if c:
            print("\nThe changed building, %s: its batch in (c) %.2f s CPU, less the same batch"
                  " in (b) %.2f s, plus a host's share %.2f s: %.2f s." % (
                      label, c["batch_c"], c["batch_b"], c["share"], c["cpu"]))
    for kind in ("a", "b", "c"):
        r = quickest(size, kind, False)
        if r is None or not r["tasks"]:
            continue
        cost = sorted(r["tasks"].items(), key=lambda kv: -kv[1]["cpu"])[:opts.tasks or None]
        total = sum(t["cpu"] for t in r["tasks"].values())
        print("\n%s, quiet: the costliest tasks (controller CPU summed over batches; before"
              " them, start-up %.1f s CPU)" % (r["rollout"], r["startup"]["cpu"]))
        print("\n| task | starts | CPU per host s | share of the tasks' CPU | wall s |")
        print("|---|--:|--:|--:|--:|")
        for name, t in cost:
            print("| %s | %d | %.3f | %.0f %% | %.1f |" % (
                name.replace("kt_dahua_set : ", ""), t["starts"], t["cpu"] / size.hosts,
                100 * t["cpu"] / total if total else 0, t["wall"]))


def report_tries(size, opts):
    print("\n## One setting at a time, %d hosts, unchanged syncs interleaved with the project's"
          " ansible.cfg (controller CPU per host, each run; load average before each)"
          % size.hosts)
    print("\n| setting | load | project's s | with the setting s | change of the quickest |"
          " ansible-playbook's own, per host s (project's -> setting) | wall s (project's ->"
          " setting) |")
    print("|---|---|--:|--:|--:|--:|--:|")
    for change in opts.tries:
        for loaded in (False, True):
            rows = [r for r in size.tries if r["try"] == change and r["loaded"] == loaded]
            if not rows:
                continue
            base = [r for r in rows if not r["variant"]]
            var = [r for r in rows if r["variant"]]

            def fmt(rs):
                return ", ".join("%.2f (%s)" % (r["cpu"] / size.hosts, r["load"][0].split()[0])
                                 for r in rs)
            qb, qv = min(r["cpu"] for r in base), min(r["cpu"] for r in var)
            mains = [min((r["split"] or {}).get("main", 0) for r in rs) / size.hosts
                     for rs in (base, var)]
            walls = [min(r["wall"] for r in rs) for rs in (base, var)]
            print("| `%s` | %s | %s | %s | %+.0f %% | %.2f -> %.2f | %.1f -> %.1f |" % (
                change, "loaded" if loaded else "quiet", fmt(base), fmt(var),
                (qv / qb - 1) * 100, mains[0], mains[1], walls[0], walls[1]))


# --- The profile -----------------------------------------------------------------------

def perf_summary(path):
    """Where the CPU of a rollout recorded by perf went: by process (the
    main ansible-playbook, its workers, ssh, the rest), kernel or user, and
    the kernel's entry points and the leaf functions of each."""
    out = subprocess.run(["perf", "script", "-i", path, "-F", "comm,pid,ip,sym,dso"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=600).stdout
    samples, current = [], None
    for line in out.splitlines():
        if not line.strip():
            current = None
        elif not line[0].isspace():
            comm, pid = line.rsplit(None, 1)[0], line.split()[-1]
            current = {"comm": comm.strip(), "pid": pid, "frames": []}
            samples.append(current)
        elif current is not None:
            text = line.strip().split(None, 1)[-1]
            dso = text[text.rfind("(") + 1:-1] if text.endswith(")") else "?"
            current["frames"].append((text[:text.rfind("(")].strip().split("+")[0], dso))
    playbooks = collections.Counter(s["pid"] for s in samples
                                    if s["comm"].startswith("ansible-playboo"))
    if not playbooks:
        return ["no samples of ansible-playbook in %s" % path]
    main = playbooks.most_common(1)[0][0]

    def kind(s):
        if s["pid"] == main:
            return "ansible-playbook"
        if s["comm"].startswith("ansible-playboo"):
            return "its workers"
        return "ssh" if s["comm"] == "ssh" else "the rest"
    lines = ["%s: %d samples at 499 Hz, %d workers" % (os.path.basename(path), len(samples),
                                                      len(playbooks) - 1)]
    kinds = collections.Counter(kind(s) for s in samples)
    for k, n in kinds.most_common():
        group = [s for s in samples if kind(s) == k]
        kernel = [s for s in group if s["frames"] and "kernel" in s["frames"][0][1]]
        entries = collections.Counter()
        for s in kernel:
            names = [name for name, dso in s["frames"] if "kernel" in dso]
            entry = next((name for name in names if name.startswith("__x64_sys_")
                          or name.startswith("__do_sys_") or name == "exc_page_fault"),
                         names[-1])
            entries[entry] += 1
        leaves = collections.Counter("%s (%s)" % (s["frames"][0][0] or "?",
                                                  os.path.basename(s["frames"][0][1]))
                                     for s in group if s["frames"])
        lines.append("- %s: %.0f %% of the CPU, %.0f %% of that in the kernel; the kernel's"
                     " entries: %s; leaves: %s" % (
                         k, 100 * n / len(samples), 100 * len(kernel) / n,
                         ", ".join("%s %.0f %%" % (e, 100 * c / n)
                                   for e, c in entries.most_common(4)),
                         ", ".join("%s %.0f %%" % (e, 100 * c / n)
                                   for e, c in leaves.most_common(5))))
    return lines


def cprofile_summary(folder):
    """The Python functions where ansible-playbook and its workers spent their
    own time, waits (sleeps, polls, locks) apart."""
    lines = []
    waits = ("sleep", "poll", "select", "acquire", "SemLock", "write", "read")
    for kind, pattern in (("ansible-playbook", "main-*.prof"), ("its workers", "worker-*.prof")):
        files = sorted(glob.glob(os.path.join(folder, pattern)))
        if not files:
            continue
        stats = pstats.Stats(files[0])
        for path in files[1:]:
            stats.add(path)
        rows = sorted(((tt, ct, nc, func) for func, (cc, nc, tt, ct, _) in stats.stats.items()),
                      reverse=True)
        waited = sum(tt for tt, _, _, func in rows if any(w in func[2] for w in waits))
        busy = [(tt, ct, nc, func) for tt, ct, nc, func in rows
                if not any(w in func[2] for w in waits)]
        lines.append("- %s (%d processes): %.1f s in waits (sleep, poll, select, locks, pipes),"
                     " %.1f s elsewhere; its own time, under the profiler: %s" % (
                         kind, len(files), waited, sum(r[0] for r in busy), "; ".join(
                             "%s:%d %s %.2f s in %d calls" % (
                                 os.path.basename(func[0]), func[1], func[2], tt, nc)
                             for tt, _, nc, func in busy[:8])))
        cumulative = sorted(((ct, nc, func) for func, (cc, nc, tt, ct, _) in stats.stats.items()
                             if "ansible" in func[0]), reverse=True)
        lines.append("  cumulative: %s" % "; ".join(
            "%s:%d %s %.2f s in %d calls" % (os.path.basename(func[0]), func[1], func[2], ct, nc)
            for ct, nc, func in cumulative[:12]))
    return lines


def profile_report(folder, hosts):
    lines = ["Profile of an unchanged sync over %d hosts" % hosts, ""]
    for path in sorted(glob.glob(os.path.join(folder, "*.perf"))):
        lines += perf_summary(path) + [""]
    lines += ["cProfile:"] + cprofile_summary(os.path.join(folder, "cprofile"))
    text = "\n".join(lines) + "\n"
    with open(os.path.join(folder, "profile.txt"), "w") as f:
        f.write(text)
    print("\n## Profile\n\n" + text)


if __name__ == "__main__":
    main()
