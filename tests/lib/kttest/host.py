"""A host in namespaces: the one way the tests stand one up.

A host is this machine seen through a mount namespace of its own: overlays
over some of its folders (the upper layers hold the host's own files),
binds, private tmpfs (each host has its own /run, where the tool takes the
host's lock) and /proc. A host lives in one of two ways:

    once   a fresh mount namespace for one command or script, gone when it
           ends: the e2e sandbox, the package suite's system
    kept   a host that stays up, in a network namespace of the test LAN,
           with a PID (and UTS) namespace of its own: the bridge's and the
           fleet's PBX hosts. Its first process reaps orphans (daemons
           that detach); when it ends the kernel ends all that is left
           inside.

Whatever starts here dies with the harness, however the harness ends.

    python3 -m kttest.host init SECONDS   a kept host's first process
"""

import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import time
from collections import namedtuple

from kttest import LIB, module_argv
from kttest.processes import first_line

# setpriv's child gets SIGKILL when the harness's thread that started it ends.
DIE_WITH_US = ["setpriv", "--pdeathsig", "KILL"]
SETUP_FAILED = 200  # the status of a host whose mounts could not be made
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
HOST_ENV = {"PATH": SYSTEM_PATH, "HOME": "/root", "LANG": "C.UTF-8"}
LIFETIME = 1800  # seconds after which a kept host ends by itself

Account = namedtuple("Account", "name uid gid")
_nobody = pwd.getpwnam("nobody")
NOBODY = Account("nobody", _nobody.pw_uid, _nobody.pw_gid)

_FAIL = "fail() { echo \"host set-up: $*\" >&2; exit %d; }" % SETUP_FAILED


def write(path, content, mode=0o644, owner=None):
    """A file with exactly this content and mode, its folders made as needed;
    `owner` an Account to give it to."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode("utf-8") if isinstance(content, str) else content)
    os.chmod(path, mode)
    if owner is not None:
        give(path, owner)
    return path


def give(path, account, mode=None):
    """path (never followed if a link) to the account, and its group."""
    os.lchown(path, account.uid, account.gid)
    if mode is not None:
        os.chmod(path, mode)


def add_account(etc, account, gecos, home):
    """This machine's passwd and group with the account added, in `etc` (an
    upper layer of /etc), so that the host knows it by name."""
    for table, line in (("passwd", "%s:x:%d:%d:%s:%s:/usr/sbin/nologin"
                         % (account.name, account.uid, account.gid, gecos, home)),
                        ("group", "%s:x:%d:" % (account.name, account.gid))):
        with open("/etc/" + table) as f:
            write(os.path.join(etc, table), f.read() + line + "\n")
        shutil.copystat("/etc/" + table, os.path.join(etc, table))


class Layer:
    """The upper layer of an overlay over `lower`, and its work folder
    beside it. The merged folder takes the upper one's mode."""

    def __init__(self, upper, lower):
        self.upper, self.lower = os.path.normpath(upper), lower
        self.work = self.upper + ".work"
        os.makedirs(self.upper)
        os.makedirs(self.work)
        shutil.copystat(lower, self.upper)

    def path(self, absolute):
        """Where a path below `lower` lands once the host writes it."""
        return os.path.join(self.upper, os.path.relpath(absolute, self.lower))


class Mounts:
    """A host's mounts, in order, made as shell lines; a failing one ends the
    set-up with SETUP_FAILED and says which."""

    def __init__(self):
        self.lines = []

    def _add(self, command, what):
        self.lines.append("%s || fail %s" % (command, shlex.quote(what)))

    def overlay(self, target, layer):
        self._add("mount -t overlay overlay -o lowerdir=%s,upperdir=%s,workdir=%s %s" % (
            shlex.quote(layer.lower), shlex.quote(layer.upper), shlex.quote(layer.work),
            shlex.quote(target)), "overlay on " + target)

    def bind(self, source, target, read_only=False, recursive=False):
        s, t = shlex.quote(source), shlex.quote(target)
        self._add("mount %s %s %s" % ("--rbind" if recursive else "--bind", s, t),
                  "bind on " + target)
        if read_only:
            self._add("mount -o remount,bind,ro %s" % t, "read-only " + target)

    def read_only(self, path):
        self.bind(path, path, read_only=True)

    def tmpfs(self, target, mode="1777", size=None):
        options = "mode=" + mode + (",size=" + size if size else "")
        self._add("mount -t tmpfs -o %s tmpfs %s" % (options, shlex.quote(target)),
                  "tmpfs on " + target)

    def run_lock(self):
        """A /run of this host alone, where the tool takes the host's lock
        (others run beside it), with the /run/lock everyone may write."""
        self.tmpfs("/run", "0755")
        self.mkdir("/run/lock", 0o1777)

    def proc(self, target):
        self._add("mount -t proc proc %s" % shlex.quote(target), "proc on " + target)

    def mkdir(self, path, mode):
        self._add("mkdir -p -m %04o %s" % (mode, shlex.quote(path)), "mkdir " + path)

    def hostname(self, name):
        self._add("hostname %s" % shlex.quote(name), "hostname")

    def shell(self):
        return "\n".join([_FAIL] + self.lines)


