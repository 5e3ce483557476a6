"""Three hosts in network namespaces of our own, joined on 192.0.2.0/24 with
no route anywhere else:

    PBX host      192.0.2.1  the Asterisk root (an overlay over the cached one),
                             chrooted, and the real kt-dahua-set, run as on a
                             PBX host; /etc/asterisk is the chroot's
    door station  192.0.2.2  the HTTP simulator on port 80 and a SIP peer on
                             5060: registrar for the apartments, and caller
    cloud         192.0.2.3  the cloud's SIP server on 5060: registrar for the
                             trunk, and the far end of calls

The PBX host is also a mount and a PID namespace, whose first process
holds the mounts and reaps orphans. Asterisk runs there as a daemon; when
that first process ends, the kernel ends whatever is left inside, even if
the harness itself was killed. The tool's `sudo systemctl restart asterisk`
reaches a stand-in that restarts the chroot's Asterisk
(`python3 -m kttest.bridge restart`).
"""

import ctypes
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from kttest import asterisk_root, module_argv, scratch, sip, sudo
from kttest.build import BINARY, CLOUD_SIP_HOST
from kttest.launch import StationProcess
from kttest.processes import first_line

# This module's own commands on the PBX host: the stand-in's restart, the end
# of every Asterisk, and the namespace's first process.
SELF = module_argv("kttest.bridge")

