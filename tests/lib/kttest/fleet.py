"""A fleet of PBX hosts and the controller that rolls kt-dahua-set out to
them, on the test LAN (kttest.lan), 192.0.2.0/24 with no route out:

    controller  192.0.2.10      Debian's ansible-playbook, over real SSH
    cloud       192.0.2.3       the cloud's SIP registrar, for every building
    pbx-N       192.0.2.(20+N)  building N's PBX host: sshd, Asterisk, the tool
    door-N      192.0.2.(40+N)  building N's door station: the HTTP simulator
                                on port 80, the apartments' registrar on 5060

Past 20 buildings, pbx-N is 198.51.100.N and door-N 203.0.113.N (TEST-NET-2
and -3, on the same bridge, no route out either), up to MAX_BUILDINGS. The
hosts are stood up a few at a time (STARTING_AT_ONCE), each with its
Asterisk booted, and a fleet the machine's free memory cannot hold is
refused before anything starts.

Each PBX host is a kept host (kttest.host) with a name of its own. Its
/usr, /var and /etc are overlays over this Debian 12 machine's, so Ansible
finds bookworm's Python 3.11 there and apt installs into the overlays;
/root, /run and /tmp are its own. Asterisk runs chrooted (kttest.asterisk)
and the host's /etc/asterisk is the chroot's, the asterisk account's.
/usr/sbin/asterisk is a wrapper into the chroot, and /usr/bin/systemctl the
stand-in service manager, which the package's real sudo runs for the tool.
The harness's own files for a host are at /run/kt-fleet inside it, the
checkout (read-only) at /run/kt-fleet/src.
"""

import concurrent.futures
import http.client
import json
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from kttest import SOURCE, asterisk_root, package, scratch, sip
from kttest.asterisk import ACCOUNT, ChrootAsterisk
from kttest.host import SYSTEM_PATH, Closing, Host, Layer, Mounts, Teardown, add_account, write
from kttest.lan import Lan, socket_in
from kttest.launch import DoorStation
from kttest.processes import poll

DEPLOY = os.path.join(SOURCE, "deploy", "ansible")

CLOUD_SIP_HOST = package.HOST  # compiled into the package the fleet rolls out
CONTROLLER, CLOUD = "192.0.2.10", "192.0.2.3"
NS_PREFIX = "ktfl"  # namespace names: ktfl<pid>-pbx1 and so on
TMP_PREFIX = "kt-fleet-"
BASE = "/run/kt-fleet"  # the harness's files as a PBX host sees them
# bookworm's Python, finding the test package in the checkout as the host sees it.
INSIDE_LIB = os.path.join(BASE, "src", "tests", "lib")
INSIDE_PYTHON = "/usr/bin/python3"
LIFETIME = 3000  # seconds after which a PBX host ends by itself: past the suite's time-out
PLAYBOOK_TIMEOUT = 600
# pbx-N and door-N take 192.0.2.(20+N) and 192.0.2.(40+N) up to this N, where
# the /24 ends for them; above it, TEST-NET-2 and -3.
ON_TEST_LAN = 20
MAX_BUILDINGS = 200
# What a building takes, stood up (Asterisk, sshd, the host's first process,
# the door station: 64 to 72 MiB measured), with room to spare, and what the
# machine keeps besides: a fleet that would not fit is refused.
BUILDING_MIB = 120
MACHINE_RESERVE_MIB = 2048
# Hosts set up and booted at once: Asterisk's boot is CPU-bound, and a
# hundred at a time would starve the machine and time out.
STARTING_AT_ONCE = min(8, os.cpu_count() or 1)
BOOT_TIMEOUT = 120  # seconds for a host's Asterisk to be fully booted
# Descriptors the harness holds per building (pipes, sockets: about 4), with
# room. Its waits for a first line use select(), which takes none past 1,024:
# MAX_BUILDINGS keeps below that.
FDS_PER_BUILDING = 12


def _run(argv, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30, check=True, **kwargs)


def pbx_address(n):
    return "192.0.2.%d" % (20 + n) if n <= ON_TEST_LAN else "198.51.100.%d" % n


def door_address(n):
    return "192.0.2.%d" % (40 + n) if n <= ON_TEST_LAN else "203.0.113.%d" % n


