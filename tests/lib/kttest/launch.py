"""Starting a door station: the simulator on 127.0.0.1, stopped when the
block ends."""

import json
import os
import shutil
import subprocess
import tempfile

from kttest import module_argv

SIMULATOR = module_argv("kttest.station")
STATION_HOST = "127.0.0.1"


class StationProcess:
    """The door-station simulator on 127.0.0.1, stopped when the block ends."""

    def __init__(self, building, *options, log=True):
        self.dir = tempfile.mkdtemp(prefix="kt-station-")
        self.building = os.path.join(self.dir, "building.json")
        with open(self.building, "w", encoding="utf-8") as f:
            json.dump(building, f)
        self.log_path = os.path.join(self.dir, "requests.log")
        argv = SIMULATOR + ["--building", self.building, "--lifetime", "600"]
        if log:
            argv += ["--log", self.log_path]
        argv += list(options)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("station did not start: %r" % line)
        self.address = line.split("listening on ", 1)[1].strip()

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
