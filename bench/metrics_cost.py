"""What one `kt-dahua-set-guard metrics` costs: CPU (user and system, the
guard and what it starts) and wall time per call, over a loop of calls of
the real binary into temporary folders.

    python3 bench/metrics_cost.py build/kt-dahua-set-guard [--calls N]

As the timer runs it: the host's own Asterisk, whatever it is (absent, one
`systemctl is-active` and nothing more; up, three console questions too)."""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("guard")
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()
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
    user = (after.ru_utime - before.ru_utime) / args.calls
    system = (after.ru_stime - before.ru_stime) / args.calls
    print("calls: %d" % args.calls)
    print("CPU per call: %.1f ms (user %.1f ms, system %.1f ms)"
          % ((user + system) * 1e3, user * 1e3, system * 1e3))
    print("wall per call: median %.1f ms, 95th percentile %.1f ms, max %.1f ms"
          % (statistics.median(walls) * 1e3,
             statistics.quantiles(walls, n=20)[-1] * 1e3, max(walls) * 1e3))


if __name__ == "__main__":
    main()
