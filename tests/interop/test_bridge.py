"""The bridge on real Asterisk: the real kt-dahua-set run on a PBX host
against the door-station simulator, Asterisk brought up on the three files
by the tool's own restart, and SIP traffic between the door station, the PBX
and the cloud checked on both ends."""

import re
import time
import unittest

from kttest import bridge, sip
from kttest.bridge import DOOR, PBX
from kttest.build import CLOUD_SIP_HOST
from kttest.facts import lists
from kttest.fixtures import record, settings_for
from kttest.processes import poll

KTA_UID, KTA_PWD = "kta-7781", "cloud-Secret.9"
SETTINGS = settings_for(DOOR, kta_uid=KTA_UID, kta_pwd=KTA_PWD)
DEFAULT_APARTMENT_PASSWORD = "480917"
DEFAULT_AUTH_PASSWORD = "morel_vick"

# Two virtual and two real apartments, the door station's own record, a
# refused record number, and a "#1" long number that yields no apartment.
BUILDING = {"records": [record("8001", "VTO"), record("12"), None, record("15"),
                        record("7#99"), record("21#1"), record("21#99")]}
# One apartment added (33), one removed (15).
CHANGED = {"records": [record("8001", "VTO"), record("12"), record("7#99"),
                       record("21#99"), record("33")]}

# What Asterisk logs as errors or warnings about the three files: the fixed
# "[vornexa]" sections name the host sip_adapter_host (and the port
# sip_adapter_port), which never resolves, so their identify and
# registration objects are not made. Anything else about our files fails.
EXPECTED_COMPLAINTS = sorted([
    'ERROR netsock2.c: getaddrinfo("sip_adapter_host", "(null)", ...):'
    ' Temporary failure in name resolution',
    "ERROR res_pjsip_endpoint_identifier_ip.c: Identify 'vornexa' failed when adding"
    " resolution results of 'sip_adapter_host'",
    "ERROR res_sorcery_config.c: Could not create an object of type 'identify' with id"
    " 'vornexa' from configuration file 'pjsip.conf'",
    "ERROR res_pjsip_outbound_registration.c: Invalid server URI"
    " 'sip:sip_adapter_host:sip_adapter_port' specified on outbound registration 'vornexa'",
    "ERROR res_sorcery_config.c: Could not create an object of type 'registration' with id"
    " 'vornexa' from configuration file 'pjsip.conf'",
])

# Complaints of the minimal root that concern none of our files: modules left
# without configuration or a service of their own (LDAP, ODBC, the CDR and
# CEL back ends, STIR/SHAKEN, music on hold, phone provisioning, DUNDi,
# UNISTIM, HEP), the ODBC voicemail build clashing with the plain one, the
# stock AEL dialplan, and the loader's summary of those modules. Each rule
# names the source file that logs it, so that nothing pjsip or the dialplan
# says about our files is dropped.
UNRELATED = [re.compile(r) for r in (
    r"(ERROR|WARNING) res_config_ldap\.c: ",
    r"(ERROR|WARNING) res_stir_shaken/\w+\.c: Stir/Shaken \w+ service disabled\.",
    r"ERROR file\.c: Error opening directory - /usr/share/asterisk/moh: ",
    r"WARNING res_musiconhold\.c: No music on hold classes configured",
    r"WARNING res_phoneprov\.c: Unable to find a valid server address or name\.",
    r"(ERROR|WARNING) (cdr|cel)_\w+\.c: ",
    r"(ERROR|WARNING) cdrel_custom/config\.c: ",
    r"WARNING config\.c: parse error: No category context for line \d+ of"
    r" /etc/asterisk/cel_sqlite3_custom\.conf",
    r"ERROR (pbx_dundi|chan_unistim)\.c: Unable to load config (dundi|unistim)\.conf",
    r"(ERROR|WARNING) app_voicemail_odbc\.c: ",
    r"WARNING pbx_app\.c: Already have an application '(VoiceMail\w*|VM\w+)'",
    r"ERROR pbx_functions\.c: Function VM_INFO already registered\.",
    r"WARNING manager\.c: Manager: Action 'Voicemail\w+' already registered",
    r"WARNING ael/pval\.c: Warning: file /etc/asterisk/extensions\.ael, ",
    r"WARNING res_hep_\w+\.c: res_hep is disabled; declining module load",
    r"WARNING pbx_config\.c: users\.conf is deprecated",
    r"WARNING loader\.c: Some non-required modules failed to load\.",
    r"WARNING loader\.c: Module '\w+' has been loaded but may be removed in a future release\.",
    r"ERROR loader\.c: ((cdr|cel)_\w+|pbx_dundi|chan_unistim|app_voicemail_odbc|res_hep_\w+)"
    r" declined to load\.",
)]

LOG_LINE = re.compile(r"\[[^\]]*\] (ERROR|WARNING)\[\d+\](?:\[[^\]]*\])? (.*)")


def complaints(log_lines):
    found = []
    for line in log_lines:
        m = LOG_LINE.fullmatch(line)
        if m:
            text = "%s %s" % m.groups()
            if not any(rule.match(text) for rule in UNRELATED):
                found.append(text)
    return sorted(found)


