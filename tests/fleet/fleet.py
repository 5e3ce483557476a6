"""A fleet of PBX hosts and the controller that rolls kt-dahua-set out to
them, in namespaces of the test's own on 192.0.2.0/24 with no route out:

    controller  192.0.2.10      Debian's ansible-playbook, over real SSH
    cloud       192.0.2.3       the cloud's SIP registrar, for every building
    pbx-N       192.0.2.(20+N)  building N's PBX host: sshd, Asterisk, the tool
    door-N      192.0.2.(40+N)  building N's door station: the HTTP simulator
                                on port 80, the apartments' registrar on 5060

A bridge in a namespace of its own joins them. Each PBX host is also a
mount, PID and UTS namespace. Its /usr, /var and /etc are overlays over
this Debian 12 machine's, so Ansible finds bookworm's Python 3.11 there and
apt installs into the overlays; /root, /run and /tmp are its own. Asterisk runs
chrooted in the cached Debian testing root (an overlay over it), and the
host's /etc/asterisk is the chroot's, so the tool writes the files that
Asterisk reads. /usr/sbin/asterisk is a wrapper into the chroot, and
/usr/bin/systemctl a stand-in that starts, stops and reports the chroot's
Asterisk as the service "asterisk". The harness's own files for a host are
at /run/kt-fleet inside it.

When a PBX host's first process ends, the kernel ends what is left inside;
every process the harness starts dies with it, however it ends.

    fleet.py init                  a PBX host's first process
    fleet.py systemctl BASE ARGS   the stand-in service manager, on a PBX host
    fleet.py end BASE              ends every Asterisk started on a PBX host
"""

import glob
import hashlib
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from kttest import SOURCE, asterisk_root, bridge, scratch, sip
from kttest.bridge import DIE_WITH_US, add_namespaces, alive, join_lan, poll, run, udp_socket_in
from kttest.checkout import as_nobody, chown_tree, copy_checkout, run_logged
from kttest.launch import StationProcess
from kttest.processes import first_line

DEPLOY = os.path.join(SOURCE, "deploy", "ansible")

SELF = os.path.abspath(__file__)
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
CLOUD_SIP_HOST = "sip.fleet-test.example"  # compiled into the package
CONTROLLER, CLOUD = "192.0.2.10", "192.0.2.3"
NS_PREFIX = "ktfl"  # namespace names: ktfl<pid>-pbx1 and so on
TMP_PREFIX = "kt-fleet-"
BASE = "/run/kt-fleet"  # the harness's files as a PBX host sees them
# This file as a PBX host sees it: the checkout is at BASE/src there, as it
# may lie below the /tmp that the host does not see.
SELF_INSIDE = os.path.join(BASE, "src", os.path.relpath(SELF, SOURCE))
# What runs this file there: bookworm's Python, finding the test package.
RUN_SELF = ["/usr/bin/env", "PYTHONPATH=" + os.path.join(BASE, "src", "tests", "lib"),
            "/usr/bin/python3", "-B", SELF_INSIDE]
LIFETIME = 2400  # seconds after which a PBX host ends by itself
# The account Asterisk's package gives /etc/asterisk to, as on Debian.
ASTERISK_UID = ASTERISK_GID = 64990
ASTERISK_ACCOUNT = "asterisk"
PLAYBOOK_TIMEOUT = 600
BUILD_TIMEOUT = 1500


def pbx_address(n):
    return "192.0.2.%d" % (20 + n)


def door_address(n):
    return "192.0.2.%d" % (40 + n)


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


# --- The package ---------------------------------------------------------------