def _available_mib():
    with open("/proc/meminfo") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["MemAvailable"].split()[0]) // 1024


def check_room(buildings):
    """Refuses, before anything starts, a fleet the machine cannot hold, and
    lets this process hold the descriptors it needs."""
    if not 1 <= buildings <= MAX_BUILDINGS:
        raise ValueError("a fleet has 1 to %d buildings, not %d" % (MAX_BUILDINGS, buildings))
    needed = buildings * BUILDING_MIB + MACHINE_RESERVE_MIB
    if _available_mib() < needed:
        raise RuntimeError("%d buildings need about %d MiB free (%d each and %d besides); the"
                           " machine has %d" % (buildings, needed, BUILDING_MIB,
                                                MACHINE_RESERVE_MIB, _available_mib()))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 256 + buildings * FDS_PER_BUILDING
    if soft != resource.RLIM_INFINITY and soft < wanted:
        if hard != resource.RLIM_INFINITY and hard < wanted:
            raise RuntimeError("%d buildings need %d open files; the limit is %d"
                               % (buildings, wanted, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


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

ASTERISK = """\
#!/bin/sh
# Asterisk lives in the Debian testing root; its console is reached there.
# The guard asks it as the account that owns /etc/asterisk, which may not
# chroot: a user namespace of its own lets it, with no more rights outside.
# Each call is noted with the account that made it.
echo "$(id -u) $*" >>{base}/console.log
if [ "$(id -u)" != 0 ]; then
  exec unshare -r chroot {base}/chroot /usr/sbin/asterisk "$@"
fi
exec chroot {base}/chroot /usr/sbin/asterisk "$@"
"""


class PbxHost:
    """One building's PBX host. Its harness folder (BASE inside) holds what
    kttest.asterisk keeps there, the upper layers of /usr, /var and /etc,
    root's home, and its SSH host key."""

    def __init__(self, fleet, n):
        self.fleet = fleet
        self.n = n
        self.name = "pbx-%d" % n
        self.address = pbx_address(n)
        self.ns = fleet.lan.ns["pbx%d" % n]
        self.dir = os.path.join(fleet.dir, self.name)
        self.asterisk = ChrootAsterisk(self.dir, inside=BASE, lib=INSIDE_LIB, python=INSIDE_PYTHON)
        self.host = None

    def upper(self, top, rel=""):
        """Where a path of the host's /usr, /var, /etc (overlays) or /root
        (a folder of its own) lands."""
        return os.path.join(self.dir, "sys", top, rel)

    def prepare(self, client_key):
        d = self.dir
        os.makedirs(os.path.join(d, "ssh"))
        write(os.path.join(d, "console.log"), "", 0o666)
        # The chroot has no name service: its hosts file knows the cloud.
        self.asterisk.prepare("127.0.0.1 localhost\n%s %s\n%s %s\n"
                              % (self.address, self.name, CLOUD, CLOUD_SIP_HOST))
        self.layers = {top: Layer(self.upper(top), "/" + top) for top in ("usr", "var", "etc")}
        os.makedirs(self.upper("root"))
        shutil.copystat("/root", self.upper("root"))
        write(self.upper("etc", "hosts"), "127.0.0.1 localhost\n%s %s\n" % (self.address, self.name))
        add_account(self.upper("etc"), ACCOUNT, "Asterisk PBX", "/var/lib/asterisk")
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
        write(self.upper("usr", "bin/systemctl"), self.asterisk.systemctl_script(), 0o755)
        write(self.upper("usr", "sbin/asterisk"), ASTERISK.format(base=BASE), 0o755)
        for sub in ("bin", "sbin"):
            shutil.copystat("/usr/" + sub, self.upper("usr", sub))

        ssh = os.path.join(d, "ssh")
        _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", self.name,
              "-f", os.path.join(ssh, "host_ed25519_key")])
        write(os.path.join(ssh, "sshd_config"), SSHD_CONFIG.format(address=self.address, base=BASE))
        with open(client_key + ".pub") as f:
            write(self.upper("root", ".ssh/authorized_keys"), f.read(), 0o600)
        os.chmod(self.upper("root", ".ssh"), 0o700)
        with open(os.path.join(ssh, "host_ed25519_key.pub")) as f:
            return "%s %s" % (self.address, " ".join(f.read().split()[:2]))

    def start(self):
        m = Mounts()
        self.asterisk.mount_root(m)
        for top, layer in self.layers.items():
            m.overlay("/" + top, layer)
        self.asterisk.mount_etc(m)
        # root's home as on a fresh host: nothing but its .ssh.
        m.bind(self.upper("root"), "/root")
        # The harness's folder and the checkout at paths of the host's own:
        # the machine's /tmp is out of sight from here on.
        m.tmpfs("/run", "0755")
        m.mkdir("/run/sshd", 0o755)
        m.mkdir("/run/lock", 0o1777)
        m.mkdir(BASE, 0o755)
        m.bind(self.dir, BASE, recursive=True)
        m.mkdir(BASE + "/src", 0o755)
        m.bind(SOURCE, BASE + "/src", read_only=True)
        m.tmpfs("/tmp")
        self.host = Host(self.name, m, netns=self.ns, hostname=self.name, lib=INSIDE_LIB,
                         python=INSIDE_PYTHON, lifetime=LIFETIME)
        self.asterisk.attach(self.host)
        done = self.run(["/usr/sbin/sshd", "-f", BASE + "/ssh/sshd_config",
                         "-E", BASE + "/state/sshd.log"])
        if done.returncode != 0:
            raise RuntimeError("%s: sshd did not start (%d): %s"
                               % (self.name, done.returncode, done.stderr))
        self.asterisk.start()

    def run(self, argv, timeout=60):
        """argv as run on the host: its network, mounts, processes, name."""
        return self.host.run(argv, timeout=timeout)

    def spawn(self, argv, **kwargs):
        return self.host.spawn(argv, **kwargs)

    def as_asterisk(self, script):
        """A shell script run as the asterisk account on the host."""
        return ["setpriv", "--reuid=%d" % ACCOUNT.uid, "--regid=%d" % ACCOUNT.gid,
                "--clear-groups", "/bin/sh", "-c", script]

    def seen(self, path):
        return self.host.seen(path)

    # --- What the tests look at ------------------------------------------------------

    def wait_booted(self, timeout=60):
        self.asterisk.wait_booted(timeout)

    def asterisk_pid(self):
        return self.asterisk.pid()

    def endpoints(self):
        out = self.asterisk.rx("pjsip show endpoints")
        return sorted(m.group(1) for m in re.finditer(r"^ Endpoint:  (?!<)(\S+)", out, re.M))

    def asterisk_files(self):
        return self.asterisk.files()

    def systemctl_calls(self):
        return self.asterisk.service_calls()

    def start_only_on_current_files(self):
        self.asterisk.start_only_on_current_files()

    def start_on_any_files(self):
        self.asterisk.start_on_any_files()

    def at_next_restart(self, script, refuse=False):
        self.asterisk.at_next_restart(script, refuse)

    def console_calls(self):
        """Each call of Asterisk's console through /usr/sbin/asterisk: the
        caller's uid and the arguments."""
        with open(os.path.join(self.dir, "console.log")) as f:
            return [tuple(line.split(" ", 1)) for line in f.read().splitlines()]

    def guard_mark(self):
        """The guard's mark of a run, as its record's members, or None."""
        try:
            with open(self.seen("/var/lib/kt-dahua-set/run.mark")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    # --- The end -------------------------------------------------------------------

    def close(self, end):
        if self.host is None:
            return
        end.attempt(self.name + " Asterisk", self.asterisk.end)
        end.attempt(self.name + " host", self.host.close)


class Door(DoorStation):
    """A building's door station, with its own admin password and realm."""

    def __init__(self, fleet, n, building):
        self.n = n
        self.password = building["password"]
        self.realm = "Login to VTO%012d" % n
        folder = os.path.join(fleet.dir, "door-%d" % n)
        os.makedirs(folder)
        super().__init__(fleet.lan, "door%d" % n, building, fleet.apartment_password, folder,
                         options=self.options(building), lifetime=LIFETIME)

    def options(self, building):
        return ("--password", self.password, "--realm", self.realm,
                "--latency", str(building.get("latency", 0.0)))

    def set_building(self, building, apartment_password=None, options=None):
        super().set_building(building, apartment_password, self.options(building))

    def registered(self, since=0.0):
        """Apartments whose registration the registrar accepted after `since`
        (a monotonic time), from this building's PBX host alone."""
        pbx = pbx_address(self.n)
        return {e["user"] for e in self.peer.of("register")
                if e["ok"] and e["time"] > since and e["source"][0] == pbx}


class Fleet(Closing):
    """The controller, the cloud, and a PBX host with its door station per
    building. Everything it starts it ends, by id; the namespaces and the
    folder go too."""

    def __init__(self, buildings, kta_uid, kta_pwd, apartment_password, progress=None):
        check_room(len(buildings))
        self.root = asterisk_root.ensure_root(progress)
        self.kta_uid, self.kta_pwd = kta_uid, kta_pwd
        self.apartment_password = apartment_password
        scratch.clear_stale(TMP_PREFIX, NS_PREFIX)
        self.dir = tempfile.mkdtemp(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
        numbers = range(1, len(buildings) + 1)
        self.lan = None
        self.hosts, self.doors = [], []
        self.cloud = None
        # What starts a host or a door station dies with the thread that
        # started it (DIE_WITH_US): these threads live as long as the fleet.
        self.starters = concurrent.futures.ThreadPoolExecutor(STARTING_AT_ONCE, "kt-fleet")
        self.timings = {}  # seconds each part of the stand-up took
        started = time.monotonic()
        try:
            self.lan = Lan(NS_PREFIX, dict(
                [("ctl", CONTROLLER), ("cloud", CLOUD)]
                + [("pbx%d" % n, pbx_address(n)) for n in numbers]
                + [("door%d" % n, door_address(n)) for n in numbers]))
            self.timings["lan"] = time.monotonic() - started
            self.controller = Controller(self)
            self.hosts = [PbxHost(self, n) for n in numbers]
            known_hosts = self._each([lambda h=h: h.prepare(self.controller.key)
                                      for h in self.hosts])
            self.controller.trust(known_hosts)
            self.timings["prepare"] = time.monotonic() - started - self.timings["lan"]
            self.cloud = sip.Peer(self.lan.socket("cloud", 5060), "cloud",
                                  accounts={kta_uid: kta_pwd})
            # A host's Asterisk booted before the next host starts, a few at
            # a time, the door stations among them.
            self._each([lambda h=h: (h.start(), h.wait_booted(BOOT_TIMEOUT)) for h in self.hosts]
                       + [lambda n=n, b=b: self.doors.append(Door(self, n, b))
                          for n, b in zip(numbers, buildings)])
            self.doors.sort(key=lambda d: d.n)
            self.timings["start"] = time.monotonic() - started - sum(self.timings.values())
        except BaseException:
            self.close()
            raise

    def _each(self, steps):
        """Every step, STARTING_AT_ONCE at a time: their values in order, or
        the first failure once all have ended (the fleet closes what they made)."""
        futures = [self.starters.submit(step) for step in steps]
        concurrent.futures.wait(futures)
        return [future.result() for future in futures]

    def close(self):
        end = Teardown()
        # A few at a time too: one by one, a hundred Asterisks' ends take minutes.
        if self.starters:
            concurrent.futures.wait([self.starters.submit(host.close, end)
                                     for host in self.hosts])
        for door in self.doors:
            end.attempt("door station %s" % door.address, door.close)
        if self.cloud:
            end.attempt("cloud", self.cloud.close)
        if self.lan:
            end.attempt("LAN", self.lan.close)
        if self.starters:
            self.starters.shutdown()
            self.starters = None
        end.finish(self.dir)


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
        _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "operator", "-f", self.key])
        self.known_hosts = os.path.join(self.home, ".ssh", "known_hosts")
        self.vault_password = os.path.join(self.dir, "vault-password")
        write(self.vault_password, "vault-%s\n" % os.urandom(12).hex(), 0o600)
        self.inventory = os.path.join(self.dir, "inventory")
        # The role's default place for it.
        self.register = os.path.join(self.inventory, "kt-dahua-set-stations.txt")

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
        character of a password is taken for a template, but AsTemplate ones."""
        inv = self.inventory
        # The role's register of door stations lives beside the inventory and
        # outlives its edits, as in the operator's repository.
        kept = None
        if os.path.exists(self.register):
            with open(self.register, encoding="utf-8") as f:
                kept = f.read()
        shutil.rmtree(inv, ignore_errors=True)
        if kept is not None:
            write(self.register, kept)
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
        _run(["ansible-vault", "encrypt", "--vault-password-file", self.vault_password] + vaults,
            env=self.env())

    @staticmethod
    def _vault_file(path, values):
        write(path, "---\n" + "".join("%s: %s%s\n" % (
            k, "" if isinstance(v, AsTemplate) else "!unsafe ", yaml_string(v))
            for k, v in values.items()), 0o600)
        return path

    def playbook_argv(self, args):
        """The command line of ansible-playbook site.yml in the controller's
        namespace, for whoever starts it otherwise (the fleet benchmark)."""
        return self.fleet.lan.wrap("ctl") + [
            "unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
            "ansible-playbook", "-i", self.inventory, os.path.join(DEPLOY, "site.yml"),
            "--vault-password-file", self.vault_password] + list(args)

    def playbook(self, *args, timeout=PLAYBOOK_TIMEOUT):
        """ansible-playbook site.yml as the operator runs it, in the
        controller's namespace; its SSH connections end with it."""
        started = time.monotonic()
        done = subprocess.run(self.playbook_argv(args), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout, env=self.env(),
                              cwd=self.dir)
        done.seconds = time.monotonic() - started
        return done

    def start_playbook(self, *args):
        """The same, left running: a Popen whose output is text."""
        proc = subprocess.Popen(self.playbook_argv(args), stdin=subprocess.DEVNULL,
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


class AsTemplate(str):
    """A vault value written without !unsafe, as an operator may: Ansible
    takes it for a template."""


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


# --- The fleet's health on Prometheus ------------------------------------------------

TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"  # Debian's, as node_exporter reads it
EXPORTER_PORT, PROMETHEUS_PORT = 9100, 9090
METRICS_TIMER = "kt-dahua-set-metrics.timer"
METRICS_SERVICE = "/lib/systemd/system/kt-dahua-set-metrics.service"
ALERT_RULES = os.path.join(SOURCE, "doc", "examples", "kt-dahua-set-alerts.yml")
METRICS_JOB = "kt-dahua-set"  # the PBX hosts' own job, which the example rules judge
OTHER_JOB = "node"  # Debian's job for every other server of the company
_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}


