"""The door-station exchange through the real binary: what each kind of
station behaviour prints, and how the run ends."""

import os
import re
import unittest

from kttest.facts import BANNER
from kttest.fixtures import free_port, hide_nonces, record, settings_for
from kttest.launch import StationProcess
from kttest.sandbox import Sandbox

COUNT_URL = "/cgi-bin/recordFinder.cgi?action=getQuerySize&name=VideoTalkContact"
COUNT_STOP = "failed to get the number of contact records: "


def run_against(address, **settings):
    with Sandbox() as sb:
        sb.put_settings(settings_for(address, **settings))
        sb.fake_sudo()
        result = sb.run()
        result.files = sorted(os.listdir(sb.etc_path("asterisk")))
        return result


CHALLENGE = ('WWW-Authenticate: Digest realm="Login to VTO0000000000001", nonce="N",'
             ' algorithm=MD5, qop="auth"\n')


class Exchange(unittest.TestCase):
    def test_a_station_that_is_off_stops_the_run_before_any_status_line(self):
        address = "127.0.0.1:%d" % free_port()
        result = run_against(address)
        self.assertEqual(result.status, 101)
        self.assertEqual(result.out, BANNER)
        self.assertRegex(result.err, "^" + re.escape(
            COUNT_STOP + "Сервер по адресу http://%s%s не отвечает: " % (address, COUNT_URL))
            + "Failed to connect to 127.0.0.1 port [0-9]+ .*\n$")
        self.assertEqual(result.files, [])
        self.assertEqual(result.sudo_calls, [])

    def test_a_failing_exchange_prints_what_came_before_it(self):
        # Each failure's own text is the client's unit tests' to pin; this is
        # the wiring: the steps so far on standard output, then the stop.
        with StationProcess({"records": []}, "--fault", "close-after-challenge") as station:
            result = run_against(station.address)
        self.assertEqual(result.status, 101)
        self.assertEqual(hide_nonces(result.out),
                         BANNER + "Первый статус: 401 Unauthorized\n" + CHALLENGE)
        self.assertEqual(result.err, COUNT_STOP + "Empty reply from server\n")
        self.assertEqual(result.files, [])

    def test_a_rejected_answer_leaves_no_count(self):
        with StationProcess({"records": []}) as station:
            result = run_against(station.address, password_intercom="wrong")
        self.assertEqual(result.status, 101)
        self.assertEqual(hide_nonces(result.out), BANNER + "Первый статус: 401 Unauthorized\n"
                         + CHALLENGE + "Второй статус: 401 Unauthorized\n")
        self.assertEqual(result.err, COUNT_STOP
                         + "the door station's answer holds no line \"count=<number>\"\n")

    def test_an_address_that_makes_no_url_stops_the_run_with_nothing_sent(self):
        result = run_against("bad!host")
        self.assertEqual(result.status, 101)
        self.assertEqual(result.out, BANNER)
        self.assertEqual(result.err, COUNT_STOP + "URL rejected: Bad hostname (http://bad!host"
                         + COUNT_URL + ")\n")

    def test_an_unchallenged_station_is_read_with_a_warning(self):
        with StationProcess({"records": [record("3")]}, "--fault", "no-challenge") as station:
            result = run_against(station.address)
            requests = station.requests()
        self.assertEqual(result.status, 0, result.err)
        warning = "Сервер не прислал WWW-Authenticate (возможно, там не Digest Auth?)\n"
        self.assertEqual(result.err, warning * 2)
        self.assertIn("Первый статус: 200 OK\ndahua_room:0\nПервый статус: 200 OK\n"
                      + record("3") + "\nНайден монитор\n", result.out)
        self.assertNotIn("Второй статус", result.out)
        self.assertEqual(len(requests), 2)

    def test_bytes_that_are_not_utf8_are_replaced_in_the_record_text(self):
        with StationProcess({"records": [record("3")]}, "--fault", "bad-utf8") as station:
            result = run_against(station.address)
        self.assertEqual(result.status, 0, result.err)
        self.assertIn(record("3") + "caf\ufffd \ufffd\r\n\nНайден монитор\nvirtual room = 3\n",
                      result.out)


class Silence(unittest.TestCase):
    """Each of these waits out the real 30 seconds."""

    def test_a_silent_station_times_out_as_not_answering(self):
        with StationProcess({"records": []}, "--fault", "silent") as station:
            result = run_against(station.address)
        self.assertEqual(result.status, 101)
        self.assertEqual(result.out, BANNER)
        self.assertEqual(result.err, COUNT_STOP + "Сервер по адресу http://%s%s не отвечает: "
                         "no answer within 30 seconds\n" % (station.address, COUNT_URL))

    def test_silence_between_the_requests_is_the_clients_own_time_out(self):
        with StationProcess({"records": []}, "--fault", "silent-after-challenge") as station:
            result = run_against(station.address)
        self.assertEqual(result.status, 101)
        self.assertEqual(hide_nonces(result.out),
                         BANNER + "Первый статус: 401 Unauthorized\n" + CHALLENGE)
        self.assertEqual(result.err, COUNT_STOP + "no answer within 30 seconds\n")


if __name__ == "__main__":
    unittest.main()
