"""Starting a door station: the simulator, or any stand-in that speaks the
same start-up handshake, its first line "listening on HOST:PORT"; and a
door station on the test LAN, HTTP and SIP at one address."""

import json
import os
import shutil
import subprocess
import tempfile

from kttest import module_argv, sip
from kttest.fixtures import apartment_accounts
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


class DoorStation:
    """A door station on the test LAN (kttest.lan): the simulator on HTTP
    port 80 and the apartments' SIP registrar on 5060, at the address of
    `role`. Its files go to `folder`."""

    def __init__(self, lan, role, building, apartment_password, folder, options=(),
                 lifetime=900):
        self.lan, self.role = lan, role
        self.address = lan.addresses[role]
        self.folder = folder
        self.lifetime = lifetime
        self.apartment_password = apartment_password
        self.station = None
        self.peer = sip.Peer(lan.socket(role, 5060), role, accounts={})
        try:
            self.set_building(building, options=options)
        except BaseException:
            self.close()
            raise

    def set_building(self, building, apartment_password=None, options=()):
        """(Re)starts the station on this building, with these simulator
        options; its registrar then knows the building's apartments."""
        self.stop_station()
        self.building = building
        if apartment_password is not None:
            self.apartment_password = apartment_password
        self.peer.accounts = apartment_accounts(building, self.apartment_password)
        self.station = StationProcess(
            building, "--host", self.address, "--port", "80", *options, folder=self.folder,
            wrapper=self.lan.wrap(self.role), lifetime=self.lifetime)
        if self.station.address != "%s:80" % self.address:
            self.stop_station()
            raise RuntimeError("the door station %s does not listen on %s:80"
                               % (self.role, self.address))

    def stop_station(self):
        if self.station:
            self.station.stop()
            self.station = None

    def close(self):
        self.stop_station()
        self.peer.close()
