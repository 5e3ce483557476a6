"""The simulator's own Digest check must refuse what a real station refuses,
or the client's tests against it would prove nothing; and its fault modes
must send what they promise."""

import hashlib
import http.client
import re
import socket
import unittest

from kttest.launch import StationProcess

TARGET = "/cgi-bin/recordFinder.cgi?action=getQuerySize&name=VideoTalkContact"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class StationCase(unittest.TestCase):
    """A station with one record, password "pw", realm "r" and `faults`."""

    faults = ()

    @classmethod
    def setUpClass(cls):
        options = ["--password", "pw", "--realm", "r"]
        for fault in cls.faults:
            options += ["--fault", fault]
        cls.station = StationProcess({"records": ["record.Type=VTH\r\n"]}, *options, log=False)
        cls.addClassCleanup(cls.station.stop)
        cls.port = int(cls.station.address.rsplit(":", 1)[1])

    def get(self, target, authorization=None, header="WWW-Authenticate"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", target, headers={"Authorization": authorization} if authorization else {})
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response.status, response.getheader(header), body

    def raw_get(self, target, authorization=None):
        """Every byte the station sends for one request, as it came (http.client
        would hide an interim answer)."""
        request = "GET %s HTTP/1.1\r\nHost: %s\r\n" % (target, self.station.address)
        if authorization:
            request += "Authorization: %s\r\n" % authorization
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall((request + "\r\n").encode())
            sock.shutdown(socket.SHUT_WR)  # the station closes once it has answered
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
        return data

    def answer(self, uri="/x", password="pw", nonce=None, nc="00000001"):
        if nonce is None:
            status, challenge, _ = self.get(TARGET)
            self.assertEqual(status, 401)
            nonce = re.search(r'nonce="([^"]+)"', challenge).group(1)
        ha1 = md5("admin:r:" + password)
        ha2 = md5("GET:" + uri)
        response = md5(":".join([ha1, nonce, nc, "c", "auth", ha2]))
        return nonce, ('Digest username="admin", realm="r", nonce="%s", uri="%s", algorithm=MD5,'
                       ' qop=auth, nc=%s, cnonce="c", response="%s"' % (nonce, uri, nc, response))


class Simulator(StationCase):

    def test_a_correct_answer_is_served_once(self):
        nonce, auth = self.answer(uri=TARGET)
        self.assertEqual(self.get(TARGET, auth)[::2], (200, b"count=1\r\n"))
        self.assertEqual(self.get(TARGET, auth)[0], 401)  # the nonce is spent

    def test_wrong_answers_are_refused(self):
        for kwargs in ({"uri": "/other"}, {"uri": TARGET, "password": "nope"},
                       {"uri": TARGET, "nonce": "made-up"}, {"uri": TARGET, "nc": "00000002"}):
            _, auth = self.answer(**kwargs)
            status, challenge, _ = self.get(TARGET, auth)
            self.assertEqual(status, 401, kwargs)
            self.assertTrue(challenge.startswith("Digest "), kwargs)

    def test_refused_record_numbers(self):
        for recno in ("1", "-1", "x"):
            target = "/cgi-bin/recordUpdater.cgi?action=get&name=VideoTalkContact&recno=" + recno
            _, auth = self.answer(uri=target)
            self.assertEqual(self.get(target, auth)[::2], (400, b"Error\r\nBad Request!\r\n"))



class Interim(StationCase):
    faults = ("interim",)

    def test_each_answer_comes_after_a_100_continue(self):
        _, auth = self.answer(uri=TARGET)
        for authorization, final in ((None, b"HTTP/1.1 401 Unauthorized\r\n"),
                                     (auth, b"HTTP/1.1 200 OK\r\n")):
            data = self.raw_get(TARGET, authorization)
            self.assertTrue(data.startswith(b"HTTP/1.1 100 Continue\r\n\r\n" + final), data[:80])
            self.assertEqual(data.count(b"HTTP/1.1 "), 2, data)
        self.assertTrue(data.endswith(b"\r\n\r\ncount=1\r\n"), data)


class Redirect(StationCase):
    faults = ("redirect",)

    def test_every_request_with_credentials_is_sent_elsewhere_on_the_station(self):
        self.assertEqual(self.get(TARGET)[0], 401)
        moved = "http://%s/moved%s" % (self.station.address, TARGET)
        for kwargs in ({"uri": TARGET}, {"uri": TARGET, "password": "nope"}):
            _, auth = self.answer(**kwargs)
            self.assertEqual(self.get(TARGET, auth, header="Location")[:2], (302, moved), kwargs)


if __name__ == "__main__":
    unittest.main()