PBX, DOOR, CLOUD = "192.0.2.1", "192.0.2.2", "192.0.2.3"
ASTERISK_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8"}
NS_PREFIX = "ktia"  # namespace names: ktia<pid>-pbx and so on
TMP_PREFIX = "kt-interop-"
LIFETIME = 1800  # seconds after which the PBX host ends by itself
# Processes we start die with the harness, however it ends.
DIE_WITH_US = ["setpriv", "--pdeathsig", "KILL"]

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def udp_socket_in(netns, address, port):
    """A UDP socket bound inside a named network namespace. Only this thread
    visits the namespace; the socket stays in it afterwards."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + netns, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + netns)
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((address, port))
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)
    return sock


def run(argv, timeout=30, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, check=True, **kwargs)


def add_namespaces(names, made):
    """Each name a network namespace with its loopback up. `made` gets each
    as it comes, so that a clean-up after a failure deletes just those."""
    for name in names:
        run(["ip", "netns", "add", name])
        made.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])


def join_lan(hub, members):
    """A bridge named lan in the namespace hub, with each (role, namespace,
    address) of members on it through a veth: to-<role> on the bridge, eth0
    with the address in the member's namespace."""
    run(["ip", "-n", hub, "link", "add", "lan", "type", "bridge"])
    run(["ip", "-n", hub, "link", "set", "lan", "up"])
    for role, ns, address in members:
        run(["ip", "-n", hub, "link", "add", "to-" + role, "type", "veth",
             "peer", "name", "eth0", "netns", ns])
        run(["ip", "-n", hub, "link", "set", "to-" + role, "master", "lan", "up"])
        run(["ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0"])
        run(["ip", "-n", ns, "link", "set", "eth0", "up"])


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
    """True for a running process; a zombie has already ended."""
    try:
        with open("%s/%d/stat" % (proc, pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def end_process(pid, grace=5):
    try:
        os.kill(pid, signal.SIGTERM)
        poll(lambda: not alive(pid), grace, "end of %d" % pid)
    except ProcessLookupError:
        pass
    except TimeoutError:
        os.kill(pid, signal.SIGKILL)
        poll(lambda: not alive(pid), grace, "end of %d after SIGKILL" % pid)


# --- On the PBX host: the stand-in's restart, and the end of the run ---------

def pid_file(merged):
    # /var/run is a link to /run inside the root: resolve it there, not here.
    return os.path.join(merged, "run/asterisk/asterisk.pid")


def asterisk_pid(merged, proc="/proc"):
    try:
        with open(pid_file(merged)) as f:
            pid = int(f.read().strip())
    except (FileNotFoundError, ValueError):
        return None
    return pid if alive(pid, proc) else None


def rx(merged, command, timeout=15):
    return subprocess.run(["chroot", merged, "/usr/sbin/asterisk", "-rx", command],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          env=ASTERISK_ENV)


def stop_asterisk(merged):
    pid = asterisk_pid(merged)
    if pid is None:
        return
    try:
        rx(merged, "core stop now")
        poll(lambda: not alive(pid), 15, "Asterisk stop")
    except (subprocess.TimeoutExpired, TimeoutError):
        end_process(pid)


def start_asterisk(merged, state):
    """Starts the chroot's Asterisk as a daemon, as the service would, with
    a log of its own (the previous one's is kept beside it)."""
    log = os.path.join(merged, "var/log/asterisk/messages.log")
    if os.path.exists(log):
        n = len([name for name in os.listdir(os.path.dirname(log))
                 if name.startswith("messages.log.")])
        os.rename(log, "%s.%d" % (log, n + 1))
    subprocess.run(["chroot", merged, "/usr/sbin/asterisk"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ASTERISK_ENV,
                   timeout=30, check=True)
    pid = poll(lambda: asterisk_pid(merged), 15, "Asterisk pid file")
    with open(os.path.join(state, "asterisk.pids"), "a") as f:
        f.write("%d\n" % pid)
    return pid


def end_every_asterisk(merged, state):
    """Every Asterisk started here, by its id, the running one politely."""
    stop_asterisk(merged)
    path = os.path.join(state, "asterisk.pids")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip() and alive(int(line)):
                    end_process(int(line))


def reap_until(lifetime):
    """The PBX host's first process: reaps the daemons' orphans."""
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pid = 0
        if pid == 0:
            time.sleep(0.2)


# sudo on the test's PBX host: the tool's restart of Asterisk, and nothing else.
SUDO_THEN = """if [ "$*" != "systemctl restart asterisk" ]; then
  echo "sudo stand-in: refusing $*" >&2
  exit 1
fi
exec {bridge} restart {merged} {state}
"""


class Bridge:
    """The three hosts, the station and both SIP peers. Everything it
    starts it ends, by id; the namespaces and the overlay go too."""

    def __init__(self, building, settings, apartment_password="480917", progress=None,
                 station_options=()):
        self.root = asterisk_root.ensure_root(progress)
        self.settings = settings
        self.apartment_password = apartment_password
        self.station_options = station_options
        scratch.clear_stale(TMP_PREFIX, NS_PREFIX)
        self.dir = tempfile.mkdtemp(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
        self.ns = {role: "%s%d-%s" % (NS_PREFIX, os.getpid(), role)
                   for role in ("pbx", "door", "cloud")}
        self.holder = None
        self.init = None
        self.station = None
        self.door = self.cloud = None
        self.made_ns = []
        try:
            self._network()
            self._pbx_host()
            self.door = sip.Peer(udp_socket_in(self.ns["door"], DOOR, 5060), "door", accounts={})
            self.cloud = sip.Peer(udp_socket_in(self.ns["cloud"], CLOUD, 5060), "cloud",
                                  accounts={settings["kta_uid"]: settings["kta_pwd"]},
                                  callers={settings["kta_uid"]: settings["kta_pwd"]})
            self.set_building(building)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def apartments(building, password):
        """The door station's SIP accounts: one per apartment, under the long
        number its monitor has ("12", "7#99")."""
        accounts = {}
        for text in building["records"]:
            fields = dict(line.split("=", 1) for line in (text or "").split("\r\n") if "=" in line)
            number = fields.get("record.VTLongNumber", "")
            if fields.get("record.Type") == "VTH" and ("#" not in number or "#99" in number):
                accounts[number] = password
        return accounts

    # --- Hosts -----------------------------------------------------------------

    def _network(self):
        add_namespaces(self.ns.values(), self.made_ns)
        pbx = self.ns["pbx"]
        # A bridge on the PBX host: one segment for the three hosts.
        join_lan(pbx, [("door", self.ns["door"], DOOR), ("cloud", self.ns["cloud"], CLOUD)])
        run(["ip", "-n", pbx, "addr", "add", PBX + "/24", "dev", "lan"])

    def _pbx_host(self):
        d = self.dir
        self.merged = os.path.join(d, "root")
        self.state = os.path.join(d, "state")
        self.bin = os.path.join(d, "bin")
        self.cwd = os.path.join(d, "cwd")
        upper = os.path.join(d, "root-upper")
        etc_upper = os.path.join(d, "etc-upper")
        for sub in (self.merged, self.state, self.bin, self.cwd, upper, etc_upper,
                    os.path.join(d, "root-work"), os.path.join(d, "etc-work")):
            os.makedirs(sub)
        # Each run starts from the package's own three files.
        ast = os.path.join(upper, "etc/asterisk")
        os.makedirs(ast)
        shutil.copystat(os.path.join(self.root, "etc/asterisk"), ast)
        for name in asterisk_root.OUR_FILES:
            shutil.copy2(os.path.join(asterisk_root.STOCK, name), os.path.join(ast, name))
        # The root has no name service. Its /etc/hosts knows the PBX host and
        # the cloud; a look-up of any other name fails on the loopback.
        with open(os.path.join(upper, "etc/hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n%s %s\n"
                    % (PBX, socket.gethostname(), CLOUD, CLOUD_SIP_HOST))
        with open(os.path.join(upper, "etc/resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        os.makedirs(os.path.join(etc_upper, "kt-dahua-set"))
        os.makedirs(os.path.join(etc_upper, "asterisk"))
        self.write_settings(self.settings)

        self.sudo_log = os.path.join(self.state, "sudo.log")
        sudo.install(self.bin, SUDO_THEN.format(bridge=shlex.join(SELF),
                                                merged=shlex.quote(self.merged),
                                                state=shlex.quote(self.state)),
                     log=self.sudo_log)

        q = shlex.quote
        script = "\n".join([
            "set -e",
            "mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s"
            % (q(self.root), q(upper), q(os.path.join(d, "root-work")), q(self.merged)),
            "mount --rbind /dev %s/dev" % q(self.merged),
            "mount -t proc proc %s/proc" % q(self.merged),
            "mount -t overlay overlay -o lowerdir=/etc,upperdir=%s,workdir=%s /etc"
            % (q(etc_upper), q(os.path.join(d, "etc-work"))),
            "mount --bind %s/etc/asterisk /etc/asterisk" % q(self.merged),
            # The tool's run lock, of this host alone.
            "mount -t tmpfs -o mode=1777 tmpfs /run/lock",
            "echo ready",
            "exec %s init" % shlex.join(SELF),
        ])
        # unshare's child is the namespace's first process; --kill-child
        # ends it when unshare ends, and setpriv ends unshare with us.
        self.holder = subprocess.Popen(
            DIE_WITH_US + ["ip", "netns", "exec", self.ns["pbx"], "unshare", "--mount",
                           "--propagation", "private", "--pid", "--kill-child", "--mount-proc",
                           "/bin/sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = first_line(self.holder, 30, "the PBX host set-up")
        except TimeoutError:
            line = ""
        if line != "ready\n":
            self.holder.kill()
            raise RuntimeError("PBX host set-up failed: %r %s" % (
                line, self.holder.stderr.read1().decode(errors="replace")))
        with open("/proc/%d/task/%d/children" % (self.holder.pid, self.holder.pid)) as f:
            self.init = int(f.read().split()[0])

    def enter(self, argv):
        """argv as run on the PBX host: its network, mounts and processes."""
        return ["nsenter", "-t", str(self.init), "-n", "-m", "-p", "--"] + list(argv)

    def seen(self, path):
        """A path of the PBX host as the harness, outside its mounts, reaches it."""
        return "/proc/%d/root%s" % (self.init, path)

    def write_settings(self, settings):
        self.settings = settings
        path = os.path.join(self.dir, "etc-upper/kt-dahua-set/kta_config.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w",
                  encoding="utf-8") as f:
            json.dump(settings, f, indent=2)

    def set_building(self, building, apartment_password=None):
        """(Re)starts the door station on this building; its registrar then
        knows these apartments."""
        if self.station:
            self.station.stop()
            self.station = None
        self.building = building
        if apartment_password is not None:
            self.apartment_password = apartment_password
        self.door.accounts = self.apartments(building, self.apartment_password)
        self.station = StationProcess(
            building, "--host", DOOR, "--port", "80", *self.station_options, folder=self.dir,
            wrapper=DIE_WITH_US + ["ip", "netns", "exec", self.ns["door"]], lifetime=900)
        if self.station.address != "%s:80" % DOOR:
            self.station.stop()
            raise RuntimeError("station listens on %s, not %s:80" % (self.station.address, DOOR))

    # --- The PBX host ------------------------------------------------------------

    def pbx_run(self, argv, timeout=60, env=ASTERISK_ENV):
        return subprocess.run(self.enter(argv), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout, env=env)

    def start_stock_asterisk(self):
        """The PBX host as the tool finds it: Asterisk up on its own files."""
        proc = self.pbx_run(SELF + ["restart", self.merged, self.state])
        if proc.returncode != 0:
            raise RuntimeError("Asterisk did not start: " + proc.stderr.decode(errors="replace"))
        self.wait_booted()

    def run_tool(self, timeout=120):
        """kt-dahua-set as root on the PBX host, stand-in sudo first on PATH."""
        command = "cd %s && exec %s" % (shlex.quote(self.cwd), shlex.quote(os.path.abspath(BINARY)))
        env = dict(ASTERISK_ENV, PATH=self.bin + ":" + ASTERISK_ENV["PATH"])
        return self.pbx_run(["/bin/sh", "-c", command], timeout=timeout, env=env)

    def asterisk_pid(self):
        """The running Asterisk's id on the PBX host, or None."""
        return asterisk_pid(self.seen(self.merged), self.seen("/proc"))

    def wait_booted(self, timeout=60):
        def booted():
            proc = self.pbx_run(["chroot", self.merged, "/usr/sbin/asterisk", "-rx",
                                 "core waitfullybooted"], timeout=timeout)
            return proc.returncode == 0 and b"fully booted" in proc.stdout
        poll(booted, timeout, "fully booted Asterisk", interval=0.2)

    def rx(self, command):
        """Asterisk's console answer to one command."""
        proc = self.pbx_run(["chroot", self.merged, "/usr/sbin/asterisk", "-rx", command])
        if proc.returncode != 0:
            raise RuntimeError("asterisk -rx %r: %s"
                               % (command, proc.stderr.decode(errors="replace")))
        return proc.stdout.decode("utf-8", "replace")

    def sudo_calls(self):
        return sudo.calls(self.sudo_log)

    def asterisk_file(self, name):
        with open(self.seen(os.path.join(self.merged, "etc/asterisk", name)), "rb") as f:
            return f.read()

    def log_lines(self):
        """What the running Asterisk has logged to messages.log since it started."""
        path = self.seen(os.path.join(self.merged, "var/log/asterisk/messages.log"))
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    # --- The end ---------------------------------------------------------------

    def close(self):
        errors = []

        def attempt(what, step, *args):
            try:
                step(*args)
            except Exception as e:  # go on: whatever else was made must go too
                errors.append("%s: %r" % (what, e))

        if self.init is not None and alive(self.init):
            attempt("Asterisk", lambda: self.pbx_run(
                SELF + ["end", self.merged, self.state], timeout=60))
        if self.station:
            attempt("station", self.station.stop)
        for peer in (self.door, self.cloud):
            if peer:
                attempt("peer", peer.close)
        if self.holder is not None:
            if self.init is not None:
                # The first process of the PID namespace, which takes the
                # rest with it. From outside only SIGKILL reaches it.
                attempt("PBX host", os.kill, self.init, signal.SIGKILL)
            try:
                self.holder.wait(10)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()
            self.holder.stdout.close()
            self.holder.stderr.close()
        for name in self.made_ns:
            attempt("netns " + name, run, ["ip", "netns", "delete", name])
        # The overlays went with the mount namespace; only plain files remain.
        shutil.rmtree(self.dir, ignore_errors=True)
        if errors:
            raise RuntimeError("clean-up: " + "; ".join(errors))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(argv):
    if len(argv) == 4 and argv[1] == "restart":
        # The stand-in sudo's `systemctl restart asterisk`, on the PBX host.
        stop_asterisk(argv[2])
        start_asterisk(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "end":
        end_every_asterisk(argv[2], argv[3])
    elif len(argv) == 2 and argv[1] == "init":
        reap_until(LIFETIME)
    else:
        sys.exit("usage: python3 -m kttest.bridge restart|end MERGED_ROOT STATE_DIR, or init")


if __name__ == "__main__":
    main(sys.argv)