def build_package(out):
    """The .deb as an operator builds it: dpkg-buildpackage as nobody from a
    copy of the checkout, the unit tests left to the package suite."""
    src = os.path.join(out, "src")
    os.makedirs(src)
    copy_checkout(src)
    nobody = pwd.getpwnam("nobody")
    chown_tree(out, nobody.pw_uid, nobody.pw_gid)
    env = {"PATH": SYSTEM_PATH, "HOME": out, "LC_ALL": "C.UTF-8",
           "KT_CLOUD_SIP_HOST": CLOUD_SIP_HOST, "DEB_BUILD_OPTIONS": "nocheck"}
    run_logged(as_nobody(["dpkg-buildpackage", "-us", "-uc", "-b", "-Pnocheck", "-Jauto"]),
               os.path.join(out, "..", "build.log"), BUILD_TIMEOUT, "dpkg-buildpackage as nobody",
               cwd=src, env=env)
    debs = glob.glob(os.path.join(out, "kt-dahua-set_*_*.deb"))
    if len(debs) != 1:
        raise RuntimeError("dpkg-buildpackage made %s, not one .deb" % debs)
    return debs[0]


# --- On a PBX host: the stand-in service manager ---------------------------------

def _wizard_digest(merged):
    try:
        with open(os.path.join(merged, "etc/asterisk/pjsip_wizard.conf"), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return ""


def _service_state(merged, state):
    if bridge.asterisk_pid(merged):
        return "active"
    return "failed" if os.path.exists(os.path.join(state, "failed")) else "inactive"


def _start(merged, state):
    failed = os.path.join(state, "failed")
    if os.path.exists(failed):
        os.remove(failed)
    # What the asterisk account does meanwhile, as the test asks: its daemon
    # faces the network, and it owns /etc/asterisk.
    hook = os.path.join(state, "on-restart")
    if os.path.exists(hook):
        with open(hook) as f:
            script = f.read()
        os.remove(hook)  # once
        subprocess.run(["setpriv", "--reuid=%d" % ASTERISK_UID, "--regid=%d" % ASTERISK_GID,
                        "--clear-groups", "/bin/sh", "-c", script], cwd="/", check=False,
                       timeout=30)
    if os.path.exists(os.path.join(state, "refuse-start")):
        open(failed, "w").close()
        print("Job for asterisk.service failed because the control process exited with "
              "error code.", file=sys.stderr)
        return 1
    # A PBX whose Asterisk cannot come up on other files than these: the
    # test's way to play a run that leaves Asterisk down.
    only_on = os.path.join(state, "start-only-on")
    if os.path.exists(only_on):
        with open(only_on) as f:
            wanted = f.read().strip()
        if _wizard_digest(merged) != wanted:
            open(failed, "w").close()
            print("Job for asterisk.service failed because the control process exited with "
                  "error code.", file=sys.stderr)
            return 1
    bridge.start_asterisk(merged, state)
    return 0


def systemctl(base, args):
    """The few systemctl commands the tool (through sudo) and the role use,
    for the one unit "asterisk"."""
    merged, state = os.path.join(base, "chroot"), os.path.join(base, "state")
    with open(os.path.join(state, "systemctl.log"), "a") as f:
        f.write(json.dumps({"args": args, "sudo": os.environ.get("SUDO_COMMAND")}) + "\n")
    words = [a for a in args if not a.startswith("-")]
    if not words:
        print("systemctl stand-in: no command", file=sys.stderr)
        return 1
    command, units = words[0], [u[:-len(".service")] if u.endswith(".service") else u
                                for u in words[1:]]
    if units != ["asterisk"]:
        print("Unit %s.service could not be found." % " ".join(units), file=sys.stderr)
        return 4 if command in ("status", "is-active") else 5
    current = _service_state(merged, state)
    if command == "restart":
        bridge.stop_asterisk(merged)
        return _start(merged, state)
    if command == "start":
        return 0 if current == "active" else _start(merged, state)
    if command == "stop":
        bridge.stop_asterisk(merged)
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
              % (current, sub, bridge.asterisk_pid(merged) or 0))
        return 0
    print("systemctl stand-in: %s is not played here" % command, file=sys.stderr)
    return 1


# --- The hosts ---------------------------------------------------------------------

