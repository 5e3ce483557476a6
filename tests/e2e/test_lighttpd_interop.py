"""Interop with an independent Digest implementation: lighttpd's mod_auth
guards CGI scripts that answer the two door-station queries, and the real
binary must get through for each algorithm lighttpd offers."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from kttest.facts import lists
from kttest.fixtures import free_port, settings_for
from kttest.processes import end
from kttest.sandbox import Sandbox

COUNT_CGI = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\nfound=2\\r\\ncount=2\\r\\n'
"""

RECORD_CGI = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
case "$QUERY_STRING" in
  *"&recno=0") printf 'record.Type=VTH\\r\\nrecord.VTLongNumber=12\\r\\n' ;;
  *"&recno=2") printf 'record.Type=VTH\\r\\nrecord.VTLongNumber=7#99\\r\\n' ;;
  *) printf 'Error\\r\\nBad Request!\\r\\n' ;;
esac
"""

CONFIG = """server.modules = ("mod_auth", "mod_authn_file", "mod_cgi")
server.document-root = "{root}/www"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{root}/error.log"
auth.backend = "plain"
auth.backend.plain.userfile = "{root}/users"
auth.require = ( "/cgi-bin/" => ( "method" => "digest", "realm" => "Login to VTO",
                                  "require" => "valid-user", "algorithm" => "{algorithm}" ) )
cgi.assign = ( ".cgi" => "" )
"""


class Lighttpd:
    def __init__(self, algorithm):
        self.root = tempfile.mkdtemp(prefix="kt-lighttpd-")
        os.makedirs(os.path.join(self.root, "www", "cgi-bin"))
        for name, text in (("recordFinder.cgi", COUNT_CGI), ("recordUpdater.cgi", RECORD_CGI)):
            path = os.path.join(self.root, "www", "cgi-bin", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        with open(os.path.join(self.root, "users"), "w") as f:
            f.write("admin:admin-secret\n")
        self.port = free_port()
        conf = os.path.join(self.root, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(CONFIG.format(root=self.root, port=self.port, algorithm=algorithm))
        # timeout(1) ends the server even if this test dies before stop().
        self.proc = subprocess.Popen(["timeout", "300", "lighttpd", "-D", "-f", conf],
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("lighttpd did not start")

    def stop(self):
        end(self.proc)
        shutil.rmtree(self.root, ignore_errors=True)


class LighttpdInterop(unittest.TestCase):
    def test_every_algorithm_is_accepted(self):
        # With all three, lighttpd sends SHA-512-256 first: that one is answered.
        for algorithm, first in (("MD5", "MD5"), ("SHA-256", "SHA-256"),
                                 ("SHA-512-256", "SHA-512-256"),
                                 ("MD5|SHA-256|SHA-512-256", "SHA-512-256")):
            server = Lighttpd(algorithm)
            try:
                with Sandbox() as sb:
                    sb.put_settings(settings_for("127.0.0.1:%d" % server.port))
                    sb.fake_sudo()
                    result = sb.run()
            finally:
                server.stop()
            self.assertEqual(result.status, 0, algorithm + ": " + result.err)
            out = result.out
            self.assertEqual(out.count("Первый статус: 401 Unauthorized\n"), 4, out)
            self.assertEqual(out.count("Второй статус: 200 OK\n"), 4, out)
            self.assertEqual(out.count("algorithm=%s," % first), 4, out)
            self.assertIn(lists("12", "7"), out)
            self.assertTrue(out.endswith("Done!\n"))


if __name__ == "__main__":
    unittest.main()