def endpoints(bridge_):
    out = bridge_.rx("pjsip show endpoints")
    return sorted(m.group(1) for m in re.finditer(r"^ Endpoint:  (?!<)(\S+)", out, re.M))


def registrations(bridge_):
    """{registration's object: status} as `pjsip show registrations` has it."""
    out = bridge_.rx("pjsip show registrations")
    return dict(re.findall(r"^ (\S+)-reg-\d+/\S+\s+\S+\s+(\S+)", out, re.M))


def apartment_objects(virtual, real):
    return ["kv_%s" % n for n in virtual] + ["kv_%s#99" % n for n in real]


class PbxHost(unittest.TestCase):
    """A PBX host with Asterisk up on its stock files, the door station and
    the cloud; the tool is then run there as an installer would."""

    settings = SETTINGS
    building = BUILDING
    apartment_password = DEFAULT_APARTMENT_PASSWORD

    @classmethod
    def setUpClass(cls):
        cls.bridge = bridge.Bridge(cls.building, cls.settings, cls.apartment_password)
        cls.addClassCleanup(cls.bridge.close)
        cls.bridge.start_stock_asterisk()
        cls.stock_pid = cls.bridge.asterisk_pid()
        cls.stock_endpoints = endpoints(cls.bridge)
        cls.result = cls.run_tool()

    @classmethod
    def run_tool(cls):
        result = cls.bridge.run_tool()
        if result.returncode != 0:
            raise AssertionError("kt-dahua-set failed (%d):\n%s%s" % (
                result.returncode, result.stdout.decode(errors="replace"),
                result.stderr.decode(errors="replace")))
        cls.bridge.wait_booted()
        return result

    @classmethod
    def wait_registered(cls, users, timeout=30):
        """Until the door station holds a binding for each of `users` and
        Asterisk reports every registration it has as Registered."""
        cls.bridge.door.wait_for(lambda door: set(users) <= set(door.bindings), timeout,
                                 "registration of %s" % sorted(users))
        cls.bridge.cloud.wait_for(lambda cloud: KTA_UID in cloud.bindings, timeout,
                                  "trunk registration")
        poll(lambda: set(registrations(cls.bridge).values()) == {"Registered"}, timeout,
                    "every registration Registered")

    def assert_door_registrations(self, users, password):
        """Each apartment registered under its long number, and every Digest
        answer the door station got was right for the password."""
        door = self.bridge.door
        attempts = door.of("register")
        self.assertEqual(set(door.accounts.values()), {password})
        self.assertEqual(sorted(door.bindings), sorted(users))
        self.assertEqual([a for a in attempts if not a["ok"]], [])
        for a in attempts:
            self.assertEqual(a["username"], a["user"])
            self.assertEqual(a["source"], (PBX, 5060))


