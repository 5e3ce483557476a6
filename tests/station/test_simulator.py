"""The simulator's own Digest check must refuse what a real station refuses,
or the client's tests against it would prove nothing."""

import hashlib
import http.client
import re
import unittest

from kttest.launch import StationProcess

TARGET = "/cgi-bin/recordFinder.cgi?action=getQuerySize&name=VideoTalkContact"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Simulator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.station = StationProcess({"records": ["record.Type=VTH\r\n"]},
                                     "--password", "pw", "--realm", "r", log=False)
        cls.addClassCleanup(cls.station.stop)
        cls.port = int(cls.station.address.rsplit(":", 1)[1])

    def get(self, target, authorization=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", target, headers={"Authorization": authorization} if authorization else {})
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response.status, response.getheader("WWW-Authenticate"), body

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


if __name__ == "__main__":
    unittest.main()
