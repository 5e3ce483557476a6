"""What one `kt-dahua-set-guard metrics` costs: CPU (user and system, the
guard and what it starts) and wall time per call, over a loop of calls of
the real binary into temporary folders.

    python3 bench/metrics_cost.py build/kt-dahua-set-guard [--calls N]

As the timer runs it: the host's own Asterisk, whatever it is (absent, one
`systemctl is-active` and nothing more; up, three console questions too).

    python3 bench/metrics_cost.py GUARD --beside-asterisk [--calls N]

does the same (as root) on a PBX host of the fleet harness (kttest.fleet),
whose real Asterisk from the cached Debian root answers the console; its
`systemctl` is the harness's stand-in, whose own cost is given beside."""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LIB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "lib")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("guard", nargs="?")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--beside-asterisk", action="store_true")
    parser.add_argument("--stand-in", action="store_true")  # within the host, its systemctl
    args = parser.parse_args()
    if args.stand_in:
        stand_in_cost(args.calls)
        return
    if args.beside_asterisk:
        beside_asterisk(args.guard, args.calls)
        return
    tmp = tempfile.mkdtemp(prefix="kt-metrics-bench-")
    try:
        textfiles = os.path.join(tmp, "textfiles")
        os.mkdir(textfiles)
        argv = [args.guard, "metrics", "--state", os.path.join(tmp, "state"),
                "--textfile-dir", textfiles]
        walls = []
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        for _ in range(args.calls):
            start = time.perf_counter()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, timeout=120)
            walls.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    finally:
        shutil.rmtree(tmp)
    say(args.calls, before, after, walls)


def say(calls, before, after, walls):
    user = (after.ru_utime - before.ru_utime) / calls
    system = (after.ru_stime - before.ru_stime) / calls
    print("calls: %d" % calls)
    print("CPU per call: %.1f ms (user %.1f ms, system %.1f ms)"
          % ((user + system) * 1e3, user * 1e3, system * 1e3))
    print("wall per call: median %.1f ms, 95th percentile %.1f ms, max %.1f ms"
          % (statistics.median(walls) * 1e3,
             statistics.quantiles(walls, n=20)[-1] * 1e3, max(walls) * 1e3))


def stand_in_cost(calls):
    """What the service manager's one question costs on this host."""
    walls = []
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(calls):
        start = time.perf_counter()
        subprocess.run(["systemctl", "is-active", "asterisk"], stdout=subprocess.DEVNULL,
                       timeout=60)
        walls.append(time.perf_counter() - start)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    say(calls, before, after, walls)


def beside_asterisk(guard, calls):
    """This loop run inside a one-building fleet's PBX host, where Asterisk
    runs on its stock files (no trunk, no apartments: the console's
    questions all the same); then the stand-in systemctl alone."""
    sys.path.insert(0, LIB)
    from kttest import fleet
    from kttest.fixtures import record
    building = {"records": [record("8001", "VTO")], "password": "bench-pw"}
    with fleet.Fleet([building], "kta-bench", "kta-bench-pw", "flat-pw") as pbx:
        host = pbx.hosts[0]
        shutil.copy(guard, os.path.join(host.dir, "kt-dahua-set-guard"))
        inside = fleet.BASE + "/src/bench/metrics_cost.py"
        for what, argv in (
                ("the guard's look, Asterisk up",
                 [fleet.BASE + "/kt-dahua-set-guard", "--calls", str(calls)]),
                ("the stand-in's systemctl is-active asterisk, alone",
                 ["--stand-in", "--calls", str(calls)])):
            print(what + ":")
            done = host.run([fleet.INSIDE_PYTHON, inside] + argv, timeout=30 + 3 * calls)
            print(done.stdout + done.stderr, end="")
            if done.returncode != 0:
                raise SystemExit(done.returncode)


if __name__ == "__main__":
    main()
