"""Broken and hostile door stations, settings files and working directories,
through the real binary: each must end in a clear failure that leaves every
Asterisk file as it was, never in a run reported as done."""

import os
import stat
import unittest

from kttest.build import SANITIZED
from kttest.facts import ASTERISK_FILES, BANNER, VIRTUAL_HEADING
from kttest.fixtures import hide_nonces, record, settings_for
from kttest.launch import StationProcess
from kttest.sandbox import Sandbox

FILES = sorted(ASTERISK_FILES)
OLD = {name: b"previous " + name.encode() + b"\r\n" for name in FILES}
COUNT_STOP = "failed to get the number of contact records: "
# A run that holds at most one record of 1 MiB stays far below this.
MEMORY_BOUND_KIB = 64 * 1024


class HostileCase(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.sb.fake_sudo()
        for name, content in OLD.items():
            self.sb.put_etc("asterisk/" + name, content)

    def run_against(self, address, **settings):
        self.sb.put_settings(settings_for(address, **settings))
        return self.sb.run(timeout=120)

    def assert_stopped(self, result, err):
        """A fatal stop before any file was touched: the PBX is as it was."""
        self.assertEqual(result.status, 101, result.err)
        self.assertEqual(result.err, err)
        self.assertEqual(result.sudo_calls, [])
        self.assertNotIn("Done!", result.out)
        for name, content in OLD.items():
            self.assertEqual(self.sb.read_etc("asterisk/" + name), content, name)
        self.assertEqual(sorted(os.listdir(self.sb.etc_path("asterisk"))), FILES)
        self.assertEqual(os.listdir(self.sb.cwd), [])

    def assert_memory_bounded(self, result):
        if not SANITIZED:
            self.assertLess(result.max_rss_kib, MEMORY_BOUND_KIB)


class FailingRecords(HostileCase):
    def test_a_record_answer_that_failed_stops_the_run(self):
        # Which statuses fail is the walk's unit tests' to pin; this is the wiring.
        building = {"records": [record("12"), record("7#99"), record("15")],
                    "statuses": {"1": 500}}
        with StationProcess(building) as station:
            result = self.run_against(station.address)
        self.assert_stopped(result, "failed to get contact record 1: the door station"
                            " answered 500 Internal Server Error\n")
        self.assertIn("Второй статус: 500 Internal Server Error\n", result.out)
        self.assertNotIn(VIRTUAL_HEADING, result.out)

    def test_a_full_count_of_records_that_are_not_found_ends_at_once(self):
        building = {"count": 100000, "records": [record("12")], "statuses": {"0": 404}}
        with StationProcess(building) as station:
            result = self.run_against(station.address)
            requests = station.requests()
        self.assert_stopped(result, "failed to get contact record 0: the door station"
                            " answered 404 Not Found\n")
        self.assertEqual(len(requests), 4)  # the count and one record, each challenged

    def test_a_refusal_is_skipped_whatever_its_status(self):
        # The station's "Bad Request" text decides, not the status it came with.
        building = {"count": 1, "records": [None, record("12")], "statuses": {"0": 500}}
        with StationProcess(building) as station:
            self.sb.put_settings(settings_for(station.address))
            result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        self.assertIn("Второй статус: 500 Internal Server Error\n", result.out)
        self.assertIn("Find Bad Request!\n", result.out)
        self.assertIn(VIRTUAL_HEADING + "\n[12]\n", result.out)


class UnboundedAnswers(HostileCase):
    def test_what_a_station_sends_beyond_any_record_is_not_held(self):
        cases = [
            ("huge-body", "the answer's body is larger than 1 MiB"),
            ("endless-trailers", "the answer's trailers are larger than 300 KB"),
            ("long-header", "a header line of the answer is longer than 100 KB"
                            " (libcurl: Out of memory)"),
        ]
        for fault, cause in cases:
            with StationProcess({"records": [record("12")]}, "--fault", fault) as station:
                result = self.run_against(station.address)
            self.assert_stopped(result, COUNT_STOP + cause + "\n")
            self.assert_memory_bounded(result)

    def test_a_record_of_a_million_line_feeds_is_read_within_bounds(self):
        building = {"records": ["\n" * ((1 << 20) - 1), record("12")], "count": 2}
        with StationProcess(building, log=False) as station:
            self.sb.put_settings(settings_for(station.address))
            result = self.sb.run()
        self.assertEqual(result.status, 0, result.err[:500])
        self.assertIn(VIRTUAL_HEADING + "\n[12]\n", result.out)
        self.assert_memory_bounded(result)


class HostileSettings(HostileCase):
    def test_user_info_in_the_address_is_refused_and_never_shown(self):
        with StationProcess({"records": [record("12")]}) as station:
            for address in ("admin:Top-Secret-9@" + station.address,
                            "admin:Top-Secret-9@bad host"):
                result = self.run_against(address)
                self.assertNotIn("Top-Secret-9", result.out + result.err)
                self.assertEqual(result.out, BANNER)
                self.assertEqual(result.status, 101)
            self.assert_stopped(self.run_against("admin:Top-Secret-9@" + station.address),
                                COUNT_STOP + "URL rejected: it holds user info"
                                " (name:password@), which would be sent in clear\n")
            self.assert_stopped(self.run_against(station.address + "#x"),
                                COUNT_STOP + "URL rejected: it holds a fragment (#...),"
                                " which is never sent\n")
            self.assertEqual(station.requests(), [])

    def test_a_fifo_at_the_settings_path_is_a_parse_failure_not_a_hang(self):
        path = self.sb.etc_path("kt-dahua-set/kta_config.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.mkfifo(path, 0o600)
        result = self.sb.run(timeout=60)
        self.assertEqual(result.stdout, BANNER.encode())
        self.assert_stopped(result, "failed to parse kta_config.json:"
                            " it is not a regular file but a FIFO\n")

    def test_a_path_of_other_bytes_is_signed_as_it_is_sent(self):
        with StationProcess({"records": [record("12")]}) as station:
            result = self.run_against(station.address + "/пульт")
            requests = station.requests()
        # The station checks every digest URI against its request target.
        self.assertEqual([r["outcome"] for r in requests], ["challenged", "served"])
        self.assertTrue(requests[1]["target"].startswith("/%d0%bf%d1%83%d0%bb%d1%8c%d1%82/cgi-bin/"),
                        requests[1]["target"])
        self.assert_stopped(result, COUNT_STOP + "the door station's answer holds no line"
                            ' "count=<number>"\n')


class PlantedLocalFile(HostileCase):
    def test_a_file_planted_and_held_open_by_another_user_never_sees_the_passwords(self):
        planted = os.path.join(self.sb.cwd, "pjsip_wizard.conf")
        with open(planted, "wb") as f:
            f.write(b"planted\n")
        os.chown(planted, 1234, 1234)
        os.chmod(planted, 0o666)
        with open(planted, "rb") as held, StationProcess({"records": [record("12")]}) as station:
            self.sb.put_settings(settings_for(station.address, kta_pwd="cloud-Secret"))
            # A read-only /etc/asterisk stops the run with the local file left.
            result = self.sb.run(read_only=["/etc/asterisk"])
            self.assertEqual(held.read(), b"planted\n")
        self.assertEqual(result.status, 1, result.err)
        st = os.stat(planted)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        with open(planted, "rb") as f:
            self.assertIn(b"outbound_auth/password = cloud-Secret\n", f.read())
        for name, content in OLD.items():
            self.assertEqual(self.sb.read_etc("asterisk/" + name), content, name)


class SilentBody(unittest.TestCase):
    """Waits out the real 30 seconds."""

    def test_the_warning_of_a_missing_challenge_stands_before_a_body_that_never_comes(self):
        with Sandbox() as sb, StationProcess({"records": []}, "--fault", "no-challenge",
                                             "--fault", "stall-body") as station:
            sb.put_settings(settings_for(station.address))
            sb.fake_sudo()
            result = sb.run()
        self.assertEqual(result.status, 101)
        self.assertEqual(hide_nonces(result.out), BANNER + "Первый статус: 200 OK\n")
        self.assertEqual(result.err,
                         "Сервер не прислал WWW-Authenticate (возможно, там не Digest Auth?)\n"
                         + COUNT_STOP + "the answer's body did not arrive within 30 seconds\n")


if __name__ == "__main__":
    unittest.main()
