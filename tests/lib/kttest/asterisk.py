"""Asterisk on a PBX host, and the one stand-in service manager.

Asterisk runs chrooted in an overlay over the cached Debian testing root
(kttest.asterisk_root); the host's /etc/asterisk is the chroot's, so the
tool writes the files that Asterisk reads. The folder and the three stock
files belong to the account Asterisk's package gives them to, as on
Debian (folder 0755, files 0640).

The service manager plays systemd for the one unit "asterisk": the
`systemctl` that the role calls and that the tool's `sudo systemctl restart
asterisk` reaches. Of the package's timers it keeps whether each is enabled
and started, once the package has installed its unit; what they would fire
is the harness's to run. It logs every call with its SUDO_COMMAND, and takes
hooks a test sets: `start-only-on` (Asterisk comes up only on the wizard
file of that digest), `refuse-start` (the next start fails) and
`on-restart` (a script the account runs at the next start, once).

Its folder on the PBX host (BASE) holds chroot/ (the merged root),
chroot-upper/ and chroot-work/ (the overlay's), and state/ (the account,
the hooks, the call log, the id of every Asterisk started).

    python3 -m kttest.asterisk systemctl BASE ARGS...   the stand-in, on a PBX host
    python3 -m kttest.asterisk end BASE                 ends every Asterisk started there
"""

import hashlib
import json
import os
import shlex
import shutil
import stat
import subprocess
import sys

from kttest import LIB, asterisk_root, module_argv
from kttest.facts import ASTERISK_FILES
from kttest.host import Account, Layer, give, write
from kttest.processes import alive, end_pid, poll

# The account Debian's Asterisk package gives /etc/asterisk to.
ACCOUNT = Account("asterisk", 64990, 64990)
ASTERISK_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
# The package's timers the stand-in keeps the state of, and where units live.
PACKAGE_TIMERS = ("kt-dahua-set-metrics.timer",)
UNIT_DIRS = ("/lib/systemd/system", "/usr/lib/systemd/system")
FAILED_TO_START = ("Job for asterisk.service failed because the control process exited with"
                   " error code.")


