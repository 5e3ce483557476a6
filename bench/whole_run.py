#!/usr/bin/env python3
"""Whole-run benchmark: kt-dahua-set against a simulated door station.

For each configuration (N monitor records, L ms from each request to its
answer) it starts a door station afresh for every client, and measures on it:
  - the real binary, one run as root in a private copy of /etc (the tool's
    fixed paths), its restart command a stand-in that records the tool's
    memory while the tool waits for it;
  - the floor, (2N + 2) x L: two requests per query, one count query and one
    query per record, each answer L ms late;
  - an ideal client (kt-bench-ideal, raw sockets, the same Digest exchange),
    blocked while it waits as the tool is, once with two connections per
    query (a new one for the answer to the challenge, as the tool does: the
    tool's twin) and once with one kept-alive connection per query, to show
    what reuse would save. Where there is latency, also the one-connection
    client waiting busy, which spares it the wake-up of an idle CPU: that
    one shows what the station itself allows;
  - what an installer would write instead: a shell loop of
    `curl --digest -u admin:PASS URL`, one process per URL;
  - at N = 0, an empty program linked to the tool's libraries
    (kt-bench-linked): the start that every run pays before its own work.
With --compare BUILD, another build's kt-dahua-set (an older tree's) runs
too, interleaved with this one on the same stations.
The station is kt-bench-station, a single-threaded C++ stand-in whose own
cost per request is a few microseconds; --station python uses the tests'
simulator instead, to show what it would add. The script prints a table,
then each target with its verdict. Nothing here is a test: the figures depend
on the machine and how busy it is, and the ratios are what to read.

Run as root (it needs a mount namespace), with the test tooling on the path
(scripts/bench.sh does both): PYTHONPATH=tests/lib bench/whole_run.py BUILD_DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from kttest import sudo
from kttest.host import Layer, Mounts
from kttest.launch import SIMULATOR, start_listening
from kttest.machine import cpu_model
from kttest.processes import end, wait_bounded

PASSWORD = "admin-secret"
REALM = "Login to VTO0000000000001"
INSIDE = "KT_BENCH_INSIDE"
RUN_LIMIT = 900  # seconds; no measured run may take longer
PROFILE_N = 5000
SYSCALL_N = 1000

# (N, L ms, with the curl loop)
CONFIGS = [
    (0, 0, True),
    (10, 0, True),
    (1000, 0, True),
    (1000, 5, True),
    (5000, 0, True),
    (10000, 0, False),
]
SMOKE = [(0, 0, True), (10, 0, True), (10, 5, True)]


def record(i):
    """Monitor record i: every tenth a real apartment (#99), the others virtual.
    kt-bench-station serves the same bytes."""
    room = i % 60000 + 1
    number = "%d#99" % room if i % 10 == 9 else "%d" % room
    return ("record.RecNo=%d\r\nrecord.Type=VTH\r\nrecord.VTLongNumber=%s\r\n"
            "record.VTShortNumber=%d\r\n" % (i + 1, number, room))


def count_url(address):
    return "http://%s/cgi-bin/recordFinder.cgi?action=getQuerySize&name=VideoTalkContact" % address


def record_url(address, n):
    return "http://%s/cgi-bin/recordUpdater.cgi?action=get&name=VideoTalkContact&recno=%d" % (
        address, n)


# --- The door station ---------------------------------------------------------

class Station:
    def __init__(self, kind, build, work, n, latency_ms):
        self.stats_path = os.path.join(work, "stats.json")
        if os.path.exists(self.stats_path):
            os.unlink(self.stats_path)
        common = ["--password", PASSWORD, "--realm", REALM, "--stats", self.stats_path,
                  "--lifetime", str(RUN_LIMIT + 60)]
        if kind == "python":
            building = os.path.join(work, "building.json")
            with open(building, "w", encoding="utf-8") as f:
                json.dump({"records": [record(i) for i in range(n)]}, f)
            argv = SIMULATOR + ["--building", building,
                    "--latency", "%g" % (latency_ms / 1000.0)] + common
        else:
            argv = [os.path.join(build, "kt-bench-station"), "--records", str(n),
                    "--latency-us", str(int(latency_ms * 1000))] + common
        self.proc, self.address = start_listening(argv)
        self.host, port = self.address.rsplit(":", 1)
        self.port = int(port)

    def stop(self):
        """Stops it; gives its counts of connections and requests."""
        end(self.proc)
        self.proc.stdout.close()
        with open(self.stats_path, encoding="utf-8") as f:
            return json.load(f)


# --- Clients ----------------------------------------------------------------

def spawn(argv, env, stdout, stderr):
    return os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_DUP2, stdout.fileno(), 1),
        (os.POSIX_SPAWN_DUP2, stderr.fileno(), 2),
    ])


def timed(argv, env, stdout, stderr):
    """argv run to its end: its status, wall time and CPU time."""
    start = time.perf_counter()
    pid = spawn(argv, env, stdout, stderr)
    status, usage = wait_bounded(pid, RUN_LIMIT)
    return status, time.perf_counter() - start, usage.ru_utime + usage.ru_stime


class Sandbox:
    """/etc overlaid inside this process's own mount namespace."""

    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self.dir = tempfile.mkdtemp(prefix="kt-bench-")
        self.bin = os.path.join(self.dir, "bin")
        self.cwd = os.path.join(self.dir, "cwd")
        self.memory = os.path.join(self.dir, "memory")
        self.path = self.bin + ":/usr/bin:/bin"
        for d in (self.bin, self.cwd):
            os.mkdir(d)
        # The mounts a test host makes, here in this process's own namespace.
        mounts = Mounts()
        mounts.overlay("/etc", Layer(os.path.join(self.dir, "upper"), "/etc"))
        mounts.run_lock()
        subprocess.run(["/bin/sh", "-c", mounts.shell()], check=True)
        os.makedirs("/etc/asterisk", exist_ok=True)
        os.makedirs("/etc/kt-dahua-set", exist_ok=True)
        # The tool waits for its restart command, so this reads its memory at
        # the end of its work, with every library it uses mapped. Built-ins
        # only: the stand-in must cost next to nothing.
        sudo.install(self.bin,
                     "while IFS= read -r line; do\n"
                     "  case $line in VmHWM:*|RssAnon:*|RssFile:*|RssShmem:*)"
                     " printf '%%s\\n' \"$line\";; esac\n"
                     "done < /proc/$PPID/status > %s\n" % self.memory)

    def run_tool(self, address, wrapper=(), binary=None):
        """One run of this build's tool, or of another's binary."""
        with open(os.open("/etc/kt-dahua-set/kta_config.json",
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump({"kta_uid": "cloud-user", "kta_pwd": "cloud-pass",
                       "ip_intercom": address, "password_intercom": PASSWORD}, f)
        if os.path.exists(self.memory):
            os.unlink(self.memory)
        os.chdir(self.cwd)
        argv = [*wrapper, binary or self.binary]
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            status, wall, cpu = timed(argv, {"PATH": self.path}, out, err)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        if status != 0 or not stdout.endswith(b"Done!\n"):
            raise RuntimeError("the tool failed (%d): %s" % (status, stderr.decode(errors="replace")))
        memory = {}
        with open(self.memory) as f:
            for line in f:
                key, value = line.split(":", 1)
                memory[key] = int(value.split()[0])
        if set(memory) != {"VmHWM", "RssAnon", "RssFile", "RssShmem"}:
            raise RuntimeError("the restart stand-in read no memory figures: %r" % memory)
        # File-backed pages only grow during a run, so what the peak holds
        # beyond them at the end is private: heap, stack, written data.
        private = memory["VmHWM"] - memory["RssFile"] - memory["RssShmem"]
        return {"wall": wall, "cpu": cpu,
                "private_kib": private, "libraries_kib": memory["RssFile"],
                "peak_kib": memory["VmHWM"],
                "wizard_kib": os.path.getsize("/etc/asterisk/pjsip_wizard.conf") / 1024,
                "monitors": stdout.count("Найден монитор".encode())}

    def close(self):
        os.chdir("/")
        subprocess.run(["umount", "/etc"], check=False)
        subprocess.run(["umount", "/run"], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)


def curl_loop(work, urls):
    """The shell loop an installer would write: one curl process per URL."""
    script = os.path.join(work, "loop.sh")
    with open(script, "w") as f:
        f.write('for url in "$@"; do\n'
                '  curl -s -f -o /dev/null --digest -u "admin:$PW" "$url" || exit 1\n'
                'done\n')
    env = {"PATH": "/usr/bin:/bin", "PW": PASSWORD}
    with open(os.devnull, "w") as null, tempfile.TemporaryFile() as err:
        status, wall, cpu = timed(["/bin/sh", script, *urls], env, null, err)
        if status != 0:
            err.seek(0)
            raise RuntimeError("the curl loop failed (%d): %s" % (status, err.read()))
    return {"wall": wall, "cpu": cpu}


def linked_floor(build):
    """An empty program linked as the tool is: what starting those libraries costs."""
    with open(os.devnull, "w") as null:
        status, wall, cpu = timed([os.path.join(build, "kt-bench-linked")],
                                  {"PATH": "/usr/bin:/bin"}, null, null)
    if status != 0:
        raise RuntimeError("kt-bench-linked failed (%d)" % status)
    return {"wall": wall, "cpu": cpu}


def ideal_client(build, station, n, mode, wait="block"):
    argv = [os.path.join(build, "kt-bench-ideal"), "--host", station.host,
            "--port", str(station.port), "--records", str(n), "--password", PASSWORD,
            "--realm", REALM, "--mode", mode, "--wait", wait]
    done = subprocess.run(argv, stdout=subprocess.PIPE, timeout=RUN_LIMIT, check=True)
    return json.loads(done.stdout)


# --- The run ------------------------------------------------------------------

def measure(args, sandbox, work, n, latency_ms, with_curl):
    row = {"n": n, "latency_ms": latency_ms, "requests": 2 * n + 2,
           "floor": (2 * n + 2) * latency_ms / 1000.0}

    def keep(name, result):
        # The quickest of the repeats: the one least disturbed by whatever
        # else the machine was doing.
        best = row.get(name)
        if best is None or result["wall"] < best["wall"]:
            row[name] = result
        if best is not None:
            row[name]["cpu"] = min(best["cpu"], result["cpu"])

    def on_station(name, client):
        station = Station(args.station, args.build, work, n, latency_ms)
        try:
            result = client(station)
        finally:
            result["station"] = station.stop()
        keep(name, result)

    for _ in range(args.repeat):
        on_station("tool", lambda s: sandbox.run_tool(s.address))
        if row["tool"]["monitors"] != n:
            raise RuntimeError("the tool found %d monitors of %d" % (row["tool"]["monitors"], n))
        if args.compare:
            # The same stations and sandbox, another build's binary in between.
            other = os.path.join(args.compare, "kt-dahua-set")
            on_station("compared", lambda s: sandbox.run_tool(s.address, binary=other))
        if n == 0:
            keep("linked", linked_floor(args.build))
        on_station("ideal2", lambda s: ideal_client(args.build, s, n, "two"))
        on_station("ideal1", lambda s: ideal_client(args.build, s, n, "one"))
        if latency_ms > 0:
            on_station("busy1", lambda s: ideal_client(args.build, s, n, "one", "busy"))
    if with_curl and not args.no_curl:
        on_station("curl", lambda s: curl_loop(work, [count_url(s.address)] +
                                               [record_url(s.address, i) for i in range(n)]))
    return row


def twin(row):
    """The ideal client that makes its connections as the tool does: a new one
    for the answer to each challenge."""
    return row["ideal2"]


def fmt(value, digits=3):
    return "-" if value is None else ("%.*f" % (digits, value))


def ratio(a, b):
    return None if not b else a / b


def print_table(rows):
    header = ["N", "L ms", "tool s", "floor s", "tool/floor", "conn/query",
              "ideal2 s", "ideal1 s", "busy1 s", "busy/floor", "ideal2/floor", "tool/ideal2",
              "curl s", "curl/tool", "CPU us/req", "private KiB", "wizard KiB", "libs KiB"]
    table = [header]
    for r in rows:
        tool, ideal = r["tool"], twin(r)
        table.append([
            str(r["n"]), str(r["latency_ms"]), fmt(tool["wall"]), fmt(r["floor"]),
            fmt(ratio(tool["wall"], r["floor"])),
            fmt(tool["station"]["connections"] / (r["n"] + 1), 2),
            fmt(r["ideal2"]["wall"]), fmt(r["ideal1"]["wall"]),
            fmt(r["busy1"]["wall"] if "busy1" in r else None),
            fmt(ratio(r["busy1"]["wall"], r["floor"]) if "busy1" in r else None),
            fmt(ratio(ideal["wall"], r["floor"])), fmt(ratio(tool["wall"], ideal["wall"])),
            fmt(r.get("curl", {}).get("wall")),
            fmt(ratio(r["curl"]["wall"], tool["wall"]) if "curl" in r else None, 1),
            fmt(tool["cpu"] / r["requests"] * 1e6, 0),
            str(tool["private_kib"]), fmt(tool["wizard_kib"], 0), str(tool["libraries_kib"]),
        ])
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    lines = ["| " + " | ".join(c.rjust(w) for c, w in zip(row, widths)) + " |" for row in table]
    lines.insert(1, "|" + "|".join("-" * (w + 1) + ":" for w in widths) + "|")
    print("\n".join(lines))


def verdicts(rows):
    """Each target with the figures behind it."""
    by = {(r["n"], r["latency_ms"]): r for r in rows}
    out = []

    def target(text, held):
        out.append(("holds" if held else "MISSED") + ": " + text)

    if (1000, 5) in by:
        r = by[(1000, 5)]
        t = r["tool"]["wall"] / twin(r)["wall"]
        target("N=1000 L=5: tool within 2 %% of its twin, the ideal client with two"
               " connections per query (%.3f x)" % t, t <= 1.02)
        i = r["busy1"]["wall"] / r["floor"]
        target("N=1000 L=5: ideal client within 5 %% of the floor (%.3f x waiting busy;"
               " %.3f x blocked with two connections per query, as the tool waits)"
               % (i, twin(r)["wall"] / r["floor"]), i <= 1.05)
    if (5000, 0) in by and "curl" in by[(5000, 0)]:
        r = by[(5000, 0)]
        c = r["curl"]["wall"] / r["tool"]["wall"]
        target("N=5000 L=0: tool at least 10 x below the curl loop (%.1f x; tool CPU %.0f us"
               " per request)" % (c, r["tool"]["cpu"] / r["requests"] * 1e6), c >= 10)
    if (10, 0) in by and (10000, 0) in by:
        a, b = by[(10, 0)]["tool"], by[(10000, 0)]["tool"]
        grow = (b["private_kib"] / a["private_kib"] - 1) * 100
        target("private memory flat within 10 %% from N=10 to N=10000 (%d -> %d KiB, %+.1f %%)"
               % (a["private_kib"], b["private_kib"], grow), grow <= 10)
    if (1000, 0) in by and (10000, 0) in by:
        a, b = by[(1000, 0)]["tool"]["cpu"], by[(10000, 0)]["tool"]["cpu"]
        target("CPU linear: N=10000 at most 10.5 x N=1000 (%.2f x)" % (b / a), b <= a * 10.5)
    if (0, 0) in by:
        w = by[(0, 0)]["tool"]["wall"]
        target("count 0: a whole run under 10 ms (%.1f ms; an empty program linked to the same"
               " libraries: %.1f ms)" % (w * 1000, by[(0, 0)]["linked"]["wall"] * 1000), w < 0.010)
    return out


def comparison(rows, other):
    """This build's tool beside the other's, run interleaved on the same stations."""
    lines = ["this build's tool against %s's, quickest of each:" % other]
    for r in rows:
        a, b = r["tool"], r["compared"]
        lines.append("  N=%d L=%d: %.1f ms against %.1f ms (%.3f x); CPU %.1f ms against %.1f ms;"
                     " private %d KiB against %d KiB" % (
                         r["n"], r["latency_ms"], a["wall"] * 1000, b["wall"] * 1000,
                         a["wall"] / b["wall"], a["cpu"] * 1000, b["cpu"] * 1000,
                         a["private_kib"], b["private_kib"]))
    return lines


def profile(args, sandbox, work, out_path):
    """Where the tool's CPU time goes at N=PROFILE_N, L=0: perf, sampled by
    time, and the system calls per query of the tool and the ideal client."""
    data = os.path.join(work, "perf.data")
    station = Station(args.station, args.build, work, PROFILE_N, 0)
    try:
        # perf and strace put their own folder first on PATH; env sets it
        # back, so that the tool finds the stand-in sudo.
        sandbox.run_tool(station.address, wrapper=[
            shutil.which("perf"), "record", "-q", "-F", "2000", "-e", "cpu-clock",
            "--call-graph", "dwarf,16384", "-o", data, "--", "/usr/bin/env",
            "PATH=" + sandbox.path])
    finally:
        station.stop()
    # Sorted by command too, and filtered here: perf's --comm would drop
    # what the tool shares with the env and sudo processes (kernel, libc).
    report = ["perf", "report", "-i", data, "--stdio", "-g", "none"]
    parts = [
        ("CPU time by object (self)", ["--no-children", "--sort", "comm,dso"]),
        ("CPU time by function, with what it calls (at least 2 %)",
         ["--children", "--sort", "comm,sym", "--percent-limit", "2"]),
    ]
    with open(out_path, "w") as f:
        f.write("kt-dahua-set at N=%d, L=0: perf record -e cpu-clock -F 2000, dwarf call graphs\n"
                % PROFILE_N)
        for title, extra in parts:
            done = subprocess.run(report + extra, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, check=True)
            # Addresses in libraries without symbols say nothing.
            lines = [ln for ln in done.stdout.splitlines()
                     if " kt-dahua-set " in ln and "] 0x0000" not in ln]
            f.write("\n== %s ==\n%s\n" % (title, "\n".join(lines)))
        for name, client in syscall_clients(args, sandbox, work):
            f.write("\n== system calls per query: %s (strace -c, N=%d) ==\n%s"
                    % (name, SYSCALL_N, client()))


def syscall_clients(args, sandbox, work):
    counts = os.path.join(work, "strace.txt")
    strace = [shutil.which("strace"), "-f", "-c", "-o", counts]

    def per_query(run):
        station = Station(args.station, args.build, work, SYSCALL_N, 0)
        try:
            run(station)
        finally:
            station.stop()
        lines = []
        with open(counts) as f:
            for line in f:
                fields = line.split()
                # "% time  seconds  usecs/call  calls  [errors]  syscall"
                if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
                    lines.append((int(fields[3]), fields[-1]))
        lines.sort(reverse=True)
        total = sum(calls for calls, _ in lines) / (SYSCALL_N + 1)
        shown = ["  %6.2f  %s" % (calls / (SYSCALL_N + 1), name) for calls, name in lines
                 if calls >= SYSCALL_N / 2]
        return "  %6.2f  in all, start and files included\n%s\n" % (total, "\n".join(shown))

    def tool():
        return per_query(lambda s: sandbox.run_tool(
            s.address, wrapper=strace + ["--", "/usr/bin/env", "PATH=" + sandbox.path]))

    def ideal():
        def run(station):
            argv = strace + [os.path.join(args.build, "kt-bench-ideal"), "--host", station.host,
                             "--port", str(station.port), "--records", str(SYSCALL_N),
                             "--password", PASSWORD, "--realm", REALM, "--mode", "two"]
            subprocess.run(argv, stdout=subprocess.DEVNULL, timeout=RUN_LIMIT, check=True)
        return per_query(run)

    return [("the tool", tool), ("the ideal client, two connections per query", ideal)]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", help="build folder with kt-dahua-set, kt-bench-station, kt-bench-ideal")
    p.add_argument("--station", choices=("fast", "python"), default="fast",
                   help="the door station: kt-bench-station, or the tests' simulator")
    p.add_argument("--smoke", action="store_true", help="small configurations only")
    p.add_argument("--sizes", help="only these configurations, as N:L,N:L (L in ms), without"
                   " the curl loop; 100000:0 shows the largest building the tool takes")
    p.add_argument("--no-curl", action="store_true", help="leave out the curl loop")
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of the tool and of each ideal client, interleaved; the quickest"
                   " counts (default 3; the curl loop runs once)")
    p.add_argument("--profile", help="also profile the tool at N=%d with perf into this file"
                   % PROFILE_N)
    p.add_argument("--json", help="also write every figure to this file")
    p.add_argument("--compare", metavar="BUILD",
                   help="also run the kt-dahua-set of another build folder (an older tree's,"
                   " say), interleaved with this one on the same stations, and set the two side"
                   " by side")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    if args.compare:
        args.compare = os.path.abspath(args.compare)
    for path in (args.json, args.profile):
        if path:
            open(path, "a").close()  # fail now, not after the run
    if os.geteuid() != 0:
        sys.exit("whole_run.py: run as root (it needs a mount namespace)")
    if os.environ.get(INSIDE) != "1":
        # A mount namespace of its own, so /etc can be overlaid for the tool.
        env = dict(os.environ, **{INSIDE: "1"})
        os.execvpe("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env)
    if args.json:
        args.json = os.path.abspath(args.json)
    if args.profile:
        args.profile = os.path.abspath(args.profile)

    sandbox = Sandbox(os.path.join(args.build, "kt-dahua-set"))
    work = tempfile.mkdtemp(prefix="kt-bench-work-")
    rows = []
    try:
        configs = SMOKE if args.smoke else CONFIGS
        if args.sizes:
            configs = [(int(n), int(l), False)
                       for n, l in (size.split(":") for size in args.sizes.split(","))]
        for n, latency_ms, with_curl in configs:
            print("measuring N=%d L=%d ms ..." % (n, latency_ms), file=sys.stderr, flush=True)
            rows.append(measure(args, sandbox, work, n, latency_ms, with_curl))
        print("machine: %s, %d cores, Linux %s; station: %s"
              % (cpu_model(), os.cpu_count(), os.uname().release, args.station))
        print()
        print_table(rows)
        print()
        for line in verdicts(rows):
            print(line)
        if args.compare:
            print()
            for line in comparison(rows, args.compare):
                print(line)
        sys.stdout.flush()
        if args.json:
            with open(args.json, "w") as f:
                json.dump(rows, f, indent=1)
        if args.profile:
            print("profiling N=%d ..." % PROFILE_N, file=sys.stderr, flush=True)
            profile(args, sandbox, work, args.profile)
            print("\nprofile: %s" % args.profile)
    finally:
        sandbox.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