class FirstRun(PbxHost):
    """The tool's first run on a PBX host, then the checks of the bridge."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wait_registered(["12", "15", "7#99", "21#99"])
        cls.calls = {}
        for dialled in ("12", "7#99"):
            cls.calls[dialled] = cls.bridge.door.call((PBX, 5060), dialled)
        cls.bridge.cloud.wait_for(lambda cloud: len(cloud.of("bye")) == 2, 10, "both hang-ups")

    def test_run_restarts_asterisk_through_sudo(self):
        out = self.result.stdout.decode("utf-8")
        self.assertIn(lists("12, 15", "7, 21"), out)
        self.assertTrue(out.endswith("Done!\n"), out[-200:])
        self.assertEqual(self.bridge.sudo_calls(), ["systemctl restart asterisk"])
        self.assertNotEqual(self.bridge.asterisk_pid(), self.stock_pid)

    def test_asterisk_runs_on_the_three_files(self):
        self.assertEqual(self.stock_endpoints, [])
        # trunk_login and vornexa are the fixed base file's own endpoints.
        self.assertEqual(endpoints(self.bridge), sorted(
            ["kta_dahua_uid", "trunk_login", "vornexa"]
            + apartment_objects([12, 15], [7, 21])))
        plan = self.bridge.rx("dialplan show from-dahua")
        self.assertEqual(sorted(re.findall(r"^\s*'([^']+)' =>", plan, re.M)), ["_X", "_X."])
        self.assertEqual(plan.count("Dial(PJSIP/${KTTRUNK}/sip:${number}@%s:5060,60)"
                                    % CLOUD_SIP_HOST), 2)

    def test_apartments_register_at_the_door_station(self):
        self.assert_door_registrations(["12", "15", "7#99", "21#99"], DEFAULT_APARTMENT_PASSWORD)
        self.assertEqual(registrations(self.bridge), dict.fromkeys(
            ["kta_dahua_uid"] + apartment_objects([12, 15], [7, 21]), "Registered"))

    def test_trunk_registers_at_the_cloud(self):
        cloud = self.bridge.cloud
        self.assertEqual(list(cloud.bindings), [KTA_UID])
        attempts = cloud.of("register")
        self.assertTrue(attempts)
        self.assertEqual([(a["user"], a["username"], a["ok"]) for a in attempts],
                         [(KTA_UID, KTA_UID, True)] * len(attempts))

    def test_calls_cross_to_the_cloud_and_back(self):
        cloud = self.bridge.cloud
        door = self.bridge.door
        for dialled, arrives in (("12", "12"), ("7#99", "7")):
            with self.subTest(dialled=dialled):
                final, responses = self.calls[dialled]
                invites = [e for e in cloud.of("invite") if e["to"] == arrives]
                # First without credentials, challenged; then with the trunk's.
                self.assertEqual([(e["username"], e["ok"]) for e in invites],
                                 [(None, None), (KTA_UID, True)])
                for e in invites:
                    self.assertEqual(e["dialled"], arrives)
                    self.assertEqual(e["source"], (PBX, 5060))
                    self.assertIn("@%s>" % CLOUD_SIP_HOST, e["from_"])
                call_id = invites[-1]["call_id"]
                answered = [e for e in cloud.of("answered") if e["call_id"] == call_id]
                self.assertEqual(len(answered), 1)
                # The cloud rings, then answers; the door station hears both.
                self.assertEqual([r.status for r in responses if r.status > 100], [180, 200])
                self.assertEqual(final.status, 200)
                self.assertEqual(final.get("content-type"), "application/sdp")
                door_ok = [e for e in door.of("response") if e["status"] == 200
                           and e["method"] == "INVITE" and e["call_id"] == final.get("call-id")]
                self.assertGreater(door_ok[0]["time"], answered[0]["time"])
                self.assertEqual(len([e for e in cloud.of("bye") if e["call_id"] == call_id]), 1)

    def test_asterisk_complaints_are_only_the_known_ones(self):
        self.assertEqual(complaints(self.bridge.log_lines()), EXPECTED_COMPLAINTS)
        self.assertEqual(self.bridge.cloud.of("peer-error") + self.bridge.door.of("peer-error"), [])


class BuildingChanges(PbxHost):
    """A second run after one apartment was added and one removed."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wait_registered(["12", "15", "7#99", "21#99"])
        cls.first_pid = cls.bridge.asterisk_pid()
        cls.bridge.set_building(CHANGED)
        cls.second_run_at = time.monotonic()
        cls.second = cls.run_tool()
        cls.wait_registered(["33"])

    def test_second_run_restarts_through_the_tool(self):
        self.assertEqual(self.bridge.sudo_calls(), ["systemctl restart asterisk"] * 2)
        self.assertNotIn(self.bridge.asterisk_pid(), (self.first_pid, self.stock_pid))
        self.assertIn(lists("12, 33", "7, 21"), self.second.stdout.decode("utf-8"))

    def test_new_apartment_registers_and_removed_one_is_gone(self):
        late = [a for a in self.bridge.door.of("register") if a["time"] > self.second_run_at]
        self.assertIn("33", [a["user"] for a in late if a["ok"] and a["expires"]])
        self.assertNotIn("15", [a["user"] for a in late if a["expires"]])
        self.assertEqual(registrations(self.bridge), dict.fromkeys(
            ["kta_dahua_uid"] + apartment_objects([12, 33], [7, 21]), "Registered"))
        self.assertEqual(endpoints(self.bridge), sorted(
            ["kta_dahua_uid", "trunk_login", "vornexa"] + apartment_objects([12, 33], [7, 21])))

    def test_asterisk_complaints_are_only_the_known_ones(self):
        self.assertEqual(complaints(self.bridge.log_lines()), EXPECTED_COMPLAINTS)


class OwnPasswords(PbxHost):
    """Settings that choose both passwords of the written files, and a cloud
    password; each holds a ";", which Asterisk would read as a comment."""

    apartment_password = "flat;Pass.3141"
    auth_password = "base;Pass.2718"
    cloud_password = "cloud;Secret.9"
    settings = dict(SETTINGS, kta_pwd=cloud_password, apartment_password=apartment_password,
                    pjsip_auth_password=auth_password)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wait_registered(["12", "15", "7#99", "21#99"])

    def test_apartments_register_with_the_chosen_password(self):
        self.assert_door_registrations(["12", "15", "7#99", "21#99"], self.apartment_password)

    def test_the_trunk_registers_with_the_chosen_cloud_password(self):
        cloud = self.bridge.cloud
        self.assertEqual(cloud.accounts, {KTA_UID: self.cloud_password})
        attempts = cloud.of("register")
        self.assertTrue(attempts)
        self.assertEqual([a for a in attempts if not a["ok"]], [])
        self.assertEqual(registrations(self.bridge)["kta_dahua_uid"], "Registered")

    def test_base_file_account_takes_the_chosen_password(self):
        # trunk_login is the base file's account for clients of the PBX;
        # one that is not the door station (its identify wants port 5060)
        # is known by its user name.
        client = sip.Peer(self.bridge.lan.socket("door", 5070), "client")
        try:
            for password, status in ((DEFAULT_AUTH_PASSWORD, 401), (self.auth_password, 200)):
                with self.subTest(password=password):
                    self.assertEqual(client.register((PBX, 5060), "trunk_login", password), status)
        finally:
            client.close()


if __name__ == "__main__":
    unittest.main()
