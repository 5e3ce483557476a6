"""What a rollout costs the Ansible controller, per PBX host, and how long a
batch takes, on a fleet of namespaced PBX hosts (kttest.fleet: real SSH,
real Asterisk, a door station each): a first run that installs and runs
everywhere, then, interleaved, nightly syncs in which nothing changed and
syncs in which a single building's door station gained a flat. The
controller's CPU is everything ansible-playbook and its ssh connections
use: a cgroup of their own where the machine has cgroups, the rusage of the
waited-for process otherwise. A callback (bench/callback_plugins) notes the
time and that CPU at each batch and task, to share the cost out; the role's
summary, which grows with the inventory, is timed over 300 hosts apart
(bench/summary_cost.yml). It projects the figures to 300 buildings. A
benchmark: it measures and prints, it asserts nothing (doc/BENCHMARK.md).

    PYTHONPATH=tests/lib python3 bench/fleet_cost.py [--hosts 8] [--batch 5]   (as root)
"""

import argparse
import json
import math
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from kttest import SOURCE, fleet, package
from kttest.fixtures import record
from kttest.machine import cpu_model

CALLBACKS = os.path.join(SOURCE, "bench", "callback_plugins")
SUMMARY_PLAYBOOK = os.path.join(SOURCE, "bench", "summary_cost.yml")
FILTERS = os.path.join(fleet.DEPLOY, "roles", "kt_dahua_set", "filter_plugins")
SUMMARY_TASK = "Report every building so far"
TOOL_RESTART = "/usr/bin/systemctl restart asterisk"  # the tool's restart, through sudo
PROJECTED = 300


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
                seen[name] = json.loads(text)[len(name) + 2:].split(None, 1)[0].rstrip(",")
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


