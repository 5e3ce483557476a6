"""One building, one door station, known to the controller: the role's
register of door stations (beside the inventory, as known_hosts beside
SSH) on six namespaced PBX hosts (kttest.fleet), each with a door station
of its own. One fleet lives through the steps below, each on what the one
before left:

  1  four new buildings synced: each line says what the register recorded
  2  a new building (pbx-5) given pbx-3's station by a pasted host_vars: in
     check mode, then for real, refused before anything of it changes;
     pbx-3's apartments stay registered from pbx-3 alone
  3  two operators at once, each rolling out one new building: both lines
     end in the register
  4  pbx-2 re-imaged (its guard's folder gone) and given pbx-1's station:
     refused by the register; with its own, done, its record restored
  5  a firmware update renames the stations of pbx-1 and pbx-4: both are
     refused, the other four synced, the play non-zero naming both
  6  pbx-1's new station accepted by its host name, pbx-4's still refused;
     then pbx-4's accepted by its realm (a bare yes is refused before any
     look: fleet.decisions)
  7  a check of a sync whose station changed says so and writes nothing,
     the register included
  8  the README's realm-collection command on the vaulted inventory, as
     printed, its vault password typed at its prompt
"""

import os
import pty
import re
import select
import sys
import time
import unittest

from kttest import fleet
from kttest.fixtures import record

KTA_UID = "kta-0001"
KTA_PWD = "cl\"oud'Pass$é{x}"
APARTMENT_PASSWORD = "flat-Pass.77"
HEALTH_TIMEOUT, REGISTRATION_TIMEOUT = 15, 30


def building(n, *numbers):
    return {"records": [record("8001", "VTO")] + [record(x) for x in numbers],
            "password": "door-%d'pw {x}" % n}


BUILDINGS = [building(1, "12", "15", "7#99"), building(2, "21", "22"), building(3, "31", "32#99"),
             building(4, "41", "42"), building(5, "51"), building(6, "61", "62")]
UPDATED = "Login to DH-VTO%012d"  # what a firmware update calls the stations


def line_of(output, host):
    """The host's line in the last summary of a rollout."""
    lines = [text.strip().rstrip(",") for text in output.splitlines()
             if text.strip().startswith('"%s: ' % host)]
    return lines[-1][1:-1] if lines else None