def once_argv(mounts, then, *args):
    """The command that makes the mounts in a fresh mount namespace, then
    runs the shell text `then`, with args as "$@"."""
    script = mounts.shell() + "\n" + then
    return DIE_WITH_US + ["unshare", "--mount", "--propagation", "private",
                          "/bin/sh", "-c", script, "host", *args]


class Host:
    """A kept host: its mounts made in a network namespace (or this
    machine's network, with netns None), with its own PID namespace and,
    with `hostname`, its own name. `lib` and `python` are the test package
    and the Python as the host sees them, for its first process."""

    def __init__(self, name, mounts, netns=None, hostname=None, lib=LIB, python=sys.executable,
                 env=HOST_ENV, lifetime=LIFETIME):
        self.name = name
        self.env = env
        self.uts = hostname is not None
        if self.uts:
            mounts.hostname(hostname)
        init = module_argv("kttest.host", "init", str(lifetime), lib=lib, python=python)
        script = mounts.shell() + "\necho ready\nexec " + shlex.join(init)
        enter_net = ["ip", "netns", "exec", netns] if netns else []
        # unshare's child is the namespace's first process; --kill-child
        # ends it when unshare ends, and setpriv ends unshare with us.
        self.holder = subprocess.Popen(
            DIE_WITH_US + enter_net + [
                "unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                "--kill-child", "--mount-proc"] + (["--uts"] if self.uts else [])
            + ["/bin/sh", "-c", script],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.init = None
        try:
            line = first_line(self.holder, 30, "the set-up of " + name)
        except TimeoutError:
            line = ""
        if line != "ready\n":
            self.holder.kill()
            err = self.holder.stderr.read1().decode(errors="replace")
            self.close()
            raise RuntimeError("%s: set-up failed: %r %s" % (name, line, err))
        with open("/proc/%d/task/%d/children" % (self.holder.pid, self.holder.pid)) as f:
            self.init = int(f.read().split()[0])

    def enter(self, argv):
        """argv as run on the host: its network, mounts, processes (and name)."""
        return (["nsenter", "-t", str(self.init), "-n", "-m", "-p"] + (["-u"] if self.uts else [])
                + ["--"] + list(argv))

    def run(self, argv, timeout=60, env=None, text=True):
        return subprocess.run(self.enter(argv), stdin=subprocess.DEVNULL, capture_output=True,
                              text=text, timeout=timeout, env=self.env if env is None else env)

    def spawn(self, argv, **kwargs):
        """argv started on the host and left running: a Popen."""
        return subprocess.Popen(self.enter(argv), stdin=subprocess.DEVNULL, env=self.env,
                                **kwargs)

    def seen(self, path):
        """A path of the host as the harness, outside its mounts, reaches it."""
        return "/proc/%d/root%s" % (self.init, path)

    def close(self):
        """The end of the host and of everything inside it."""
        if self.init is not None:
            # From outside only SIGKILL reaches a PID namespace's first process.
            try:
                os.kill(self.init, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.init = None
        try:
            self.holder.wait(10)
        except subprocess.TimeoutExpired:
            self.holder.kill()
            self.holder.wait()
        self.holder.stdout.close()
        self.holder.stderr.close()


class Teardown:
    """Ends the parts a composition of hosts made, each whatever the others
    did, then its folder; one error at the end names every part that failed."""

    def __init__(self):
        self.errors = []

    def attempt(self, what, step):
        try:
            step()
        except Exception as e:  # go on: whatever else was made must go too
            self.errors.append("%s: %r" % (what, e))

    def finish(self, folder):
        # The mounts went with the mount namespaces: plain files remain.
        shutil.rmtree(folder, ignore_errors=True)
        if self.errors:
            raise RuntimeError("clean-up: " + "; ".join(self.errors))


class Closing:
    """`with` for what has a close()."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def reap_until(lifetime):
    """A kept host's first process: reaps the orphans of detached daemons."""
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pid = 0
        if pid == 0:
            time.sleep(0.2)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "init":
        reap_until(float(sys.argv[2]))
    else:
        sys.exit("usage: python3 -m kttest.host init SECONDS")