def main():
    args = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    args.add_argument("--hosts", type=int, default=8,
                      help="buildings (1 to %d; default 8)" % fleet.MAX_BUILDINGS)
    args.add_argument("--batch", type=int, default=5,
                      help="the role's batch, kt_dahua_set_serial (default 5, the role's)")
    args.add_argument("--changed", type=int, default=1,
                      help="the building whose door station gains a flat (default 1)")
    args.add_argument("--repeat", type=int, default=3,
                      help="nightly syncs of each kind, interleaved (1 to 5, default 3): the"
                      " quickest of each is projected")
    args.add_argument("--deb", help="this package instead of one built now")
    args.add_argument("--rusage", action="store_true",
                      help="count the CPU by rusage even where there are cgroups")
    args.add_argument("--verbose", action="store_true",
                      help="-v and ansible.posix.profile_tasks on each rollout, as an operator"
                      " looking for the time would run it")
    args.add_argument("--keep", metavar="DIR",
                      help="keep the package, each rollout's output and its callback log here")
    args.add_argument("--json", metavar="FILE", help="also write the figures here")
    args.add_argument("--tasks", type=int, default=0,
                      help="list only this many of the costliest tasks per rollout")
    args.add_argument("--summary-hosts", type=int, default=PROJECTED,
                      help="time the role's summary over an inventory of this many hosts"
                      " (default %d; 0: not)" % PROJECTED)
    args.add_argument("--ansible-cfg", metavar="FILE",
                      help="this ansible.cfg instead of deploy/ansible's, to try a setting")
    opts = args.parse_args()
    if os.geteuid() != 0:
        sys.exit("fleet_cost.py: run as root (namespaces, mounts)")
    if not 1 <= opts.hosts <= fleet.MAX_BUILDINGS or opts.batch < 1 \
            or not 1 <= opts.changed <= opts.hosts or not 1 <= opts.repeat <= 5:
        sys.exit("fleet_cost.py: 1 to %d hosts, a batch of at least 1, a changed building"
                 " among the hosts, 1 to 5 repetitions" % fleet.MAX_BUILDINGS)
    sizes = batch_sizes(opts.hosts, opts.batch)
    changed_batch = (opts.changed - 1) // opts.batch
    tmp = tempfile.mkdtemp(prefix="kt-fleet-cost-")
    if opts.keep:
        os.makedirs(opts.keep, exist_ok=True)
    rows = []
    conditions = {"nproc": os.cpu_count(), "cpu": cpu_model(), "kernel": platform.release(),
                  "date": time.strftime("%Y-%m-%d %H:%M"), "load": [loadavg()]}
    try:
        deb = os.path.abspath(opts.deb) if opts.deb else None
        if not deb:
            print("building the package ...", file=sys.stderr)
            deb = package.build_host(os.path.join(tmp, "out"))
            if opts.keep:  # for --deb next time
                shutil.copy(deb, opts.keep)
        buildings = [building(n) for n in range(1, opts.hosts + 1)]
        print("standing up %d PBX hosts ..." % opts.hosts, file=sys.stderr)
        with fleet.Fleet(buildings, "kta-0001", "cloud-Pass.1", "flat-Pass.2") as f:
            f.controller.write_inventory(
                {"vault_kt_dahua_set_kta_pwd": "cloud-Pass.1",
                 "vault_kt_dahua_set_apartment_password": "flat-Pass.2"},
                [(h.name, h.address,
                  {"kt_dahua_set_ip_intercom": d.address,
                   "kt_dahua_set_password_intercom": "{{ vault_kt_dahua_set_password_intercom }}"},
                  {"vault_kt_dahua_set_password_intercom": d.password})
                 for h, d in zip(f.hosts, f.doors)])
            meter = Meter(use_cgroup=not opts.rusage)
            names = [h.name for h in f.hosts]

            def rollout(kind, key, what):
                log = os.path.join(tmp, "%s.callback.jsonl" % key)
                env = dict(f.controller.env(), ANSIBLE_CALLBACK_PLUGINS=CALLBACKS,
                           ANSIBLE_CALLBACKS_ENABLED="kt_task_cost", KT_TASK_COST_LOG=log)
                if opts.ansible_cfg:
                    env["ANSIBLE_CONFIG"] = os.path.abspath(opts.ansible_cfg)
                extra = []
                if opts.verbose:
                    env["ANSIBLE_CALLBACKS_ENABLED"] += ",ansible.posix.profile_tasks"
                    extra = ["-v"]
                argv = f.controller.playbook_argv(
                    ["-e", "kt_dahua_set_deb=" + deb, "-e", "kt_dahua_set_run=true",
                     "-e", "kt_dahua_set_serial=%d" % opts.batch] + extra)
                calls = {h.name: len(h.systemctl_calls()) for h in f.hosts}
                pids = {h.name: h.asterisk_pid() for h in f.hosts}
                timeout = max(fleet.PLAYBOOK_TIMEOUT, 300 * len(sizes))
                rc, output, wall, cpu, started, by_rusage = meter.run(argv, env, f.controller.dir,
                                                                      timeout)
                conditions["load"].append(loadavg())
                restarted = sorted(h.name for h in f.hosts if any(
                    c["sudo"] == TOOL_RESTART for c in h.systemctl_calls()[calls[h.name]:]))
                new_pid = sorted(h.name for h in f.hosts if h.asterisk_pid() != pids[h.name])
                startup, batches, tasks, end = shares(log, started, wall, cpu)
                row = {"kind": kind, "key": key, "rollout": what, "rc": rc, "wall": wall,
                       "cpu": cpu, "by_rusage": by_rusage,
                       "startup": startup, "batches": batches, "tasks": tasks, "end": end,
                       "restarted": restarted, "new_asterisk": new_pid,
                       "verdicts": verdicts(output, names)}
                rows.append(row)
                if opts.keep:
                    with open(os.path.join(opts.keep, key + ".out"), "w") as out_file:
                        out_file.write(output)
                    shutil.copy(log, opts.keep)
                print("%s: rc %s, %.1f s, CPU %.2f s, restarted %s, verdicts %s" % (
                    what, rc, wall, cpu, restarted or "none", row["verdicts"]), file=sys.stderr)
                if rc != 0:
                    print(output[-3000:], file=sys.stderr)

            rollout("a", "a", "(a) first run: install, settings, run")
            changed = buildings[opts.changed - 1]
            for i in range(1, opts.repeat + 1):
                rollout("b", "b%d" % i, "(b%d) nightly sync, nothing changed" % i)
                # A flat more each time: 108, 107, ... beside 101 to 103 and 109#99.
                flat = "%d" % (100 * opts.changed + 9 - i)
                changed = dict(changed, records=changed["records"] + [record(flat)])
                f.doors[opts.changed - 1].set_building(changed)
                rollout("c", "c%d" % i, "(c%d) nightly sync, flat %s added at pbx-%d's station"
                        % (i, flat, opts.changed))
            summaries = {}
            for n in sorted({opts.hosts, opts.summary_hosts} - {0}):
                summaries[n] = summary_cost(f, meter, n, tmp)
        report(rows, opts, sizes, changed_batch, meter, conditions, summaries)
        if opts.json:
            with open(opts.json, "w") as out_file:
                json.dump({"hosts": opts.hosts, "batch": opts.batch, "sizes": sizes,
                           "meter": meter.describe(), "conditions": conditions,
                           "summaries": summaries, "rollouts": rows}, out_file, indent=1)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def summary_cost(f, meter, hosts, tmp):
    """CPU s of the role's summary task over an inventory of this many hosts
    in the fleet's shape (the fleet's inventory, overwritten: after the
    rollouts), the quickest of three."""
    print("the summary over %d hosts ..." % hosts, file=sys.stderr)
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


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def in_batches(row):
    return sum(b["cpu"] for b in row["batches"])


