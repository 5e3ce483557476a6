"""The whole job through the real binary, against the simulator: what a run
prints, the three files it installs, and what a failing step leaves."""

import os
import stat
import unittest

from kttest.expected import crlf, expected, expected_wizard
from kttest.facts import ASTERISK_FILES, BANNER, lists
from kttest.fixtures import hide_nonces, record, settings_for
from kttest.launch import STATION_HOST, StationProcess
from kttest.sandbox import Sandbox


def pjsip(password):
    return crlf(expected("pjsip.conf", PJSIP_AUTH_PASSWORD=password))


DIALPLAN = crlf(expected("extensions.conf"))


def exchange(status="200 OK"):
    return ("Первый статус: 401 Unauthorized\n"
            'WWW-Authenticate: Digest realm="Login to VTO0000000000001", nonce="N",'
            ' algorithm=MD5, qop="auth"\n'
            "Второй статус: %s\n" % status)


FILES = sorted(ASTERISK_FILES)


class WholeJob(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.sb.fake_sudo()

    def tearDown(self):
        self.sb.close()

    def asterisk_files(self):
        d = self.sb.etc_path("asterisk")
        return {name: self.sb.read_etc("asterisk/" + name) for name in sorted(os.listdir(d))}

    def test_a_typical_run_prints_its_progress_and_installs_the_three_files(self):
        with StationProcess({"records": [record("12"), record("7#99")]}) as station:
            ip = station.address
            self.sb.put_settings(settings_for(ip, apartment_password="flat-pass",
                                              pjsip_auth_password="base-pass"))
            result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(hide_nonces(result.out),
                         BANNER + exchange()
                         + "dahua_room:0\n" + exchange() + record("12") + "\n"
                         "Найден монитор\nvirtual room = 12\nVTLongNumber = 12\n"
                         + "dahua_room:1\n" + exchange() + record("7#99") + "\n"
                         "Найден монитор\nReal room = 7#99\nVTLongNumber = 7#99\n"
                         + lists("12", "7") + "fake sudo: restarting asterisk\nDone!\n")
        self.assertEqual(result.sudo_calls, ["systemctl restart asterisk"])
        self.assertEqual(self.asterisk_files(), {
            "extensions.conf": DIALPLAN,
            "pjsip.conf": pjsip("base-pass"),
            # SIP goes to the station's host on 5060, whatever its HTTP port.
            "pjsip_wizard.conf": expected_wizard(STATION_HOST, [12], [7],
                                                 apartment_password="flat-pass"),
        })
        self.assertEqual(os.listdir(self.sb.cwd), [])
        # New files in the account's folder: root's, the folder's group, no
        # access for others.
        for name in FILES:
            st = os.stat(self.sb.etc_path("asterisk/" + name))
            self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                             (0, self.sb.account.gid, 0o640), name)

    def test_a_mixed_building_and_a_second_run_give_the_same_files(self):
        building = {"count": 5, "records": [
            record("1", "VTO"), None, record("101"), record("12#1"), record(" 5 "),
            record("101"), record("3#99")]}
        with StationProcess(building) as station:
            ip = station.address
            self.sb.put_settings(settings_for(ip))
            first = self.sb.run()
            files = self.asterisk_files()
            second = self.sb.run()
        self.assertEqual(first.status, 0, first.err)
        self.assertEqual(second.status, 0, second.err)
        self.assertIn(lists("101, 5, 101", ""), first.out)
        self.assertEqual(first.out.count("Find Bad Request!\n"), 1)
        self.assertIn("Найден монитор\nVTLongNumber = 12#1\n", first.out)
        self.assertNotIn("3#99", first.out)  # the count was reached before it
        self.assertEqual(files["pjsip.conf"], pjsip("morel_vick"))
        self.assertEqual(files["pjsip_wizard.conf"], expected_wizard(STATION_HOST, [101, 5, 101]))
        self.assertEqual(self.asterisk_files(), files)

    def test_no_usable_record_still_writes_all_files_and_restarts(self):
        for building in ({"records": []}, {"records": [record("9", "VTO"), "record.Type=VTS\r\n"]}):
            with StationProcess(building) as station:
                self.sb.put_settings(settings_for(station.address))
                result = self.sb.run()
                self.assertEqual(result.status, 0, result.err)
                self.assertTrue(result.out.endswith(
                    lists("", "") + "fake sudo: restarting asterisk\nDone!\n"), result.out)
                self.assertEqual(self.asterisk_files()["pjsip_wizard.conf"],
                                 expected_wizard(STATION_HOST))
        self.assertEqual(len(result.sudo_calls), 2)

    def test_a_bad_apartment_number_stops_the_run_before_any_file(self):
        with StationProcess({"records": [record("12"), record("7a")]}) as station:
            self.sb.put_settings(settings_for(station.address))
            result = self.sb.run()
        self.assertEqual(result.status, 101)
        self.assertTrue(result.out.endswith("Найден монитор\nvirtual room = 7a\n"), result.out)
        self.assertEqual(result.err,
                         'bad apartment number "7a" in contact record 1: invalid digit\n')
        self.assertEqual(self.asterisk_files(), {})
        self.assertEqual(result.sudo_calls, [])