SSHD_CONFIG = """\
ListenAddress {address}
HostKey {base}/ssh/host_ed25519_key
PidFile /run/sshd.pid
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AuthorizedKeysFile .ssh/authorized_keys
Subsystem sftp /usr/lib/openssh/sftp-server
AcceptEnv LANG LC_*
LogLevel VERBOSE
"""

SYSTEMCTL = """\
#!/bin/sh
# The test's service manager: the chroot's Asterisk as the unit "asterisk".
exec {run_self} systemctl {base} "$@"
"""

ASTERISK = """\
#!/bin/sh
# Asterisk lives in the Debian testing root; its console is reached there.
exec chroot {base}/chroot /usr/sbin/asterisk "$@"
"""


class PbxHost:
    """One building's PBX host. Its harness folder holds the chroot, the
    overlays' upper layers, its SSH host key and the stand-ins' state."""

    def __init__(self, fleet, n):
        self.fleet = fleet
        self.n = n
        self.name = "pbx-%d" % n
        self.address = pbx_address(n)
        self.ns = fleet.ns["pbx%d" % n]
        self.dir = os.path.join(fleet.dir, self.name)
        self.merged = os.path.join(self.dir, "chroot")
        self.state = os.path.join(self.dir, "state")
        self.holder = None
        self.init = None

    def upper(self, top, rel=""):
        """Where a path of the host's /usr, /var, /etc (overlays) or /root
        (a folder of its own) lands."""
        return os.path.join(self.dir, "sys", top, rel)

    def prepare(self, client_key):
        d = self.dir
        for sub in ("chroot", "chroot-upper", "chroot-work", "state", "ssh"):
            os.makedirs(os.path.join(d, sub))
        for top in ("usr", "var", "etc", "root"):
            os.makedirs(self.upper(top))
            shutil.copystat("/" + top, self.upper(top))
            if top != "root":
                os.makedirs(os.path.join(d, "sys", top + ".work"))
        # The chroot starts from the Asterisk package's own three files, in a
        # folder its account owns, as Debian's package leaves them.
        ast = os.path.join(d, "chroot-upper", "etc", "asterisk")
        os.makedirs(ast)
        shutil.copystat(os.path.join(self.fleet.root, "etc", "asterisk"), ast)
        os.chown(ast, ASTERISK_UID, ASTERISK_GID)
        os.chmod(ast, 0o755)
        for name in asterisk_root.OUR_FILES:
            shutil.copy2(os.path.join(asterisk_root.STOCK, name), os.path.join(ast, name))
            os.chown(os.path.join(ast, name), ASTERISK_UID, ASTERISK_GID)
            os.chmod(os.path.join(ast, name), 0o640)
        # The chroot has no name service: its hosts file knows the cloud.
        write(os.path.join(d, "chroot-upper", "etc", "hosts"),
              "127.0.0.1 localhost\n%s %s\n%s %s\n"
              % (self.address, self.name, CLOUD, CLOUD_SIP_HOST))
        write(os.path.join(d, "chroot-upper", "etc", "resolv.conf"), "nameserver 127.0.0.1\n")

        write(self.upper("etc", "hosts"),
              "127.0.0.1 localhost\n%s %s\n" % (self.address, self.name))
        for table, line in (("passwd", "%s:x:%d:%d:Asterisk PBX:/var/lib/asterisk:/usr/sbin/nologin"
                             % (ASTERISK_ACCOUNT, ASTERISK_UID, ASTERISK_GID)),
                            ("group", "%s:x:%d:" % (ASTERISK_ACCOUNT, ASTERISK_GID))):
            with open("/etc/" + table) as f:
                write(self.upper("etc", table), f.read() + line + "\n")
            shutil.copystat("/etc/" + table, self.upper("etc", table))
        write(self.upper("etc", "hostname"), self.name + "\n")
        os.makedirs(self.upper("etc", "asterisk"))
        # sshd without PAM refuses a locked account ("!" password): root
        # logs in by key alone here either way.
        with open("/etc/shadow") as f:
            shadow = f.read()
        if re.search(r"(?m)^root:!", shadow):
            write(self.upper("etc", "shadow"), re.sub(r"(?m)^root:![^:]*:", "root:*:", shadow),
                  0o640)
            shutil.copystat("/etc/shadow", self.upper("etc", "shadow"))
        write(self.upper("usr", "bin/systemctl"),
              SYSTEMCTL.format(run_self=" ".join(shlex.quote(a) for a in RUN_SELF), base=BASE), 0o755)
        write(self.upper("usr", "sbin/asterisk"), ASTERISK.format(base=BASE), 0o755)
        for sub in ("bin", "sbin"):
            shutil.copystat("/usr/" + sub, self.upper("usr", sub))

        ssh = os.path.join(d, "ssh")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.name,
             "-f", os.path.join(ssh, "host_ed25519_key")])
        write(os.path.join(ssh, "sshd_config"), SSHD_CONFIG.format(address=self.address, base=BASE))
        with open(client_key + ".pub") as f:
            write(self.upper("root", ".ssh/authorized_keys"), f.read(), 0o600)
        os.chmod(self.upper("root", ".ssh"), 0o700)
        with open(os.path.join(ssh, "host_ed25519_key.pub")) as f:
            return "%s %s" % (self.address, " ".join(f.read().split()[:2]))

    def start(self):
        q = shlex.quote
        d = self.dir
        lines = [
            "set -e",
            "hostname %s" % self.name,
            "mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s"
            % (q(self.fleet.root), q(os.path.join(d, "chroot-upper")),
               q(os.path.join(d, "chroot-work")), q(self.merged)),
            "mount --rbind /dev %s/dev" % q(self.merged),
            "mount -t proc proc %s/proc" % q(self.merged),
            # The harness's folder and the checkout, read-only, at paths of
            # the host's own: the machine's /tmp is out of sight from here on.
            "mount -t tmpfs -o mode=0755 tmpfs /run",
            "mkdir -m 0755 /run/sshd %s" % BASE,
            "mkdir -m 1777 /run/lock",
            "mount --rbind %s %s" % (q(d), BASE),
            "mkdir -p %s/src" % BASE,
            "mount --bind %s %s/src" % (q(SOURCE), BASE),
            "mount -o remount,bind,ro %s/src" % BASE,
            "mount -t tmpfs -o mode=1777 tmpfs /tmp",
        ]
        for top in ("usr", "var", "etc"):
            lines.append("mount -t overlay overlay -o lowerdir=/{t},upperdir={b}/sys/{t},"
                         "workdir={b}/sys/{t}.work /{t}".format(t=top, b=BASE))
        lines += [
            # root's home as on a fresh host: nothing but its .ssh.
            "mount --bind %s/sys/root /root" % BASE,
            "mount --bind %s/chroot/etc/asterisk /etc/asterisk" % BASE,
            "echo ready",
            "exec %s init" % " ".join(q(a) for a in RUN_SELF),
        ]
        # unshare's child is the namespace's first process; --kill-child
        # ends it when unshare ends, and setpriv ends unshare with us.
        self.holder = subprocess.Popen(
            DIE_WITH_US + ["ip", "netns", "exec", self.ns, "unshare", "--mount", "--uts",
                           "--propagation", "private", "--pid", "--fork", "--kill-child",
                           "--mount-proc", "/bin/sh", "-c", "\n".join(lines)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = first_line(self.holder, 30, "the set-up of " + self.name)
        except TimeoutError:
            line = ""
        if line != "ready\n":
            self.holder.kill()
            raise RuntimeError("%s set-up failed: %r %s" % (
                self.name, line, self.holder.stderr.read1().decode(errors="replace")))
        with open("/proc/%d/task/%d/children" % (self.holder.pid, self.holder.pid)) as f:
            self.init = int(f.read().split()[0])
        done = self.run(["/usr/sbin/sshd", "-f", BASE + "/ssh/sshd_config",
                         "-E", BASE + "/state/sshd.log"])
        if done.returncode != 0:
            raise RuntimeError("%s: sshd did not start (%d): %s"
                               % (self.name, done.returncode, done.stderr))
        done = self.run(["systemctl", "start", "asterisk"])
        if done.returncode != 0:
            raise RuntimeError("%s: Asterisk did not start (%d): %s"
                               % (self.name, done.returncode, done.stderr))

    def run(self, argv, timeout=60):
        """argv as run on the host: its network, mounts, processes, name."""
        return subprocess.run(
            ["nsenter", "-t", str(self.init), "-n", "-m", "-p", "-u", "--"] + list(argv),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
            env={"PATH": SYSTEM_PATH, "HOME": "/root", "LANG": "C.UTF-8"})

    def spawn(self, argv, **kwargs):
        """argv started on the host, left running: a Popen."""
        return subprocess.Popen(
            ["nsenter", "-t", str(self.init), "-n", "-m", "-p", "-u", "--"] + list(argv),
            stdin=subprocess.DEVNULL, env={"PATH": SYSTEM_PATH, "HOME": "/root", "LANG": "C.UTF-8"},
            **kwargs)

    def as_asterisk(self, script):
        """A shell script run as the asterisk account on the host."""
        return ["setpriv", "--reuid=%d" % ASTERISK_UID, "--regid=%d" % ASTERISK_GID,
                "--clear-groups", "/bin/sh", "-c", script]

    def seen(self, path):
        """A path of the host as the harness reaches it from outside."""
        return "/proc/%d/root%s" % (self.init, path)

    # --- What the tests look at ------------------------------------------------------

    def wait_booted(self, timeout=60):
        def booted():
            done = self.run(["asterisk", "-rx", "core waitfullybooted"], timeout=timeout)
            return done.returncode == 0 and "fully booted" in done.stdout
        poll(booted, timeout, "fully booted Asterisk on " + self.name, interval=0.2)

    def asterisk_pid(self):
        return bridge.asterisk_pid(self.seen(BASE + "/chroot"), self.seen("/proc"))

    def rx(self, command):
        done = self.run(["asterisk", "-rx", command])
        if done.returncode != 0:
            raise RuntimeError("%s: asterisk -rx %r: %s" % (self.name, command, done.stderr))
        return done.stdout

    def endpoints(self):
        out = self.rx("pjsip show endpoints")
        return sorted(m.group(1) for m in re.finditer(r"^ Endpoint:  (?!<)(\S+)", out, re.M))

    def asterisk_files(self):
        """The three files' bytes, None for a missing one, "-> target" for a
        link (never followed: the asterisk account may have planted it)."""
        files = {}
        for name in asterisk_root.OUR_FILES:
            path = self.seen("/etc/asterisk/" + name)
            try:
                if os.path.islink(path):
                    files[name] = "-> " + os.readlink(path)
                    continue
                with open(path, "rb") as f:
                    files[name] = f.read()
            except FileNotFoundError:
                files[name] = None
        return files

    def systemctl_calls(self):
        path = os.path.join(self.state, "systemctl.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def start_only_on_current_files(self):
        """From now on Asterisk comes up only on the wizard file it has now."""
        write(os.path.join(self.state, "start-only-on"),
              _wizard_digest(self.seen(BASE + "/chroot")) + "\n")

    def start_on_any_files(self):
        for name in ("start-only-on", "refuse-start", "on-restart"):
            if os.path.exists(os.path.join(self.state, name)):
                os.remove(os.path.join(self.state, name))

    def at_next_restart(self, script, refuse=False):
        """The asterisk account runs `script` (in /etc/asterisk) at the next
        start of Asterisk, which then fails if `refuse`."""
        write(os.path.join(self.state, "on-restart"), "cd /etc/asterisk || exit 1\n%s\n" % script)
        if refuse:
            open(os.path.join(self.state, "refuse-start"), "w").close()

    def guard_mark(self):
        """The guard's mark of a run, as key=value pairs, or None."""
        try:
            with open(self.seen("/var/lib/kt-dahua-set/run.mark")) as f:
                return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        except FileNotFoundError:
            return None

    # --- The end -------------------------------------------------------------------

    def close(self, errors):
        if self.init is not None and alive(self.init):
            try:
                self.run([*RUN_SELF, "end", BASE])
            except Exception as e:  # go on: the rest must go too
                errors.append("%s Asterisk: %r" % (self.name, e))
            try:
                # The first process of the PID namespace takes the rest with
                # it, sshd included. From outside only SIGKILL reaches it.
                os.kill(self.init, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.holder is not None:
            try:
                self.holder.wait(10)
            except subprocess.TimeoutExpired:
                self.holder.kill()
                self.holder.wait()
            self.holder.stdout.close()
            self.holder.stderr.close()


class Door:
    """A building's door station: the simulator on HTTP port 80 and the
    apartments' SIP registrar, at one address in a namespace of its own."""

    def __init__(self, fleet, n, building):
        self.fleet = fleet
        self.n = n
        self.address = door_address(n)
        self.ns = fleet.ns["door%d" % n]
        self.dir = os.path.join(fleet.dir, "door-%d" % n)
        os.makedirs(self.dir)
        self.password = building["password"]
        self.realm = "Login to VTO%012d" % n
        self.station = None
        self.peer = sip.Peer(udp_socket_in(self.ns, self.address, 5060), "door-%d" % n,
                             accounts={})
        self.set_building(building)

    def set_building(self, building):
        """(Re)starts the station on these records; the registrar then knows
        their apartments."""
        self.stop_station()
        self.building = building
        self.peer.accounts = bridge.Bridge.apartments(building, self.fleet.apartment_password)
        self.station = StationProcess(
            building, "--host", self.address, "--port", "80", "--password", self.password,
            "--realm", self.realm, "--latency", str(building.get("latency", 0.0)),
            folder=self.dir, wrapper=DIE_WITH_US + ["ip", "netns", "exec", self.ns],
            lifetime=LIFETIME)
        if self.station.address != "%s:80" % self.address:
            self.stop_station()
            raise RuntimeError("door station %d listens on %s" % (self.n, self.station.address))

    def registered(self, since=0.0):
        """Apartments whose registration the registrar accepted after `since`
        (a monotonic time), from this building's PBX host alone."""
        pbx = pbx_address(self.n)
        return {e["user"] for e in self.peer.of("register")
                if e["ok"] and e["time"] > since and e["source"][0] == pbx}

    def stop_station(self):
        if self.station:
            self.station.stop()
            self.station = None


class Fleet:
    """The controller, the cloud, and a PBX host with its door station per
    building. Everything it starts it ends, by id; the namespaces and the
    folder go too."""

    def __init__(self, buildings, kta_uid, kta_pwd, apartment_password, progress=None):
        self.root = asterisk_root.ensure_root(progress)
        self.kta_uid, self.kta_pwd = kta_uid, kta_pwd
        self.apartment_password = apartment_password
        scratch.clear_stale(TMP_PREFIX, NS_PREFIX)
        self.dir = tempfile.mkdtemp(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
        numbers = range(1, len(buildings) + 1)
        roles = ["lan", "ctl", "cloud"] + ["pbx%d" % n for n in numbers] + \
            ["door%d" % n for n in numbers]
        self.ns = {role: "%s%d-%s" % (NS_PREFIX, os.getpid(), role) for role in roles}
        self.made_ns = []
        self.hosts, self.doors = [], []
        self.cloud = None
        try:
            self._network([("ctl", CONTROLLER), ("cloud", CLOUD)]
                          + [("pbx%d" % n, pbx_address(n)) for n in numbers]
                          + [("door%d" % n, door_address(n)) for n in numbers])
            self.controller = Controller(self)
            known_hosts = []
            for n in numbers:
                host = PbxHost(self, n)
                self.hosts.append(host)
                known_hosts.append(host.prepare(self.controller.key))
            self.controller.trust(known_hosts)
            for host in self.hosts:
                host.start()
            self.cloud = sip.Peer(udp_socket_in(self.ns["cloud"], CLOUD, 5060), "cloud",
                                  accounts={kta_uid: kta_pwd})
            for n, building in zip(numbers, buildings):
                self.doors.append(Door(self, n, building))
            for host in self.hosts:
                host.wait_booted()
        except BaseException:
            self.close()
            raise

    def _network(self, members):
        add_namespaces(self.ns.values(), self.made_ns)
        join_lan(self.ns["lan"], [(role, self.ns[role], address) for role, address in members])

    def close(self):
        errors = []
        for host in self.hosts:
            host.close(errors)
        for door in self.doors:
            door.stop_station()
            door.peer.close()
        if self.cloud:
            self.cloud.close()
        for name in self.made_ns:
            try:
                run(["ip", "netns", "delete", name])
            except Exception as e:
                errors.append("netns %s: %r" % (name, e))
        # The mounts went with the hosts' mount namespaces: plain files remain.
        shutil.rmtree(self.dir, ignore_errors=True)
        if errors:
            raise RuntimeError("clean-up: " + "; ".join(errors))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- The controller ------------------------------------------------------------------

class Controller:
    """Where the operator sits: an SSH key, the hosts' keys, a vault password,
    an inventory in the example's shape, and Debian's ansible-playbook."""

    def __init__(self, fleet):
        self.fleet = fleet
        self.dir = os.path.join(fleet.dir, "controller")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, ".ssh"), mode=0o700)
        self.key = os.path.join(self.home, ".ssh", "id_ed25519")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "operator", "-f", self.key])
        self.known_hosts = os.path.join(self.home, ".ssh", "known_hosts")
        self.vault_password = os.path.join(self.dir, "vault-password")
        write(self.vault_password, "vault-%s\n" % os.urandom(12).hex(), 0o600)
        self.inventory = os.path.join(self.dir, "inventory")

    def env(self):
        return {"PATH": SYSTEM_PATH, "HOME": self.home, "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
                "ANSIBLE_CONFIG": os.path.join(DEPLOY, "ansible.cfg"),
                "ANSIBLE_NOCOLOR": "1", "ANSIBLE_LOCAL_TEMP": os.path.join(self.home, "tmp"),
                "PYTHONDONTWRITEBYTECODE": "1"}

    def trust(self, known_hosts):
        write(self.known_hosts, "".join(line + "\n" for line in known_hosts), 0o600)

    def write_inventory(self, group_vault, hosts):
        """hosts: [(name, address, host_vars, host_vault)]. The vault files are
        encrypted with ansible-vault; values in them are !unsafe, so that no
        character of a password is taken for a template."""
        inv = self.inventory
        shutil.rmtree(inv, ignore_errors=True)
        lines = ["---", "all:", "  children:", "    pbx:", "      hosts:"]
        for name, address, _, _ in hosts:
            lines += ["        %s:" % name, "          ansible_host: %s" % address]
        write(os.path.join(inv, "hosts.yml"), "\n".join(lines) + "\n")
        # The example's group variables as they stand, wired to the vault.
        example = os.path.join(DEPLOY, "inventory", "example")
        os.makedirs(os.path.join(inv, "group_vars", "pbx"))
        shutil.copy(os.path.join(example, "group_vars", "pbx", "vars.yml"),
                    os.path.join(inv, "group_vars", "pbx", "vars.yml"))
        write(os.path.join(inv, "group_vars", "all", "connection.yml"),
              "---\nansible_ssh_private_key_file: %s\nansible_ssh_common_args: >-\n"
              "  -o UserKnownHostsFile=%s -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes\n"
              % (json.dumps(self.key), self.known_hosts))
        vaults = [self._vault_file(os.path.join(inv, "group_vars", "pbx", "vault.yml"),
                                   group_vault)]
        for name, _, host_vars, host_vault in hosts:
            write(os.path.join(inv, "host_vars", name, "vars.yml"),
                  "---\n" + "".join("%s: %s\n" % (k, yaml_string(v) if isinstance(v, str)
                                                    else json.dumps(v))
                                     for k, v in host_vars.items()))
            vaults.append(self._vault_file(os.path.join(inv, "host_vars", name, "vault.yml"),
                                           host_vault))
        run(["ansible-vault", "encrypt", "--vault-password-file", self.vault_password] + vaults,
            env=self.env())

    @staticmethod
    def _vault_file(path, values):
        write(path, "---\n" + "".join("%s: !unsafe %s\n" % (k, yaml_string(v))
                                      for k, v in values.items()), 0o600)
        return path

    def _playbook_argv(self, args):
        return DIE_WITH_US + [
            "ip", "netns", "exec", self.fleet.ns["ctl"],
            "unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
            "ansible-playbook", "-i", self.inventory, os.path.join(DEPLOY, "site.yml"),
            "--vault-password-file", self.vault_password] + list(args)

    def playbook(self, *args, timeout=PLAYBOOK_TIMEOUT):
        """ansible-playbook site.yml as the operator runs it, in the
        controller's namespace; its SSH connections end with it."""
        started = time.monotonic()
        done = subprocess.run(self._playbook_argv(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout, env=self.env(),
                              cwd=self.dir)
        done.seconds = time.monotonic() - started
        return done

    def start_playbook(self, *args):
        """The same, left running: a Popen whose output is text."""
        proc = subprocess.Popen(self._playbook_argv(args), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env(), cwd=self.dir)
        proc.started = time.monotonic()
        return proc

    @staticmethod
    def interrupt(proc):
        """The operator's Ctrl-C: SIGINT to ansible-playbook itself, the child
        of the PID namespace's first process."""
        for pid in _descendants(proc.pid):
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip().startswith("ansible-playboo"):
                    os.kill(pid, signal.SIGINT)
                    return
        raise RuntimeError("no ansible-playbook under %d" % proc.pid)


def _descendants(pid):
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        try:
            with open("/proc/%d/task/%d/children" % (current, current)) as f:
                children = [int(c) for c in f.read().split()]
        except FileNotFoundError:
            children = []
        found += children
        queue += children
    return found


def yaml_string(text):
    """A YAML double-quoted scalar of any text: printable ASCII as it is,
    everything else escaped (YAML takes no surrogate pairs)."""
    out = []
    for ch in text:
        if ch in "\"\\":
            out.append("\\" + ch)
        elif " " <= ch <= "~":
            out.append(ch)
        else:
            out.append("\\u%04x" % ord(ch) if ord(ch) <= 0xFFFF else "\\U%08x" % ord(ch))
    return '"%s"' % "".join(out)


def recap(output):
    """{host: {"ok": n, "changed": n, ...}} from the PLAY RECAP."""
    hosts = {}
    tail = output.split("PLAY RECAP", 1)[-1]
    for m in re.finditer(r"^(\S+)\s+:\s+(.*)$", tail, re.M):
        hosts[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return hosts


# --- Entry points on a PBX host ------------------------------------------------------

def main(argv):
    if len(argv) >= 3 and argv[1] == "systemctl":
        sys.exit(systemctl(argv[2], argv[3:]))
    elif len(argv) == 3 and argv[1] == "end":
        bridge.end_every_asterisk(os.path.join(argv[2], "chroot"), os.path.join(argv[2], "state"))
    elif len(argv) == 2 and argv[1] == "init":
        bridge.reap_until(LIFETIME)
    else:
        sys.exit("usage: fleet.py systemctl BASE ARGS... | end BASE | init")


if __name__ == "__main__":
    main(sys.argv)
