"""Starting a door station: the simulator, or any stand-in that speaks the
same start-up handshake, its first line "listening on HOST:PORT"."""

import json
import os
import shutil
import subprocess
import tempfile

from kttest import module_argv
from kttest.processes import first_line

SIMULATOR = module_argv("kttest.station")
STATION_HOST = "127.0.0.1"
LISTENING = "listening on "


def start_listening(argv, what="the door station", timeout=30):
    """Starts a door station and waits for its handshake. Gives the process,
    whose standard output is a pipe, and the HOST:PORT it listens on."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        line = first_line(proc, timeout, what)
    except TimeoutError:
        line = ""
    if not line.startswith(LISTENING):
        proc.kill()
        proc.wait()
        proc.stdout.close()
        raise RuntimeError("%s did not start: %r" % (what, line))
    return proc, line[len(LISTENING):].strip()


class StationProcess:
    """The door-station simulator serving a building (see kttest.station),
    stopped when the block ends. Its files go to a folder of its own, or to
    `folder`; `wrapper` goes before its command (to run it in a network
    namespace, say)."""

    def __init__(self, building, *options, log=True, folder=None, wrapper=(), lifetime=600):
        self.own_folder = folder is None
        self.dir = tempfile.mkdtemp(prefix="kt-station-") if folder is None else folder
        self.building = os.path.join(self.dir, "building.json")
        with open(self.building, "w", encoding="utf-8") as f:
            json.dump(building, f)
        self.log_path = os.path.join(self.dir, "requests.log")
        argv = [*wrapper, *SIMULATOR, "--building", self.building, "--lifetime", str(lifetime)]
        if log:
            argv += ["--log", self.log_path]
        argv += list(options)
        try:
            self.proc, self.address = start_listening(argv)
        except BaseException:
            self._remove_folder()
            raise

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self._remove_folder()

    def _remove_folder(self):
        if self.own_folder:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
