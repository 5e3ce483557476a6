"""Runs the real kt-dahua-set binary as root on a host of its own
(kttest.host, run once): this machine with a throw-away copy of /etc and a
/run of its own.

The tool's fixed paths (/etc/kt-dahua-set/kta_config.json, /etc/asterisk/)
can so be laid out per test without touching the machine. /etc/asterisk and
the files put in it belong to `nobody`, as Debian gives them to the
account Asterisk runs as; a case that wants otherwise says so. A fake
`sudo` first on PATH records its arguments. Everything is captured as bytes.
"""

import json
import os
import shlex
import shutil
import subprocess
import tempfile
import threading
from dataclasses import dataclass, field

from kttest import sudo
from kttest.build import BINARY
from kttest.host import NOBODY, SETUP_FAILED, Closing, Layer, Mounts, give, once_argv, write
from kttest.processes import wait_bounded


@dataclass
class Result:
    status: int
    stdout: bytes
    stderr: bytes
    sudo_calls: list = field(default_factory=list)
    max_rss_kib: int = 0  # peak resident memory of the run

    @property
    def out(self):
        return self.stdout.decode("utf-8")

    @property
    def err(self):
        return self.stderr.decode("utf-8")


class Sandbox(Closing):
    def __init__(self, account=NOBODY):
        self.root = tempfile.mkdtemp(prefix="kt-sandbox-")
        self.account = account
        self.etc = Layer(os.path.join(self.root, "upper"), "/etc")
        self.upper = self.etc.upper
        self.bin = os.path.join(self.root, "bin")
        self.cwd = os.path.join(self.root, "cwd")
        self.sudo_log = os.path.join(self.root, "sudo.log")
        for d in (self.bin, self.cwd):
            os.mkdir(d)
        self.mkdir_etc("asterisk")
        give(self.etc_path("asterisk"), account, 0o755)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    # --- Laying out /etc ------------------------------------------------------

    def etc_path(self, relpath):
        """Where a file under /etc lands after the run (or is placed before)."""
        return os.path.join(self.upper, relpath)

    def put_etc(self, relpath, content, mode=None):
        """A file under /etc; one in /etc/asterisk is the account's, mode 0640
        unless given, as Debian's package leaves them; others root's, 0644."""
        asterisks = os.path.dirname(relpath) == "asterisk"
        if mode is None:
            mode = 0o640 if asterisks else 0o644
        return write(self.etc_path(relpath), content, mode,
                     owner=self.account if asterisks else None)

    def put_settings(self, settings):
        """Settings as a dict (written as JSON) or as the file's exact text."""
        text = settings if isinstance(settings, (str, bytes)) else json.dumps(settings)
        return self.put_etc("kt-dahua-set/kta_config.json", text, mode=0o600)

    def mkdir_etc(self, relpath):
        os.makedirs(self.etc_path(relpath), exist_ok=True)

    def hide_etc(self, relpath):
        """Makes /etc/relpath absent inside the sandbox (an overlay whiteout)."""
        path = self.etc_path(relpath)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mknod(path, 0o600 | 0o020000, os.makedev(0, 0))

    def read_etc(self, relpath):
        with open(self.etc_path(relpath), "rb") as f:
            return f.read()

    # --- The fake sudo --------------------------------------------------------

    def fake_sudo(self, status=0, message="fake sudo: restarting asterisk"):
        sudo.install(self.bin, "echo %s\nexit %d\n" % (shlex.quote(message), status),
                     log=self.sudo_log)

    def sudo_calls(self):
        return sudo.calls(self.sudo_log)

    # --- Running --------------------------------------------------------------

    def _mounts(self, read_only=(), binds=()):
        mounts = Mounts()
        mounts.overlay("/etc", self.etc)
        mounts.run_lock()
        for path in read_only:
            mounts.read_only(path)
        for source, target, ro in binds:
            mounts.bind(source, target, read_only=ro)
        return mounts

    def run(self, args=(), stdout="pipe", read_only=(), binds=(), env=None, during=None,
            timeout=180, binary=BINARY):
        """Runs the binary, or `binary` (the preview, say). stdout: "pipe",
        "closed" (fd 1 not open) or "broken" (a pipe whose reader has gone).
        read_only: paths, as seen inside the sandbox, to mount read-only.
        binds: (source, target, read_only) triples, a file or folder bound
        over a path inside the sandbox. env: more variables for the binary
        (PATH among them, which is the stand-in sudo's folder otherwise).
        during(pid): called on a thread of its own while the binary runs."""
        variables = ["PATH=" + self.bin] + ["%s=%s" % kv for kv in (env or {}).items()]
        command = " ".join(shlex.quote(a) for a in
                           ["/usr/bin/env", *variables, os.path.abspath(binary), *args])
        then = ["cd %s || fail cd" % shlex.quote(self.cwd),
                "exec %s%s" % (command, " >&-" if stdout == "closed" else "")]
        return self._run_script(self._mounts(read_only, binds), then, stdout, during, timeout)

    def shell(self, script, timeout=180):
        """Runs a shell script in the sandbox, for what one run of the binary
        cannot show: runs beside each other or beside another account. It
        finds the binary's command as the function `kt` (arguments: more
        variables for it; it runs in the sandbox's working directory with
        the stand-in sudo first on PATH), `as_nobody COMMAND` and the
        variables ROOT (the sandbox's own folder outside /etc), KT_BINARY and
        KT_SHIM (the preloaded shim of the interruption tests)."""
        then = [
            "ROOT=%s" % shlex.quote(self.root),
            "KT_BINARY=%s" % shlex.quote(os.path.abspath(BINARY)),
            "KT_SHIM=%s" % shlex.quote(os.environ.get("KT_INTERRUPT_SHIM", "")),
            "kt() { (cd %s && exec /usr/bin/env PATH=%s \"$@\" \"$KT_BINARY\"); }"
            % (shlex.quote(self.cwd), shlex.quote(self.bin)),
            "as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups \"$@\"; }",
            script,
        ]
        return self._run_script(self._mounts(), then, "pipe", None, timeout)

    def _run_script(self, mounts, then, stdout, during, timeout):
        # A signal that dumps core must leave nothing in the folders we check.
        argv = once_argv(mounts, "\n".join(["ulimit -c 0"] + then))
        with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
            write_end = None
            if stdout == "broken":
                read_end, write_end = os.pipe()
                os.close(read_end)
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                    stdout=out_file if write_end is None else write_end,
                                    stderr=err_file)
            if write_end is not None:
                os.close(write_end)
            helper = None
            if during is not None:
                helper = threading.Thread(target=during, args=(proc.pid,), daemon=True)
                helper.start()
            # wait4, not wait: the binary replaces the shell in the same
            # process, so its peak memory is in the rusage.
            proc.returncode, usage = wait_bounded(proc.pid, timeout)
            if helper is not None:
                helper.join(timeout=30)
            out_file.seek(0)
            err_file.seek(0)
            out, err = out_file.read(), err_file.read()
        if proc.returncode == SETUP_FAILED:
            raise RuntimeError("sandbox set-up failed: " + err.decode(errors="replace"))
        return Result(proc.returncode, out, err, self.sudo_calls(), usage.ru_maxrss)