def wizard_digest(chroot):
    try:
        with open(os.path.join(chroot, "etc/asterisk", ASTERISK_FILES[0]), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return ""


def running_pid(chroot, proc="/proc"):
    """The running Asterisk's id from its pid file, or None. Both paths as
    the caller reaches them."""
    try:
        # /var/run is a link to /run inside the root: resolve it there, not here.
        with open(os.path.join(chroot, "run/asterisk/asterisk.pid")) as f:
            pid = int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return None
    return pid if alive(pid, proc) else None


# --- On the PBX host: the service ----------------------------------------------

class Service:
    def __init__(self, base):
        self.chroot = os.path.join(base, "chroot")
        self.state = os.path.join(base, "state")

    def _state(self, name):
        return os.path.join(self.state, name)

    def rx(self, command, timeout=15):
        return subprocess.run(["chroot", self.chroot, "/usr/sbin/asterisk", "-rx", command],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              env=ASTERISK_ENV)

    def stop(self):
        pid = running_pid(self.chroot)
        if pid is None:
            return
        try:
            self.rx("core stop now")
            poll(lambda: not alive(pid), 15, "Asterisk stop")
        except (subprocess.TimeoutExpired, TimeoutError):
            end_pid(pid)

    def _run_asterisk(self):
        """Asterisk as a daemon, as the unit starts it, with a log of its own
        (the one before is kept beside it)."""
        log = os.path.join(self.chroot, "var/log/asterisk/messages.log")
        if os.path.exists(log):
            n = len([name for name in os.listdir(os.path.dirname(log))
                     if name.startswith("messages.log.")])
            os.rename(log, "%s.%d" % (log, n + 1))
        subprocess.run(["chroot", self.chroot, "/usr/sbin/asterisk"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ASTERISK_ENV,
                       timeout=30, check=True)
        pid = poll(lambda: running_pid(self.chroot), 15, "Asterisk pid file")
        with open(self._state("asterisk.pids"), "a") as f:
            f.write("%d\n" % pid)

    def _fail(self):
        open(self._state("failed"), "w").close()
        print(FAILED_TO_START, file=sys.stderr)
        return 1

    def start(self):
        if os.path.exists(self._state("failed")):
            os.remove(self._state("failed"))
        # What the account does meanwhile, as the test asks: its daemon faces
        # the network, and it owns /etc/asterisk.
        hook = self._state("on-restart")
        if os.path.exists(hook):
            with open(hook) as f:
                script = f.read()
            os.remove(hook)  # once
            with open(self._state("account")) as f:
                uid, gid = f.read().split()
            subprocess.run(["setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups",
                            "/bin/sh", "-c", script], cwd="/", check=False, timeout=30)
        if os.path.exists(self._state("refuse-start")):
            return self._fail()
        # A PBX whose Asterisk cannot come up on other files than these: the
        # test's way to play a run that leaves Asterisk down.
        if os.path.exists(self._state("start-only-on")):
            with open(self._state("start-only-on")) as f:
                if wizard_digest(self.chroot) != f.read().strip():
                    return self._fail()
        self._run_asterisk()
        return 0

    def current(self):
        if running_pid(self.chroot):
            return "active"
        return "failed" if os.path.exists(self._state("failed")) else "inactive"

    def systemctl(self, args):
        """The few systemctl commands the tool (through sudo) and the role use."""
        with open(self._state("systemctl.log"), "a") as f:
            f.write(json.dumps({"args": args, "sudo": os.environ.get("SUDO_COMMAND")}) + "\n")
        words = [a for a in args if not a.startswith("-")]
        if not words:
            print("systemctl stand-in: no command", file=sys.stderr)
            return 1
        command, units = words[0], [u[:-len(".service")] if u.endswith(".service") else u
                                    for u in words[1:]]
        if len(units) == 1 and units[0] in PACKAGE_TIMERS:
            return self.timer(command, units[0])
        if units != ["asterisk"]:
            print("Unit %s.service could not be found." % " ".join(units), file=sys.stderr)
            return 4 if command in ("status", "is-active") else 5
        current = self.current()
        if command == "restart":
            self.stop()
            return self.start()
        if command == "start":
            return 0 if current == "active" else self.start()
        if command == "stop":
            self.stop()
            return 0
        if command == "is-active":
            print(current)
            return 0 if current == "active" else 3
        if command == "status":
            running = {"active": "active (running)", "failed": "failed (Result: exit-code)",
                       "inactive": "inactive (dead)"}[current]
            print("* asterisk.service - Asterisk PBX\n     Loaded: loaded "
                  "(/lib/systemd/system/asterisk.service; enabled)\n     Active: " + running)
            return 0 if current == "active" else 3
        if command == "show":
            sub = {"active": "running", "failed": "failed", "inactive": "dead"}[current]
            print("Id=asterisk.service\nNames=asterisk.service\nLoadState=loaded\n"
                  "ActiveState=%s\nSubState=%s\nUnitFileState=enabled\nMainPID=%d"
                  % (current, sub, running_pid(self.chroot) or 0))
            return 0
        print("systemctl stand-in: %s is not played here" % command, file=sys.stderr)
        return 1

    def timer(self, command, unit):
        """A timer the package installs, disabled and stopped, as systemd
        keeps it: enabled and active are words in its state file. Nothing
        fires here; the harness runs the service while it is active."""
        if not any(os.path.exists(os.path.join(d, unit)) for d in UNIT_DIRS):
            print("Unit %s could not be found." % unit, file=sys.stderr)
            return 4 if command in ("status", "is-active", "is-enabled") else 5
        path = self._state(unit)
        try:
            with open(path) as f:
                words = set(f.read().split())
        except FileNotFoundError:
            words = set()
        change = {"enable": ("enabled", True), "disable": ("enabled", False),
                  "start": ("active", True), "stop": ("active", False)}
        if command in change:
            word, on = change[command]
            words = words | {word} if on else words - {word}
            write(path, " ".join(sorted(words)) + "\n")
            return 0
        enabled = "enabled" if "enabled" in words else "disabled"
        active = "active" if "active" in words else "inactive"
        if command == "is-enabled":
            print(enabled)
            return 0 if enabled == "enabled" else 1
        if command == "is-active":
            print(active)
            return 0 if active == "active" else 3
        if command == "show":
            print("Id=%s\nNames=%s\nLoadState=loaded\nActiveState=%s\nSubState=%s\n"
                  "UnitFileState=%s" % (unit, unit, active,
                                        "waiting" if active == "active" else "dead", enabled))
            return 0
        print("systemctl stand-in: %s is not played here" % command, file=sys.stderr)
        return 1

    def end_every(self):
        """Every Asterisk started here, by its id, the running one politely."""
        self.stop()
        path = self._state("asterisk.pids")
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    if line.strip() and alive(int(line)):
                        end_pid(int(line))


# --- The harness's side ----------------------------------------------------------

class ChrootAsterisk:
    """Asterisk's side of one PBX host. `folder` is its BASE as the harness
    sees it, `inside` the same as the host sees it; `lib` and `python` are
    the test package and the Python there."""

    def __init__(self, folder, account=ACCOUNT, inside=None, lib=LIB, python=sys.executable):
        self.folder = folder
        self.inside = inside or folder
        self.account = account
        self.lib, self.python = lib, python
        self.host = None

    def prepare(self, hosts):
        """The chroot's own files, before the host starts: /etc/asterisk and
        its files the account's, as Debian leaves them, the three at their
        stock text; and `hosts` as its /etc/hosts (it has no name service)."""
        self.root = asterisk_root.ensure_root()
        os.makedirs(os.path.join(self.folder, "chroot"))
        self.layer = Layer(os.path.join(self.folder, "chroot-upper"), self.root)
        state = os.path.join(self.folder, "state")
        os.makedirs(state)
        write(os.path.join(state, "account"), "%d %d\n" % (self.account.uid, self.account.gid))
        stock = os.path.join(self.root, "etc/asterisk")
        etc = self.layer.path(stock)
        os.makedirs(etc)
        give(etc, self.account, 0o755)
        for name in os.listdir(stock):
            source = os.path.join(stock, name)
            if name in ASTERISK_FILES:
                source = os.path.join(asterisk_root.STOCK, name)
            elif os.path.islink(source) or not os.path.isfile(source):
                continue
            shutil.copyfile(source, os.path.join(etc, name))
            if name == "asterisk.conf":
                # Debian's daemon runs as the account, whose console socket
                # that account reaches; this one runs as root, so its socket
                # is opened to the account (the guard asks as it).
                with open(os.path.join(etc, name)) as f:
                    text = f.read()
                with open(os.path.join(etc, name), "w") as f:
                    f.write(text + "\n[files]\nastctlpermissions = 0666\n")
            give(os.path.join(etc, name), self.account, 0o640)
        write(self.layer.path(os.path.join(self.root, "etc/hosts")), hosts)
        write(self.layer.path(os.path.join(self.root, "etc/resolv.conf")), "nameserver 127.0.0.1\n")

    def mount_root(self, mounts):
        """The chroot, with the host's devices and processes."""
        chroot = os.path.join(self.folder, "chroot")
        mounts.overlay(chroot, self.layer)
        mounts.bind("/dev", chroot + "/dev", recursive=True)
        mounts.proc(chroot + "/proc")

    def mount_etc(self, mounts):
        """The chroot's /etc/asterisk as the host's; after the host's /etc."""
        mounts.bind(os.path.join(self.folder, "chroot/etc/asterisk"), "/etc/asterisk")

    def command(self, *args):
        """The service's command, on the host."""
        return module_argv("kttest.asterisk", *args, lib=self.lib, python=self.python)

    def systemctl_script(self):
        """An executable `systemctl` that is the stand-in."""
        return ("#!/bin/sh\n# The test's service manager: the chroot's Asterisk as the unit"
                " \"asterisk\".\nexec %s \"$@\"\n"
                % shlex.join(self.command("systemctl", self.inside)))

    def attach(self, host):
        self.host = host

    def systemctl(self, *args):
        return self.host.run(self.command("systemctl", self.inside, *args))

    def start(self):
        done = self.systemctl("start", "asterisk")
        if done.returncode != 0:
            raise RuntimeError("%s: Asterisk did not start (%d): %s"
                               % (self.host.name, done.returncode, done.stderr))

    def end(self):
        """Every Asterisk of the host."""
        self.host.run(self.command("end", self.inside))

    def _seen(self, rel):
        return self.host.seen(os.path.join(self.inside, "chroot", rel))

    def pid(self):
        """The running Asterisk's id on the host, or None."""
        return running_pid(self._seen(""), self.host.seen("/proc"))

    def rx(self, command, timeout=60):
        """Asterisk's console answer to one command."""
        done = self.host.run(["chroot", os.path.join(self.inside, "chroot"), "/usr/sbin/asterisk",
                              "-rx", command], timeout=timeout, env=ASTERISK_ENV)
        if done.returncode != 0:
            raise RuntimeError("%s: asterisk -rx %r: %s" % (self.host.name, command, done.stderr))
        return done.stdout

    def wait_booted(self, timeout=60):
        def booted():
            try:
                return "fully booted" in self.rx("core waitfullybooted", timeout=timeout)
            except RuntimeError:
                return False
        poll(booted, timeout, "fully booted Asterisk on " + self.host.name, interval=0.2)

    def files(self):
        """The three files' bytes, None for a missing one, "-> target" for a
        link (never followed: the account may have planted it), and the
        kind of anything else that stands there (a FIFO would hold a read)."""
        files = {}
        for name in ASTERISK_FILES:
            path = self._seen("etc/asterisk/" + name)
            try:
                if os.path.islink(path):
                    files[name] = "-> " + os.readlink(path)
                    continue
                mode = os.lstat(path).st_mode
                if not stat.S_ISREG(mode):
                    files[name] = "not a file: %o" % stat.S_IFMT(mode)
                    continue
                with open(path, "rb") as f:
                    files[name] = f.read()
            except FileNotFoundError:
                files[name] = None
        return files

    def log_lines(self):
        """What the running Asterisk has logged to messages.log since it started."""
        path = self._seen("var/log/asterisk/messages.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def _state(self, name):
        return os.path.join(self.folder, "state", name)

    def service_calls(self):
        """Each call of the service manager: its arguments and SUDO_COMMAND."""
        if not os.path.exists(self._state("systemctl.log")):
            return []
        with open(self._state("systemctl.log")) as f:
            return [json.loads(line) for line in f]

    def timer_active(self, unit):
        """Whether the stand-in holds `unit` (one of PACKAGE_TIMERS) started."""
        try:
            with open(self._state(unit)) as f:
                return "active" in f.read().split()
        except FileNotFoundError:
            return False

    def start_only_on_current_files(self):
        """From now on Asterisk comes up only on the wizard file it has now."""
        write(self._state("start-only-on"), wizard_digest(self._seen("")) + "\n")

    def start_on_any_files(self):
        for name in ("start-only-on", "refuse-start", "on-restart"):
            if os.path.exists(self._state(name)):
                os.remove(self._state(name))

    def at_next_restart(self, script, refuse=False):
        """The account runs `script` (in /etc/asterisk) at the next start of
        Asterisk, which then fails if `refuse`."""
        write(self._state("on-restart"), "cd /etc/asterisk || exit 1\n%s\n" % script)
        if refuse:
            write(self._state("refuse-start"), "")


def main(argv):
    if len(argv) >= 3 and argv[1] == "systemctl":
        sys.exit(Service(argv[2]).systemctl(argv[3:]))
    elif len(argv) == 3 and argv[1] == "end":
        Service(argv[2]).end_every()
    else:
        sys.exit("usage: python3 -m kttest.asterisk systemctl BASE ARGS... | end BASE")


if __name__ == "__main__":
    main(sys.argv)
