"""The fleet's register of door stations, on the controller, as SSH keeps
known_hosts on the client: one line per building, its host name, its door
station's Digest realm and when that was recorded. The controller is the one
place that sees every building, so it is where a station given to two
buildings, or a building's station changed, shows.

    # comment
    pbx-elm-17 "Login to VTO0000000000017" 2026-12-18T06:12:01Z

Read at the start of every batch of a rollout; written, under a lock of its
own (on the folder that holds it: no file beside it for the inventory to
read), for the buildings whose sync passed: the file is read again under the
lock, the entries merged and the whole file replaced at once, so that two
operators rolling out at once neither lose an entry nor interleave. The format's functions are plain Python, tested without Ansible
(tests/fleet/test_decisions.py)."""

import datetime
import errno
import fcntl
import json
import os
import re
import tempfile
import time

try:
    from ansible.errors import AnsibleActionFail
    from ansible.plugins.action import ActionBase
except ImportError:  # the format is tested without Ansible
    AnsibleActionFail = RuntimeError
    ActionBase = object

HEADER = ("# kt-dahua-set: each building's door station, as the role recorded it once the"
          " building's sync\n# passed: host, the station's Digest realm, when (UTC). Keep it"
          " with the inventory; see the\n# role's README before editing a line by hand.\n")
_LINE = re.compile(r'^(\S+) ("(?:[^"\\]|\\.)*") (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)$')
LOCK_WAIT = 60  # seconds; the lock is held for a read and a write, milliseconds


def parse(text, path="the register"):
    """{host: {"realm", "recorded"}} of the register's text; a line that is
    not one is an error naming it, never skipped: the register is what
    keeps one building's calls from another's."""
    entries = {}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = _LINE.match(line)
        realm = None
        if m:
            try:
                realm = json.loads(m.group(2))
            except ValueError:
                realm = None
        if not isinstance(realm, str):
            raise ValueError("%s, line %d: not `host \"realm\" YYYY-MM-DDTHH:MM:SSZ`"
                             % (path, number))
        if m.group(1) in entries:
            raise ValueError("%s, line %d: %s has a line already" % (path, number, m.group(1)))
        entries[m.group(1)] = {"realm": realm, "recorded": m.group(3)}
    return entries


def render(entries):
    """The register's text: the header, then a line per host in host order."""
    return HEADER + "".join(
        "%s %s %s\n" % (host, json.dumps(entry["realm"], ensure_ascii=False), entry["recorded"])
        for host, entry in sorted(entries.items()))


def merged(entries, record, now):
    """The entries with `record` ({host: realm}) put in; a host's line whose
    realm does not change keeps its time."""
    out = {host: dict(entry) for host, entry in entries.items()}
    for host, realm in record.items():
        if (out.get(host) or {}).get("realm") != realm:
            out[host] = {"realm": realm, "recorded": now}
    return out


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def replace(path, text):
    """The whole file replaced at once, its mode kept (0644 when new)."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        mode = 0o644
    fd, temporary = tempfile.mkstemp(prefix=".%s." % os.path.basename(path), dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, mode)
        os.rename(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(folder_fd)
    finally:
        os.close(folder_fd)


def locked(path, wait=LOCK_WAIT):
    """The register's own lock, held by whoever writes it: flock(2) on its
    folder, whose inode stays when the file is replaced, taken within
    `wait` seconds."""
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY
                 | os.O_CLOEXEC)
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN) or time.monotonic() > deadline:
                os.close(fd)
                raise
            time.sleep(0.05)


def record_entries(path, record, check_mode=False, now=None):
    """Puts `record` ({host: realm}) into the register at `path`, under its
    lock: (before, after) texts; nothing is written in check mode or where
    nothing changes."""
    fd = None if check_mode else locked(path)
    try:
        before = read(path)
        entries = parse(before or "", path)
        after = render(merged(entries, record, now or utc_now()))
        if not check_mode and after != (before or ""):
            replace(path, after)
        return before or "", after
    finally:
        if fd is not None:
            os.close(fd)


class ActionModule(ActionBase):
    """kt_dahua_set_register: path, and record ({host: realm}) to write;
    without record it only reads. Returns entries ({host: {realm,
    recorded}}); with --diff, the register's lines before and after."""

    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("path", "record"))

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        path = args.get("path")
        if not path:
            raise AnsibleActionFail("kt_dahua_set_register needs the register's path")
        record = args.get("record") or {}
        try:
            if not record:
                result.update(changed=False, entries=parse(read(path) or "", path))
                return result
            before, after = record_entries(path, dict(record), self._play_context.check_mode)
        except (OSError, ValueError) as e:
            raise AnsibleActionFail("the register of door stations, %s: %s" % (path, e))
        result.update(changed=before != after, entries=parse(after, path))
        if self._play_context.diff and before != after:
            result["diff"] = {"before": before, "after": after, "before_header": path,
                              "after_header": path}
        return result
