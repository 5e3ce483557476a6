"""Three hosts on the test LAN (kttest.lan), 192.0.2.0/24 with no route
anywhere else:

    PBX host      192.0.2.1  chrooted Asterisk (kttest.asterisk) and the real
                             kt-dahua-set, run as on a PBX host; /etc/asterisk
                             is the chroot's and the asterisk account's
    door station  192.0.2.2  the HTTP simulator on port 80 and a SIP peer on
                             5060: registrar for the apartments, and caller
    cloud         192.0.2.3  the cloud's SIP server on 5060: registrar for the
                             trunk, and the far end of calls

The PBX host is a kept host (kttest.host): this machine with /etc overlaid
and a /run of its own. The tool's `sudo systemctl restart asterisk`
reaches a stand-in sudo that runs the stand-in service manager.
"""

import json
import os
import shlex
import socket
import tempfile

from kttest import asterisk_root, scratch, sip, sudo
from kttest.asterisk import ACCOUNT, ASTERISK_ENV, ChrootAsterisk
from kttest.build import BINARY, CLOUD_SIP_HOST
from kttest.host import Closing, Host, Layer, Mounts, Teardown, add_account, write
from kttest.lan import Lan
from kttest.launch import DoorStation

PBX, DOOR, CLOUD = "192.0.2.1", "192.0.2.2", "192.0.2.3"
NS_PREFIX = "ktia"  # namespace names: ktia<pid>-pbx and so on
TMP_PREFIX = "kt-interop-"

# sudo on the test's PBX host: the tool's restart of Asterisk, and nothing
# else, with the variable the real one sets.
SUDO_THEN = """if [ "$*" != "systemctl restart asterisk" ]; then
  echo "sudo stand-in: refusing $*" >&2
  exit 1
fi
shift
export SUDO_COMMAND="{systemctl} $*"
exec {systemctl} "$@"
"""


class Bridge(Closing):
    """The three hosts, the station and both SIP peers. Everything it
    starts it ends, by id; the namespaces and the overlays go too."""

    def __init__(self, building, settings, apartment_password="480917", progress=None,
                 station_options=(), binary=BINARY):
        asterisk_root.ensure_root(progress)
        self.binary = os.path.abspath(binary)
        self.station_options = station_options
        scratch.clear_stale(TMP_PREFIX, NS_PREFIX)
        self.dir = tempfile.mkdtemp(prefix="%s%d-" % (TMP_PREFIX, os.getpid()))
        self.lan = self.host = self.door_station = self.door = self.cloud = None
        try:
            self.lan = Lan(NS_PREFIX, {"pbx": PBX, "door": DOOR, "cloud": CLOUD})
            self._pbx_host(settings)
            self.door_station = DoorStation(self.lan, "door", building, apartment_password,
                                            self.dir, options=station_options)
            # The door station's SIP side, which the tests talk through.
            self.door = self.door_station.peer
            self.cloud = sip.Peer(self.lan.socket("cloud", 5060), "cloud",
                                  accounts={settings["kta_uid"]: settings["kta_pwd"]},
                                  callers={settings["kta_uid"]: settings["kta_pwd"]})
        except BaseException:
            self.close()
            raise

    def _pbx_host(self, settings):
        d = self.dir
        self.bin = os.path.join(d, "bin")
        self.cwd = os.path.join(d, "cwd")
        os.makedirs(self.bin)
        os.makedirs(self.cwd)
        # Each run starts from the package's own three files. The root has
        # no name service: its /etc/hosts knows the PBX host and the cloud; a
        # look-up of any other name fails on the loopback.
        self.asterisk = ChrootAsterisk(d)
        self.asterisk.prepare("127.0.0.1 localhost\n%s %s\n%s %s\n"
                              % (PBX, socket.gethostname(), CLOUD, CLOUD_SIP_HOST))
        etc = Layer(os.path.join(d, "etc"), "/etc")
        os.makedirs(etc.path("/etc/kt-dahua-set"))
        os.makedirs(etc.path("/etc/asterisk"))
        add_account(etc.upper, ACCOUNT, "Asterisk PBX", "/var/lib/asterisk")
        self.settings_file = etc.path("/etc/kt-dahua-set/kta_config.json")
        self.write_settings(settings)

        systemctl = write(os.path.join(self.bin, "systemctl"), self.asterisk.systemctl_script(),
                          0o755)
        self.sudo_log = os.path.join(d, "sudo.log")
        sudo.install(self.bin, SUDO_THEN.format(systemctl=shlex.quote(systemctl)),
                     log=self.sudo_log)

        mounts = Mounts()
        self.asterisk.mount_root(mounts)
        mounts.overlay("/etc", etc)
        self.asterisk.mount_etc(mounts)
        mounts.run_lock()
        self.host = Host("the PBX host", mounts, netns=self.lan.ns["pbx"])
        self.asterisk.attach(self.host)

    def write_settings(self, settings):
        self.settings = settings
        with open(os.open(self.settings_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w",
                  encoding="utf-8") as f:
            json.dump(settings, f, indent=2)

    def set_building(self, building, apartment_password=None):
        """(Re)starts the door station on this building; its registrar then
        knows these apartments."""
        self.door_station.set_building(building, apartment_password, options=self.station_options)

    # --- The PBX host ------------------------------------------------------------

    def start_stock_asterisk(self):
        """The PBX host as the tool finds it: Asterisk up on its own files."""
        self.asterisk.start()
        self.wait_booted()

    def run_tool(self, timeout=120):
        """kt-dahua-set as root on the PBX host, stand-in sudo first on PATH."""
        command = "cd %s && exec %s" % (shlex.quote(self.cwd), shlex.quote(self.binary))
        env = dict(ASTERISK_ENV, PATH=self.bin + ":" + ASTERISK_ENV["PATH"])
        return self.host.run(["/bin/sh", "-c", command], timeout=timeout, env=env, text=False)

    def asterisk_pid(self):
        """The running Asterisk's id on the PBX host, or None."""
        return self.asterisk.pid()

    def wait_booted(self, timeout=60):
        self.asterisk.wait_booted(timeout)

    def rx(self, command):
        """Asterisk's console answer to one command."""
        return self.asterisk.rx(command)

    def sudo_calls(self):
        return sudo.calls(self.sudo_log)

    def asterisk_file(self, name):
        return self.asterisk.files()[name]

    def log_lines(self):
        return self.asterisk.log_lines()

    # --- The end ---------------------------------------------------------------

    def close(self):
        end = Teardown()
        if self.host is not None:
            end.attempt("Asterisk", self.asterisk.end)
            end.attempt("PBX host", self.host.close)
        for what, part in (("door station", self.door_station), ("cloud", self.cloud),
                           ("LAN", self.lan)):
            if part is not None:
                end.attempt(what, part.close)
        end.finish(self.dir)
