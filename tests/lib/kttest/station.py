"""A Dahua door station (VTO) stand-in for rehearsals and tests.

Serves the two contact-table queries that kt-dahua-set makes, behind HTTP
Digest authentication that it checks with its own code, on 127.0.0.1 unless
--host names another local address (one inside a test's own network
namespace). The first line it prints is "listening on HOST:PORT".

    PYTHONPATH=tests/lib python3 -m kttest.station --building building.json

The building file is JSON:
    {
      "count": 3,                      optional; default: the records that are not null
      "records": [                     record texts by record number
        "record.Type=VTH\\r\\nrecord.VTLongNumber=12\\r\\n",
        null,                          a refused record number (400 Bad Request)
        {"latin1": "caf\\u00e9"}       raw bytes, one per character
      ],
      "count_body": "count=3\\r\\n",    optional; replaces the whole count answer
      "statuses": {"1": 500}           optional; the status a record number is answered with
    }
Record numbers past the end of the list are refused too.

Fault modes (--fault) play what real stations and networks do wrong:
    no-challenge            answer without asking for credentials
    two-challenges          send a second, unusable WWW-Authenticate after the first
    non-ascii-challenge     put a byte above 0x7E into the challenge
    silent                  accept connections but never answer
    close-after-challenge   drop the connection instead of answering credentials
    silent-after-challenge  never answer a request that carries credentials
    bad-utf8                end every body with bytes that are not UTF-8
    stall-body              send the head of a served answer, then never its body
    huge-body               serve a 2 GiB body of line feeds, as fast as the client takes it
    endless-trailers        end a served (chunked) body with trailer lines that never end
    long-header             put a 150 KB header line into every served answer
    chunked-challenge       send the body of a challenge chunked
    stall-challenge-body    send the head of a challenge, then never its body
    hold-challenge-connection
                            keep a challenge's connection open, but never answer
                            another request on it
    interim                 send a "100 Continue" interim answer before each real answer
    redirect                answer every request with credentials "302 Found", to
                            another path on this station (under /moved)
Several --fault options combine (no-challenge with stall-body, say).
"""

import argparse
import ctypes
import http
import json
import secrets
import signal
import socket
import sys
import threading
import time
import urllib.parse

from kttest import digest

FAULTS = (
    "none",
    "no-challenge",
    "two-challenges",
    "non-ascii-challenge",
    "silent",
    "close-after-challenge",
    "silent-after-challenge",
    "hold-challenge-connection",
    "bad-utf8",
    "stall-body",
    "huge-body",
    "endless-trailers",
    "long-header",
    "chunked-challenge",
    "stall-challenge-body",
    "interim",
    "redirect",
)
REFUSED_BODY = b"Error\r\nBad Request!\r\n"
INTERIM = b"HTTP/1.1 100 Continue\r\n\r\n"
MOVED = "/moved"
BAD_UTF8_TAIL = b"caf\xe9 \xf0\x9f\x98\r\n"
HUGE_BODY_SIZE = 2 << 30
SPIN_SECONDS = 0.0003
PR_SET_TIMERSLACK = 29
ACCEPTORS = 4


def load_building(path):
    with open(path, encoding="utf-8") as f:
        building = json.load(f)
    records = []
    for entry in building.get("records", []):
        if entry is None:
            records.append(None)
        elif isinstance(entry, dict):
            records.append(entry["latin1"].encode("latin-1"))
        else:
            records.append(entry.encode("utf-8"))
    count = building.get("count", sum(r is not None for r in records))
    count_body = building.get("count_body")
    if count_body is None:
        count_body = "count=%d\r\n" % count
    statuses = {int(n): code for n, code in building.get("statuses", {}).items()}
    return records, count_body.encode("utf-8"), statuses


def quote(value):
    return '"%s"' % value.replace("\\", "\\\\").replace('"', '\\"')