def fixed(row):
    """What a rollout costs whatever its size: start-up and end."""
    parts = [p for p in (row["startup"], row["end"]) if p]
    return sum(p["wall"] for p in parts), sum(p["cpu"] for p in parts)


def report(rows, opts, sizes, changed_batch, meter, conditions, summaries):
    hosts = opts.hosts
    print("\n%d hosts in batches of %s; controller CPU counted %s." % (
        hosts, "+".join(map(str, sizes)), meter.describe()))
    if opts.ansible_cfg:
        print("ansible.cfg: %s" % opts.ansible_cfg)
    if opts.verbose:
        print("With -v and ansible.posix.profile_tasks.")
    print("Machine: %s CPUs (%s), Linux %s, %s; load average (1, 5, 15 min) before and after"
          " each rollout: %s." % (conditions["nproc"], conditions["cpu"], conditions["kernel"],
                                  conditions["date"], "; ".join(conditions["load"])))
    print("\n| rollout | rc | wall s | start-up s | wall per batch s | controller CPU s"
          " | CPU per host s | in batches, per host s | by rusage s | restarted | verdicts |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    for r in rows:
        print("| %s | %s | %.1f | %s | %s | %.1f | %.2f | %s | %.1f | %s | %s |" % (
            r["rollout"], "timeout" if r["rc"] is None else r["rc"], r["wall"],
            "%.1f" % r["startup"]["wall"] if r["startup"] else "-",
            " / ".join("%.1f" % b["wall"] for b in r["batches"]) or "-", r["cpu"],
            r["cpu"] / hosts, "%.2f" % (in_batches(r) / hosts) if r["batches"] else "-",
            r["by_rusage"],
            "-" if r["kind"] == "a" else "%d %s" % (len(r["restarted"]),
                                                   ",".join(r["restarted"])),
            ", ".join("%s %d" % kv for kv in sorted(r["verdicts"].items()))))

    # Of each kind, the quickest: the machine's other work only ever adds.
    quickest = {}
    for r in rows:
        if r["kind"] not in quickest or r["cpu"] < quickest[r["kind"]]["cpu"]:
            quickest[r["kind"]] = r
    complete = all(r["rc"] == 0 and len(r["batches"]) == len(sizes) for r in rows)
    if complete and len(quickest) == 3:
        project(rows, quickest, opts, sizes, changed_batch, summaries)
    else:
        print("\nNo projection: a rollout failed or did not go through all its batches.")

    for r in (quickest[k] for k in sorted(quickest)):
        cost = sorted(r["tasks"].items(), key=lambda kv: -kv[1]["cpu"])[:opts.tasks or None]
        if not r["startup"]:
            continue  # the callback noted nothing
        print("\n%s: the costliest tasks (controller CPU and wall, summed over batches;"
              " before them, start-up %.1f s CPU)" % (r["rollout"], r["startup"]["cpu"]))
        print("| task | starts | CPU s | CPU per host s | wall s |")
        print("|---|--:|--:|--:|--:|")
        for name, t in cost:
            print("| %s | %d | %.2f | %.3f | %.1f |" % (name, t["starts"], t["cpu"],
                                                      t["cpu"] / hosts, t["wall"]))


def project(rows, quickest, opts, sizes, changed_batch, summaries):
    """300 buildings in batches of `batch`: the start-up and end once, then
    each batch as measured (a full batch's wall, the CPU per host), from the
    quickest rollout of each kind; plus what the summary task, which goes
    over every host of the play, adds each batch at 300 hosts."""
    batches = math.ceil(PROJECTED / opts.batch)
    hosts = opts.hosts
    full = [i for i, n in enumerate(sizes) if n == opts.batch] or list(range(len(sizes)))
    growth = 0.0
    if summaries.get(PROJECTED) is not None and summaries.get(hosts) is not None:
        growth = summaries[PROJECTED] - summaries[hosts]
    print("\n%d buildings in batches of %d: %d batches (start-up and end once, then each"
          " batch as measured here; of each kind the rollout that took least CPU: %s):"
          % (PROJECTED, opts.batch, batches,
             ", ".join(quickest[k]["key"] for k in sorted(quickest))))
    if growth:
        print("  The role's summary of every building (%r) took %.2f s of CPU over %d hosts"
              " and %.2f s over %d: %d x %.2f s more CPU and wall, counted below as"
              " \"summary\"." % (SUMMARY_TASK, summaries[hosts], hosts, summaries[PROJECTED],
                                 PROJECTED, batches, growth))
    else:
        print("  The summary's growth with the inventory is not counted (--summary-hosts).")

    def line(what, wall_terms, cpu_terms):
        wall_terms = wall_terms + [(batches, growth, "summary")]
        cpu_terms = cpu_terms + [(batches, growth, "summary")]
        print("- %s: wall %.0f min (%s), controller CPU %.0f s = %.2f s per building (%s)" % (
            what, sum(n * x for n, x, _ in wall_terms) / 60, terms(wall_terms),
            sum(n * x for n, x, _ in cpu_terms), sum(n * x for n, x, _ in cpu_terms) / PROJECTED,
            terms(cpu_terms)))

    for key in ("a", "b"):
        r = quickest[key]
        wall_fixed, cpu_fixed = fixed(r)
        per_batch = sum(r["batches"][i]["wall"] for i in full) / len(full)
        line(r["rollout"], [(batches, per_batch, "batch"), (1, wall_fixed, "start-up, end")],
             [(PROJECTED, in_batches(r) / hosts, "host"), (1, cpu_fixed, "start-up, end")])
    # One changed building among 300: its batch as (c) measured it, the
    # others as the unchanged sync's. The changed building's own CPU is what
    # its batch cost beyond the same batch in (b), plus an unchanged host's
    # share of that batch: like against like, as the first batch of a
    # rollout costs more per host than the others; of each, the least seen.
    b, c = quickest["b"], quickest["c"]
    wall_fixed, cpu_fixed = fixed(c)
    unchanged_wall = sum(b["batches"][i]["wall"] for i in full) / len(full)
    unchanged_host = in_batches(b) / hosts
    batch_b = min((r["batches"][changed_batch] for r in rows if r["kind"] == "b"),
                  key=lambda x: x["cpu"])
    batch_c = min((r["batches"][changed_batch] for r in rows if r["kind"] == "c"),
                  key=lambda x: x["cpu"])
    share = batch_b["cpu"] / sizes[changed_batch]
    changed_host = batch_c["cpu"] - batch_b["cpu"] + share
    line(c["rollout"], [(batches - 1, unchanged_wall, "batch"),
                        (1, batch_c["wall"], "the changed building's batch"),
                        (1, wall_fixed, "start-up, end")],
         [(PROJECTED - 1, unchanged_host, "host"), (1, changed_host, "the changed building"),
          (1, cpu_fixed, "start-up, end")])
    print("  The changed building's CPU: its batch in (c), %.2f s, less the same batch in (b),"
          " %.2f s, plus a host's share of that, %.2f s." % (batch_c["cpu"], batch_b["cpu"],
                                                            share))
    for kind in ("b", "c"):
        seen = sorted(r["cpu"] / hosts for r in rows if r["kind"] == kind)
        print("  (%s) CPU per host over its %d rollouts: %s s." % (
            kind, len(seen), ", ".join("%.2f" % x for x in seen)))


def terms(parts):
    return " + ".join("%d x %.2f s %s" % (n, x, what) if n != 1 else "%.2f s %s" % (x, what)
                      for n, x, what in parts)


if __name__ == "__main__":
    main()