class FailingSteps(unittest.TestCase):
    """A file step that fails ends the run with status 1 and no restart, and
    the files installed before stay whole."""

    OLD = {name: b"previous " + name.encode() for name in FILES}

    def setUp(self):
        self.station = StationProcess({"records": [record("12")]})
        self.sb = Sandbox()
        self.sb.fake_sudo()
        self.sb.put_settings(settings_for(self.station.address))

    def tearDown(self):
        self.sb.close()
        self.station.stop()

    def put_old_files(self):
        for name, content in self.OLD.items():
            self.sb.put_etc("asterisk/" + name, content)

    def old_files_intact(self):
        for name, content in self.OLD.items():
            self.assertEqual(self.sb.read_etc("asterisk/" + name), content, name)
        self.assertEqual(sorted(os.listdir(self.sb.etc_path("asterisk"))), FILES)

    def assert_returned_failure(self, result, message):
        self.assertEqual(result.status, 1)
        self.assertEqual(result.err, "error: " + message + "\n")
        self.assertTrue(result.out.endswith(lists("12", "")), result.out)
        self.assertEqual(result.sudo_calls, [])

    def test_without_etc_asterisk_the_local_file_remains(self):
        self.sb.hide_etc("asterisk")
        result = self.sb.run()
        self.assert_returned_failure(result, "cannot install /etc/asterisk/pjsip_wizard.conf:"
                                     " No such file or directory (os error 2, ENOENT)")
        self.assertEqual(os.listdir(self.sb.cwd), ["pjsip_wizard.conf"])
        with open(os.path.join(self.sb.cwd, "pjsip_wizard.conf"), "rb") as f:
            self.assertEqual(f.read(), expected_wizard(STATION_HOST, [12]))
        self.assertEqual(os.stat(os.path.join(self.sb.cwd, "pjsip_wizard.conf")).st_mode & 0o777,
                         0o600)

    def test_a_working_directory_that_cannot_be_written(self):
        self.put_old_files()
        result = self.sb.run(read_only=[self.sb.cwd])
        self.assert_returned_failure(result, "cannot write pjsip_wizard.conf:"
                                     " Read-only file system (os error 30, EROFS)")
        self.old_files_intact()

    def test_a_read_only_etc_asterisk(self):
        self.put_old_files()
        result = self.sb.run(read_only=["/etc/asterisk"])
        self.assert_returned_failure(result, "cannot install /etc/asterisk/pjsip_wizard.conf:"
                                     " Read-only file system (os error 30, EROFS)")
        self.old_files_intact()
        self.assertEqual(os.listdir(self.sb.cwd), ["pjsip_wizard.conf"])

    def test_a_link_planted_in_the_working_directory_is_not_followed(self):
        self.put_old_files()
        victim = self.sb.put_etc("shadow-copy", "root:secret\n")
        os.symlink("/etc/shadow-copy", os.path.join(self.sb.cwd, "pjsip_wizard.conf"))
        result = self.sb.run()
        self.assert_returned_failure(result, "cannot write pjsip_wizard.conf: it is a symbolic link,"
                                     " Too many levels of symbolic links (os error 40, ELOOP)")
        with open(victim) as f:
            self.assertEqual(f.read(), "root:secret\n")
        self.old_files_intact()


if __name__ == "__main__":
    unittest.main()