def seconds_of(duration):
    """A Prometheus duration of one unit ("5m", "36h") in seconds."""
    m = re.fullmatch(r"(\d+)([smhd])", duration)
    if not m:
        raise ValueError("not a duration of one unit: %r" % duration)
    return int(m.group(1)) * _UNITS[m.group(2)]


def quick_rules(text, shorten):
    """The example alerting rules with every `for:` shortened by
    shorten(seconds) -> seconds, so that a test sees them fire; nothing
    else differs."""
    rules = len(re.findall(r"(?m)^\s+- alert: ", text))
    quick, n = re.subn(r"(?m)^(\s+for:) (\S+)$",
                       lambda m: "%s %ds" % (m.group(1), shorten(seconds_of(m.group(2)))), text)
    if n != rules:
        raise ValueError("%d alerts but %d for: durations" % (rules, n))
    return quick


def _end_inside(proc, timeout=15):
    """A process started on a host (behind nsenter), and nsenter with it."""
    for pid in _descendants(proc.pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        for pid in _descendants(proc.pid):
            os.kill(pid, signal.SIGKILL)
        proc.kill()
        proc.wait()


class NodeExporter:
    """Debian's node_exporter on a PBX host, on its LAN address, with the
    textfile collector alone: nothing of the machine's own state. Stopped
    and started again as a host's would be."""

    def __init__(self, host):
        self.host = host
        self.address = "%s:%d" % (host.address, EXPORTER_PORT)
        self.log = open(os.path.join(host.dir, "node-exporter.log"), "ab")
        self.proc = None
        self.start()

    def argv(self, textfiles):
        return ["/usr/bin/prometheus-node-exporter", "--collector.disable-defaults",
                "--collector.textfile", "--collector.textfile.directory=" + textfiles,
                "--web.listen-address=" + self.address]

    def start(self):
        self.proc = self.host.spawn(self.argv(TEXTFILE_DIR), stdout=self.log,
                                    stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc is not None:
            _end_inside(self.proc)
            self.proc = None

    def close(self):
        self.stop()
        self.log.close()


class ServerExporter(NodeExporter):
    """node_exporter on a server that is no PBX host (the controller), in
    Debian's job of its own: the rules must never judge it. Its textfile
    folder is empty."""

    def __init__(self, fleet):
        self.fleet = fleet
        self.textfiles = os.path.join(fleet.dir, "server-textfiles")
        os.makedirs(self.textfiles)
        self.host = None
        self.address = "%s:%d" % (CONTROLLER, EXPORTER_PORT)
        self.log = open(os.path.join(fleet.dir, "server-node-exporter.log"), "ab")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.fleet.lan.wrap("ctl") + self.argv(self.textfiles),
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc is not None:
            _end_inside(self.proc)
            self.proc = None


class MetricsTimer:
    """The package's timer, as the stand-in service manager holds it: while
    a host has it started (the role's doing), the service's own ExecStart,
    read from the installed unit, runs there every `interval` seconds
    instead of every minute. Each look is noted: (host, rc, stderr)."""

    def __init__(self, hosts, interval):
        self.hosts = hosts
        self.interval = interval
        self.looks = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def exec_start(host):
        with open(host.seen(METRICS_SERVICE)) as f:
            lines = [line for line in f.read().splitlines() if line.startswith("ExecStart=")]
        if len(lines) != 1:
            raise RuntimeError("%s: %s has %d ExecStart lines" % (host.name, METRICS_SERVICE,
                                                                 len(lines)))
        return shlex.split(lines[0][len("ExecStart="):])

    def _run(self):
        while not self.stopping.wait(self.interval):
            for host in self.hosts:
                if self.stopping.is_set():
                    return
                if not host.asterisk.timer_active(METRICS_TIMER):
                    continue
                try:
                    done = host.run(self.exec_start(host), timeout=120)
                    self.looks.append((host.name, done.returncode, done.stderr))
                except Exception as e:  # a host going down: noted, not fatal here
                    self.looks.append((host.name, None, repr(e)))

    def close(self):
        self.stopping.set()
        self.thread.join(150)


class Prometheus:
    """Debian's Prometheus on the controller, as the role's README sets it
    up: every PBX host's node_exporter over the test LAN in a job of their
    own with the building as a label of its own, and `servers` (addresses
    of node_exporters that are no PBX host) in Debian's job "node"; `rules`
    loaded; its HTTP API is read from the controller's side."""

    def __init__(self, fleet, rules, interval=1, servers=()):
        self.fleet = fleet
        self.dir = os.path.join(fleet.dir, "prometheus")
        os.makedirs(os.path.join(self.dir, "data"))
        write(os.path.join(self.dir, "rules.yml"), rules)
        targets = "".join("      - targets: [\"%s:%d\"]\n        labels: {building: %s}\n"
                          % (h.address, EXPORTER_PORT, h.name) for h in fleet.hosts)
        others = "".join("      - targets: [\"%s\"]\n" % address for address in servers)
        config = write(os.path.join(self.dir, "prometheus.yml"), (
            "global:\n  scrape_interval: {i}s\n  scrape_timeout: {i}s\n"
            "  evaluation_interval: {i}s\nrule_files:\n  - rules.yml\n"
            "scrape_configs:\n  - job_name: {job}\n    static_configs:\n{targets}"
            "  - job_name: {other}\n    static_configs:\n{others}"
        ).format(i=interval, job=METRICS_JOB, targets=targets, other=OTHER_JOB,
                 others=others or "      - targets: []\n"))
        checked = subprocess.run(["promtool", "check", "config", config], capture_output=True,
                                 text=True, timeout=60)
        if checked.returncode != 0:
            raise RuntimeError("promtool check config: %s%s" % (checked.stdout, checked.stderr))
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(fleet.lan.wrap("ctl") + [
            "/usr/bin/prometheus", "--config.file=" + config,
            "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
            "--web.listen-address=%s:%d" % (CONTROLLER, PROMETHEUS_PORT), "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, cwd=self.dir)
        try:
            poll(self._ready, 60, "Prometheus ready", interval=0.2)
        except BaseException:
            self.close()
            raise

    def _get(self, path):
        sock = socket_in(self.fleet.lan.ns["ctl"], socket.SOCK_STREAM)
        conn = http.client.HTTPConnection(CONTROLLER, PROMETHEUS_PORT, timeout=10)
        conn.sock = sock  # closed with the connection, connected or not
        try:
            sock.settimeout(10)
            sock.connect((CONTROLLER, PROMETHEUS_PORT))
            conn.request("GET", path)
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError("Prometheus ended (%d); see %s" % (self.proc.returncode,
                                                                  self.log.name))
        try:
            return self._get("/-/ready")[0] == 200
        except OSError:
            return False

    def api(self, path, **params):
        status, body = self._get("/api/v1/" + path + (
            "?" + urllib.parse.urlencode(params) if params else ""))
        answer = json.loads(body)
        if status != 200 or answer.get("status") != "success":
            raise RuntimeError("Prometheus %s: %d %s" % (path, status, body[:500]))
        return answer["data"]

    def alerts(self):
        """Every alert pending or firing: [{labels, state, ...}]."""
        return self.api("alerts")["alerts"]

    def query(self, expr):
        """An instant vector: {building: value}, for series with that label."""
        return {r["metric"].get("building"): float(r["value"][1])
                for r in self.api("query", query=expr)["result"]}

    def now(self):
        """Prometheus's clock, which the alerts' history is kept in."""
        return float(self.api("query", query="time()")["result"][0])

    def fired(self, start, end):
        """Every alert that fired between two of its times: {(alertname,
        building or instance): [(first, last), ...]}, each a run of
        evaluations it was firing in, from the TSDB's ALERTS series."""
        found = {}
        result = self.api("query_range", query='ALERTS{alertstate="firing"}', start="%.3f" % start,
                          end="%.3f" % end, step="1")["result"]
        for r in result:
            labels = r["metric"]
            key = (labels["alertname"], labels.get("building") or labels.get("instance"))
            runs = found.setdefault(key, [])
            for t, _ in r["values"]:
                t = float(t)
                if runs and t - runs[-1][1] <= 2.5:
                    runs[-1] = (runs[-1][0], t)
                else:
                    runs.append((t, t))
        return found

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Monitoring(Closing):
    """The operators' monitoring over a fleet: node_exporter on every PBX
    host and on a server that is none (the controller), the package's timer
    as the stand-in holds it, and Prometheus on the controller with the
    example rules, their `for:` shortened by shorten(seconds) -> seconds,
    scraping the PBX hosts in their own job and, in Debian's job "node",
    the server and one that is down. Ends what it started, by id."""

    def __init__(self, fleet, shorten, interval=1, look_every=2):
        self.exporters, self.timer, self.prometheus = {}, None, None
        try:
            with open(ALERT_RULES, encoding="utf-8") as f:
                rules = quick_rules(f.read(), shorten)
            for host in fleet.hosts:
                self.exporters[host.name] = NodeExporter(host)
            self.exporters["server"] = ServerExporter(fleet)
            self.timer = MetricsTimer(fleet.hosts, look_every)
            # The second server of the job "node" answers nothing: down.
            self.prometheus = Prometheus(fleet, rules, interval, servers=(
                self.exporters["server"].address, "%s:%d" % (CONTROLLER, EXPORTER_PORT + 1)))
        except BaseException:
            self.close()
            raise

    def close(self):
        end = Teardown()
        if self.prometheus:
            end.attempt("Prometheus", self.prometheus.close)
        if self.timer:
            end.attempt("the metrics' timer", self.timer.close)
        for name, exporter in self.exporters.items():
            end.attempt(name + " node_exporter", exporter.close)
        if end.errors:
            raise RuntimeError("clean-up: " + "; ".join(end.errors))


def stand_up(suite, buildings, kta_uid, kta_pwd, apartment_password):
    """A fleet suite's setUpClass: root asked for, the package the fleet rolls
    out (suite.deb), the fleet itself with its hosts and door stations by
    name (suite.fleet, .hosts, .doors), closed at the class's end."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root: namespaces, mounts")
    suite.deb = package.deb(package.HOST_BUILD)
    suite.fleet = Fleet(buildings, kta_uid, kta_pwd, apartment_password)
    suite.addClassCleanup(suite.fleet.close)
    suite.hosts = {h.name: h for h in suite.fleet.hosts}
    suite.doors = {"pbx-%d" % d.n: d for d in suite.fleet.doors}