def wait_until(moment):
    """Sleeps until a monotonic moment: the bulk asleep, the last stretch
    spinning, as sleeping wakes up a tenth of a millisecond late here."""
    left = moment - time.monotonic()
    if left > SPIN_SECONDS:
        time.sleep(left - SPIN_SECONDS)
    while time.monotonic() < moment:
        pass


def fine_timers():
    """Asks the kernel to wake this process on time (no timer slack)."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # only a little less exact then


class Station:
    def __init__(self, args):
        self.args = args
        self.records, self.count_body, self.statuses = load_building(args.building)
        self.faults = set(args.fault or ["none"])
        self.lock = threading.Lock()
        self.nonces = {}  # nonce -> used?
        self.log = open(args.log, "a", encoding="utf-8") if args.log else None
        self.connections = 0
        self.requests = 0

    # --- Digest -----------------------------------------------------------

    def hash_algorithm(self):
        """The algorithm answers are made with: MD5 where none is named."""
        return "MD5" if self.args.algorithm == "none" else self.args.algorithm

    def hash(self, text):
        return digest.hash_hex(self.hash_algorithm(), text)

    def challenge(self):
        nonce = secrets.token_hex(16)
        with self.lock:
            self.nonces[nonce] = False
        parts = ['Digest realm=%s' % quote(self.args.realm), 'nonce="%s"' % nonce]
        if self.args.algorithm != "none":
            parts.append("algorithm=%s" % self.args.algorithm)
        if self.args.qop != "none":
            parts.append('qop="%s"' % self.args.qop)
        if self.args.opaque is not None:
            parts.append('opaque=%s' % quote(self.args.opaque))
        if self.args.userhash:
            parts.append("userhash=true")
        if self.args.charset:
            parts.append("charset=%s" % self.args.charset)
        value = ", ".join(parts).encode("ascii")
        if "non-ascii-challenge" in self.faults:
            value = value.replace(b'realm="', b'realm="\xe9', 1)
        headers = [(b"WWW-Authenticate", value)]
        if "two-challenges" in self.faults:
            headers.append((b"WWW-Authenticate",
                            b'Digest realm="second", nonce="second", algorithm=UNKNOWN-ALGO'))
        return headers

    def verify(self, value, target):
        """Checks an Authorization value; gives the reason it fails, or None."""
        if not value.startswith("Digest "):
            return "not Digest"
        p = digest.params(value[7:])
        algorithm = self.args.algorithm
        user = "admin"
        nonce = p.get("nonce", "")
        with self.lock:
            if self.nonces.get(nonce, True):
                return "unknown or used nonce"
            self.nonces[nonce] = True
        if p.get("uri") != target:
            return "uri %r is not the request target %r" % (p.get("uri"), target)
        if p.get("realm") != self.args.realm:
            return "wrong realm"
        if self.args.opaque is not None and p.get("opaque") != self.args.opaque:
            return "opaque not echoed"
        expected_user = self.hash("%s:%s" % (user, self.args.realm)) if self.args.userhash else user
        if p.get("username") != expected_user:
            return "wrong username"
        if algorithm != "none" and p.get("algorithm") != algorithm:
            return "wrong algorithm"
        qop = p.get("qop")
        offered = [q.strip() for q in self.args.qop.split(",")] if self.args.qop != "none" else []
        if offered and qop not in offered:
            return "qop %r not offered" % qop
        if not offered and qop is not None:
            return "qop sent though none was offered"
        if qop and p.get("nc") != "00000001":
            return "nc is not 00000001"
        # uri and realm are the station's own, as checked above.
        if p.get("response") != digest.response(p, "GET", self.args.password,
                                                 self.hash_algorithm(), username=user):
            return "wrong response"
        return None

    # --- Queries ------------------------------------------------------------

    def answer_query(self, target):
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)
        name = query.get("name", [""])[0]
        action = query.get("action", [""])[0]
        if url.path == "/cgi-bin/recordFinder.cgi" and action == "getQuerySize" \
                and name == "VideoTalkContact":
            return 200, self.count_body
        if url.path == "/cgi-bin/recordUpdater.cgi" and action == "get" \
                and name == "VideoTalkContact":
            recno = query.get("recno", [""])[0]
            if recno.isdigit():
                n = int(recno)
                if n < len(self.records) and self.records[n] is not None:
                    return self.statuses.get(n, 200), self.records[n]
                return self.statuses.get(n, 400), REFUSED_BODY
            return 400, REFUSED_BODY
        return 404, b"Error\r\nNot Found!\r\n"

    # --- HTTP ---------------------------------------------------------------

    def write_log(self, entry):
        if self.log:
            with self.lock:
                self.log.write(json.dumps(entry) + "\n")
                self.log.flush()

    def serve_connection(self, conn, number):
        buffered = b""
        challenged_here = False
        with conn:
            while True:
                while b"\r\n\r\n" not in buffered:
                    try:
                        chunk = conn.recv(65536)
                    except OSError:
                        return  # the client dropped the connection, as it may
                    if not chunk:
                        return
                    buffered += chunk
                received_at = time.monotonic()
                head, buffered = buffered.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                method, target, _version = (lines[0].split(" ") + ["", ""])[:3]
                headers = []
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers.append([name, value.strip()])
                auth = next((v for n, v in headers if n.lower() == "authorization"), None)
                with self.lock:
                    self.requests += 1
                entry = {"method": method, "target": target, "headers": headers,
                         "connection": number}
                if challenged_here and "hold-challenge-connection" in self.faults:
                    self.write_log(dict(entry, outcome="held"))
                    time.sleep(self.args.lifetime)
                    return
                if not self.respond(conn, target, auth, entry, received_at):
                    return
                challenged_here = challenged_here or entry.get("outcome") == "challenged"

    def respond(self, conn, target, auth, entry, received_at):
        """Answers one request; False when the connection is to be closed."""
        faults = self.faults
        if "silent" in faults or ("silent-after-challenge" in faults and auth is not None):
            self.write_log(dict(entry, outcome="silent"))
            time.sleep(self.args.lifetime)
            return False
        if "close-after-challenge" in faults and auth is not None:
            self.write_log(dict(entry, outcome="closed"))
            return False

        extra = []
        if "no-challenge" in faults:
            status, body = self.answer_query(target)
            entry["outcome"] = "served"
        elif auth is None:
            status, body = 401, b"Error\r\nUnauthorized!\r\n"
            extra = self.challenge()
            entry["outcome"] = "challenged"
        elif "redirect" in faults:
            status, body = 302, b"Error\r\nFound!\r\n"
            extra = [(b"Location", ("http://%s%s%s" % (self.address, MOVED, target)).encode())]
            entry["outcome"] = "redirected"
        else:
            problem = self.verify(auth, target)
            if problem:
                status, body = 401, b"Error\r\nUnauthorized!\r\n"
                extra = self.challenge()
                entry["outcome"] = "rejected: " + problem
            else:
                status, body = self.answer_query(target)
                entry["outcome"] = "served"
        if "bad-utf8" in faults:
            body += BAD_UTF8_TAIL
        self.write_log(entry)
        served = entry["outcome"] == "served"

        if "interim" in faults:
            try:
                conn.sendall(INTERIM)
            except OSError:
                return False
        if self.args.latency:
            wait_until(received_at + self.args.latency)
        out = [b"HTTP/1.1 %d %s" % (status, http.HTTPStatus(status).phrase.encode())]
        out += [name + b": " + value for name, value in extra]
        out.append(b"Content-Type: text/plain;charset=utf-8")
        if served and "long-header" in faults:
            out.append(b"X-Padding: " + b"p" * 150_000)
        challenged = entry["outcome"] == "challenged"
        chunked = (served and "endless-trailers" in faults) or (
            challenged and "chunked-challenge" in faults)
        size = HUGE_BODY_SIZE if served and "huge-body" in faults else len(body)
        out += [b"Transfer-Encoding: chunked" if chunked else b"Content-Length: %d" % size, b"", b""]
        head = b"\r\n".join(out)
        try:
            if (served and "stall-body" in faults) or (
                    challenged and "stall-challenge-body" in faults):
                conn.sendall(head + body[:len(body) // 2])
                time.sleep(self.args.lifetime)
                return False
            if served and "huge-body" in faults:
                conn.sendall(head)
                block = b"\n" * 65536
                for _ in range(size // len(block)):
                    conn.sendall(block)
                return True
            if chunked and challenged:
                conn.sendall(head + b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
                return True
            if chunked:
                conn.sendall(head + b"%x\r\n%s\r\n0\r\n" % (len(body), body))
                n = 0
                while True:
                    conn.sendall(b"".join(b"X-Trailer-%d: %s\r\n" % (n + i, b"t" * 100)
                                          for i in range(1000)))
                    n += 1000
            conn.sendall(head + body)
        except OSError:
            return False  # the client went away, as it may after a challenge
        return True

    def write_stats(self):
        if self.args.stats:
            with self.lock, open(self.args.stats, "w", encoding="utf-8") as f:
                json.dump({"connections": self.connections, "requests": self.requests}, f)

    def run(self):
        # SIGTERM ends the accept loop, so that --stats is written.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        try:
            self.serve()
        finally:
            self.write_stats()

    def serve(self):
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind((self.args.host, self.args.port))
        server.listen(64)
        self.server = server
        self.address = "%s:%d" % (self.args.host, server.getsockname()[1])
        self.idle = 0
        for _ in range(ACCEPTORS):
            self.start_acceptor()
        print("listening on %s" % self.address, flush=True)
        time.sleep(self.args.lifetime)  # the daemon threads end with the process

    def start_acceptor(self):
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        # Threads wait in accept() already started: starting one per
        # connection would put half a millisecond into every answer.
        while True:
            with self.lock:
                self.idle += 1
            conn, _ = self.server.accept()
            with self.lock:
                self.idle -= 1
                self.connections += 1
                number = self.connections
                spare = self.idle > 0
            if not spare:
                self.start_acceptor()
            # Head and body go out in one write; without this a second small
            # segment of a chunked or stalled answer would wait on Nagle.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.serve_connection(conn, number)


def main():
    p = argparse.ArgumentParser(prog="python3 -m kttest.station",
                                description=__doc__.split("\n\n")[0])
    p.add_argument("--building", required=True, help="JSON file of record texts")
    p.add_argument("--host", default="127.0.0.1", help="local address to listen on")
    p.add_argument("--port", type=int, default=0, help="TCP port (default: any free one)")
    p.add_argument("--password", default="admin-secret", help="password of the admin account")
    p.add_argument("--realm", default="Login to VTO0000000000001")
    p.add_argument("--algorithm", default="MD5",
                   help="MD5, SHA-256, SHA-512-256, each also -sess, or none to leave it out")
    p.add_argument("--qop", default="auth", help='"auth", "auth-int", "auth,auth-int" or none')
    p.add_argument("--opaque", default=None)
    p.add_argument("--userhash", action="store_true")
    p.add_argument("--charset", default=None)
    p.add_argument("--latency", type=float, default=0.0,
                   help="seconds from a request to its answer (the station's own work included)")
    p.add_argument("--fault", choices=FAULTS, action="append",
                   help="misbehave on purpose (may be given more than once)")
    p.add_argument("--log", default=None, help="append one JSON line per request to this file")
    p.add_argument("--stats", default=None,
                   help="write the counts of connections and requests to this file when stopped")
    p.add_argument("--lifetime", type=float, default=900.0, help="seconds until it stops by itself")
    args = p.parse_args()
    if args.algorithm.replace("-sess", "") not in list(digest.HASHES) + ["none"]:
        p.error("unknown algorithm %s" % args.algorithm)
    fine_timers()
    Station(args).run()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
