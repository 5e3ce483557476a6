#!/usr/bin/python3
"""What a process of the metrics' service may do, tried from inside it: the
package suite runs this in the service's place (a drop-in that changes only
ExecStart) and reads the JSON it prints from the journal. Python 3's
standard library only, as the container's python3 runs it.

    confinement_probe.py ACCOUNT TEXTFILE_DIR ASTERISK_FILE
"""

import errno
import json
import os
import pwd
import signal
import socket
import sys


def attempt(step):
    """"ok", or the error's name (EROFS, EACCES, ...)."""
    try:
        step()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


def write_file(path):
    def step():
        with open(path, "x") as f:
            f.write("probe\n")
        os.remove(path)
    return step


def read_file(path):
    def step():
        with open(path, "rb") as f:
            f.read(1)
    return step


def in_child(step):
    """How a child that does step ends: "ok", an error's name, or the
    signal that ended it."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            step()
        except OSError as e:
            code = 100 + e.errno
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return signal.Signals(os.WTERMSIG(status)).name
    code = os.WEXITSTATUS(status)
    return "ok" if code == 0 else errno.errorcode.get(code - 100, str(code))


def as_account(uid, gid):
    def step():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return step


def status_field(name):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == name:
                return value.strip()
    return None


def main(account, textfile_dir, asterisk_file):
    user = pwd.getpwnam(account)

    def chown():
        kept = os.path.join(textfile_dir, "probe-chown")
        with open(kept, "w"):
            pass
        try:
            os.chown(kept, user.pw_uid, user.pw_gid)
        finally:
            os.remove(kept)

    def killer():
        # A child of the account's, as the console is, ended by root.
        pid = os.fork()
        if pid == 0:
            as_account(user.pw_uid, user.pw_gid)()
            signal.pause()
            os._exit(0)
        try:
            os.kill(pid, signal.SIGKILL)
        finally:
            os.waitpid(pid, 0)

    seen = {
        "write " + textfile_dir: attempt(write_file(os.path.join(textfile_dir, "probe"))),
        "write /etc": attempt(write_file("/etc/kt-probe")),
        "write /etc/asterisk": attempt(write_file("/etc/asterisk/kt-probe")),
        "write /var/lib/kt-dahua-set": attempt(write_file("/var/lib/kt-dahua-set/kt-probe")),
        "write /usr/sbin": attempt(write_file("/usr/sbin/kt-probe")),
        "write /run": attempt(write_file("/run/kt-probe")),
        "read " + asterisk_file: attempt(read_file(asterisk_file)),
        "list /var/lib/kt-dahua-set": attempt(lambda: os.listdir("/var/lib/kt-dahua-set")),
        "list /root": os.listdir("/root"),
        "chown to the account": attempt(chown),
        "become the account": in_child(as_account(user.pw_uid, user.pw_gid)),
        "kill the account's child": attempt(killer),
        "socket AF_UNIX": attempt(lambda: socket.socket(socket.AF_UNIX).close()),
        "socket AF_INET": attempt(lambda: socket.socket(socket.AF_INET).close()),
        "socket AF_NETLINK": attempt(
            lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW).close()),
        "chroot": in_child(lambda: os.chroot("/")),
        "CapEff": status_field("CapEff"),
        "CapBnd": status_field("CapBnd"),
        "NoNewPrivs": status_field("NoNewPrivs"),
        "uid": os.getuid(),
    }
    json.dump(seen, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