class Stations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        fleet.stand_up(cls, BUILDINGS, KTA_UID, KTA_PWD, APARTMENT_PASSWORD)
        cls.register = cls.fleet.controller.register
        cls.stations = {}  # pbx-N: the door station its host_vars name
        cls.steps = {}
        cls.run_steps()
        print("\nfleet.stations: %s; all %.0f s" % (
            " ".join("%s %.0f s" % (k, v[2]) for k, v in cls.steps.items()),
            time.monotonic() - started), file=sys.stderr)

    @classmethod
    def inventory(cls):
        """Each building with the door station cls.stations gives it (its
        own unless a step pasted another's)."""
        doors = cls.doors
        cls.fleet.controller.write_inventory(
            {"vault_kt_dahua_set_kta_pwd": KTA_PWD,
             "vault_kt_dahua_set_apartment_password": APARTMENT_PASSWORD},
            [(h.name, h.address,
              {"kt_dahua_set_ip_intercom": doors[cls.stations.get(h.name, h.name)].address,
               "kt_dahua_set_password_intercom": "{{ vault_kt_dahua_set_password_intercom }}"},
              {"vault_kt_dahua_set_password_intercom":
               doors[cls.stations.get(h.name, h.name)].password})
             for h in cls.fleet.hosts])

    @classmethod
    def rollout(cls, step, *args):
        started = time.monotonic()
        proc = cls.start(*args)
        out, err = proc.communicate(timeout=fleet.PLAYBOOK_TIMEOUT)
        cls.steps[step] = (proc.returncode, out + err, time.monotonic() - started)
        # Where a slow machine's run got to, should it run out of time.
        print("fleet.stations: %s: %d in %.0f s" % (step, proc.returncode, cls.steps[step][2]),
              file=sys.stderr, flush=True)
        return cls.steps[step]

    @classmethod
    def start(cls, *args):
        return cls.fleet.controller.start_playbook(
            "-e", "kt_dahua_set_deb=" + cls.deb,
            "-e", "kt_dahua_set_health_timeout=%d" % HEALTH_TIMEOUT,
            "-e", "kt_dahua_set_registration_timeout=%d" % REGISTRATION_TIMEOUT, *args)

    @classmethod
    def read_register(cls):
        try:
            with open(cls.register, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    @classmethod
    def entries(cls):
        return {m.group(1): m.group(2) for m in re.finditer(
            r'^(\S+) "((?:[^"\\]|\\.)*)" \S+$', cls.read_register() or "", re.M)}

    @classmethod
    def host_record(cls, name):
        try:
            with open(cls.hosts[name].seen("/var/lib/kt-dahua-set/station")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    @classmethod
    def run_steps(cls):
        h, d = cls.hosts, cls.doors
        cls.inventory()
        first = "pbx-1,pbx-2,pbx-3,pbx-4"
        # 1: four new buildings.
        cls.rollout("new", "-e", "kt_dahua_set_run=true", "--limit", first)
        cls.after_new = cls.entries()

        # 2: pbx-5's host_vars pasted from pbx-3's: the package goes on (to
        # look at all), nothing of the building follows.
        cls.stations["pbx-5"] = "pbx-3"
        cls.inventory()
        cls.pasted_since = time.monotonic()
        cls.rollout("pasted", "-e", "kt_dahua_set_run=true", "--limit", "pbx-5")
        cls.register_before_check = cls.read_register()
        cls.rollout("pasted, check", "-e", "kt_dahua_set_run=true", "--limit", "pbx-5",
                    "--check", "--diff")
        cls.register_after_check = cls.read_register()
        cls.pasted_settings = os.path.exists(h["pbx-5"].seen("/etc/kt-dahua-set/kta_config.json"))
        cls.pasted_asterisk = h["pbx-5"].asterisk_files()
        # Registrations at pbx-3's station since, and whence.
        time.sleep(2)
        cls.pbx3_sources = {e["source"][0] for e in d["pbx-3"].peer.of("register")
                            if e["ok"] and e["time"] > cls.pasted_since}

        # 3: mended, and two operators at once, each with a new building.
        del cls.stations["pbx-5"]
        cls.inventory()
        started = time.monotonic()
        procs = [cls.start("-e", "kt_dahua_set_run=true", "--limit", name)
                 for name in ("pbx-5", "pbx-6")]
        for name, proc in zip(("pbx-5", "pbx-6"), procs):
            out, err = proc.communicate(timeout=fleet.PLAYBOOK_TIMEOUT)
            cls.steps["at once " + name] = (proc.returncode, out + err,
                                            time.monotonic() - started)
        cls.after_at_once = cls.entries()

        # 4: pbx-2 re-imaged, given pbx-1's station; then its own again.
        h["pbx-2"].run(["rm", "-rf", "/var/lib/kt-dahua-set"])
        cls.stations["pbx-2"] = "pbx-1"
        cls.inventory()
        cls.rollout("re-imaged, wrong station", "-e", "kt_dahua_set_run=true", "--limit", "pbx-2")
        cls.reimaged_record = cls.host_record("pbx-2")
        del cls.stations["pbx-2"]
        cls.inventory()
        cls.rollout("re-imaged", "-e", "kt_dahua_set_run=true", "--limit", "pbx-2")
        cls.restored_record = cls.host_record("pbx-2")

        # 5: a firmware update renames two stations; the whole fleet synced.
        for name in ("pbx-1", "pbx-4"):
            d[name].realm = UPDATED % d[name].n
            d[name].set_building(BUILDINGS[d[name].n - 1])
        cls.rollout("firmware", "-e", "kt_dahua_set_run=true")

        # 6: accepted by host name, then by realm; a bare yes.
        cls.rollout("accept pbx-1", "-e", "kt_dahua_set_run=true",
                    "-e", "kt_dahua_set_accept_station=pbx-1")
        cls.after_accept = cls.entries()
        # As the README writes it: a realm holds blanks, so it is quoted.
        cls.rollout("accept a realm", "-e", "kt_dahua_set_run=true", "-e",
                    'kt_dahua_set_accept_station="%s"' % d["pbx-4"].realm, "--limit", "pbx-4")

        # 7: pbx-6's station renamed: a check says so and writes nothing.
        d["pbx-6"].realm = UPDATED % 6
        d["pbx-6"].set_building(BUILDINGS[5])
        before = cls.read_register()
        cls.rollout("check", "-e", "kt_dahua_set_run=true", "--check", "--diff",
                    "--limit", "pbx-6")
        cls.register_unchanged = cls.read_register() == before

        # 8: the README's command to collect the realms, on the vaulted
        # inventory: its password typed where it asks.
        cls.collected = cls.collect_realms()

    @classmethod
    def collect_realms(cls):
        """The README's command, word for word but for the inventory's path,
        in the controller's namespace, at a terminal: (status, what it said)."""
        with open(os.path.join(fleet.DEPLOY, "roles", "kt_dahua_set", "README.md"),
                  encoding="utf-8") as f:
            readme = f.read()
        command = re.search(r"(?s)To collect the realms.*?```sh\n(.*?)\n```", readme).group(1)
        command = command.replace("\\\n", " ").replace("inventory/example",
                                                       cls.fleet.controller.inventory)
        controller = cls.fleet.controller
        with open(controller.vault_password, encoding="utf-8") as f:
            password = f.read().strip()
        argv = controller.fleet.lan.wrap("ctl") + ["/bin/sh", "-c", command]
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(fleet.DEPLOY)
            os.execvpe(argv[0], argv, controller.env())
        said, typed = b"", False
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            said += chunk
            if not typed and b"Vault password" in said:
                os.write(fd, password.encode() + b"\n")
                typed = True
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), said.decode("utf-8", "replace"), command

    # --- The tests --------------------------------------------------------------------

    def test_new_buildings_are_recorded_and_their_lines_say_so(self):
        rc, out, _ = self.steps["new"]
        self.assertEqual(rc, 0, out)
        for n in (1, 2, 3, 4):
            name = "pbx-%d" % n
            self.assertEqual(self.after_new.get(name), "Login to VTO%012d" % n)
            self.assertRegex(line_of(out, name), r"^%s: done; .*station recorded: Login to VTO%012d"
                             % (name, n))
        self.assertTrue(self.read_register().startswith("# kt-dahua-set: "))

    def test_a_neighbours_station_is_refused_for_the_newcomer_and_the_neighbour_keeps_it(self):
        rc, out, _ = self.steps["pasted"]
        self.assertNotEqual(rc, 0, out)
        self.assertRegex(line_of(out, "pbx-5"), r"^pbx-5: FAILED, not run: the door station is"
                         r" pbx-3's: its realm \\\"Login to VTO0+3\\\" is recorded for pbx-3")
        self.assertEqual(fleet.recap(out)["pbx-5"]["failed"], 1, out)
        self.assertFalse(self.pasted_settings)
        self.assertEqual(self.entries().get("pbx-5"), "Login to VTO%012d" % 5)  # since step 3
        self.assertNotIn(b"kv_31", (self.pasted_asterisk.get("pjsip_wizard.conf") or b""))
        self.assertLessEqual(self.pbx3_sources, {fleet.pbx_address(3)})
        rc, out, _ = self.steps["pasted, check"]
        self.assertRegex(line_of(out, "pbx-5"), r"^pbx-5: would refuse to run: the door station"
                         r" is pbx-3's")
        self.assertEqual(self.register_after_check, self.register_before_check)

    def test_two_operators_at_once_both_end_in_the_register(self):
        for name in ("pbx-5", "pbx-6"):
            rc, out, _ = self.steps["at once " + name]
            self.assertEqual(rc, 0, out)
            self.assertRegex(line_of(out, name), r"^%s: done; .*station recorded: " % name)
        self.assertEqual(set(self.after_at_once), {"pbx-%d" % n for n in range(1, 7)})

    def test_a_re_imaged_host_is_held_to_the_register(self):
        rc, out, _ = self.steps["re-imaged, wrong station"]
        self.assertNotEqual(rc, 0, out)
        self.assertIn('its realm is \\"Login to VTO%012d\\", where the fleet\'s register gives'
                      ' this building \\"Login to VTO%012d\\"' % (1, 2), line_of(out, "pbx-2"))
        self.assertIsNone(self.reimaged_record)
        # Its Asterisk files were the building's: nothing to change, but the
        # sync that passed gives the host its record back.
        rc, out, _ = self.steps["re-imaged"]
        self.assertEqual(rc, 0, out)
        self.assertTrue(line_of(out, "pbx-2").startswith("pbx-2: unchanged"), out)
        self.assertIn('"realm": "Login to VTO%012d"' % 2, self.restored_record or "")

    def test_a_firmware_update_refuses_its_buildings_alone(self):
        rc, out, _ = self.steps["firmware"]
        self.assertNotEqual(rc, 0, out)
        recap = fleet.recap(out)
        for n in (1, 4):
            name = "pbx-%d" % n
            self.assertIn("the fleet's register gives this building", line_of(out, name))
            self.assertIn("apartments are the building's own", line_of(out, name))
            self.assertEqual(recap[name]["failed"], 1, out)
        for n in (2, 3, 5, 6):
            self.assertTrue(line_of(out, "pbx-%d" % n).startswith("pbx-%d: unchanged" % n), out)
            self.assertEqual(recap["pbx-%d" % n]["failed"], 0, out)

    def test_acceptance_names_what_it_accepts(self):
        rc, out, _ = self.steps["accept pbx-1"]
        self.assertNotEqual(rc, 0, out)  # pbx-4 is still refused
        self.assertIn("pbx-1: unchanged; station accepted: Login to VTO%012d \u2192 %s"
                      % (1, UPDATED % 1), out)
        self.assertIn("the fleet's register gives this building", line_of(out, "pbx-4"))
        self.assertEqual(self.after_accept["pbx-1"], UPDATED % 1)
        self.assertEqual(self.after_accept["pbx-4"], "Login to VTO%012d" % 4)
        rc, out, _ = self.steps["accept a realm"]
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.entries()["pbx-4"], UPDATED % 4)

    def test_check_mode_says_it_and_writes_nothing(self):
        rc, out, _ = self.steps["check"]
        self.assertEqual(rc, 0, out)
        self.assertIn("would refuse to run: the door station is not the building's",
                      line_of(out, "pbx-6"))
        self.assertTrue(self.register_unchanged)

    def test_the_readmes_realm_collection_works_on_the_vaulted_inventory(self):
        status, said, command = self.collected
        self.assertIn("--ask-vault-pass", command)
        self.assertEqual(status, 0, said)
        for n in range(1, 7):
            self.assertIn("pbx-%d |" % n, said)
        self.assertIn('"realm": "%s"' % (UPDATED % 1), said)


if __name__ == "__main__":
    unittest.main()
