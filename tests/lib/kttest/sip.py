"""Small SIP peers over UDP for the bridge tests: a registrar that checks
Digest answers, a caller that rings through the PBX, and a far end that
challenges, checks and answers calls. Standard library only.

A peer owns one socket (made by the caller, so it can be bound inside a
network namespace) and one thread that answers requests as they come. What
it sees goes into `events`, a list of dicts, for the tests to assert on.
"""

import re
import secrets
import socket
import threading
import time
import urllib.parse

from kttest import digest

COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "m": "contact",
           "l": "content-length", "c": "content-type", "k": "supported"}


class Message:
    def __init__(self, first, headers, body=b""):
        self.first = first
        self.headers = headers  # [(lower-case name, value)]
        self.body = body

    @classmethod
    def parse(cls, data):
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("utf-8", "replace").split("\r\n")
        headers = []
        for line in lines[1:]:
            if line[:1] in (" ", "\t") and headers:  # folded line
                name, value = headers[-1]
                headers[-1] = (name, value + " " + line.strip())
                continue
            name, _, value = line.partition(":")
            name = name.strip().lower()
            headers.append((COMPACT.get(name, name), value.strip()))
        return cls(lines[0], headers, body)

    @property
    def is_request(self):
        return not self.first.startswith("SIP/2.0 ")

    @property
    def method(self):
        return self.first.split(" ", 1)[0]

    @property
    def uri(self):
        return self.first.split(" ")[1]

    @property
    def status(self):
        return int(self.first.split(" ")[1])

    @property
    def cseq_method(self):
        return self.get("cseq").split()[1]

    def get(self, name, default=""):
        for n, v in self.headers:
            if n == name:
                return v
        return default

    def all(self, name):
        return [v for n, v in self.headers if n == name]

    def encode(self):
        body = self.body
        lines = [self.first] + ["%s: %s" % (name.title(), value) for name, value in self.headers
                                if name != "content-length"]
        lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body


def uri_user(value):
    """The user part of the first SIP URI in a header or request line,
    percent-decoded ("7%2399" is "7#99")."""
    m = re.search(r"sips?:([^@;>\s]+)@", value)
    return urllib.parse.unquote(m.group(1)) if m else ""


def branch():
    return "z9hG4bK" + secrets.token_hex(8)


def tag():
    return secrets.token_hex(6)


def sdp(address, port):
    return ("v=0\r\no=- 1 1 IN IP4 {a}\r\ns=-\r\nc=IN IP4 {a}\r\nt=0 0\r\n"
            "m=audio {p} RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
            "a=sendrecv\r\n").format(a=address, p=port).encode()


class Peer:
    """One SIP host on one UDP socket.

    accounts: {user: password} that its registrar accepts (REGISTER), and
    callers: {user: password} whose INVITEs it answers after a challenge.
    Either may be None: that role is then not played.
    """

    def __init__(self, sock, name, accounts=None, callers=None, answer_delay=0.3):
        self.sock = sock
        self.name = name
        self.address, self.port = sock.getsockname()
        self.accounts = accounts
        self.callers = callers
        self.answer_delay = answer_delay
        self.realm = name
        self.nonces = set()
        self.events = []
        self.bindings = {}  # registered user -> contact
        self.cond = threading.Condition()
        self.calls = {}  # call-id of our own calls -> list of responses
        self.running = True
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    # --- Bookkeeping ---------------------------------------------------------

    def record(self, **event):
        event["time"] = time.monotonic()
        with self.cond:
            self.events.append(event)
            self.cond.notify_all()

    def wait_for(self, predicate, timeout, what):
        """Waits until predicate(peer) holds; fails with `what` otherwise."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s: no %s within %g s; saw %r"
                                         % (self.name, what, timeout, self.summary()))
                self.cond.wait(left)

    def of(self, kind):
        with self.cond:
            return [e for e in self.events if e["kind"] == kind]

    def summary(self):
        with self.cond:
            return [{k: v for k, v in e.items() if k != "time"} for e in self.events]

    def close(self):
        self.running = False
        self.sock.close()
        self.thread.join(5)

    # --- Wire ----------------------------------------------------------------

    def send(self, message, to):
        self.sock.sendto(message.encode(), to)

    def _loop(self):
        self.sock.settimeout(0.2)
        while self.running:
            try:
                data, source = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data.strip():
                continue  # keep-alive
            try:
                message = Message.parse(data)
                if message.is_request:
                    self._request(message, source)
                else:
                    self._response(message, source)
            except Exception as e:  # a peer that dies silently hides the fault
                self.record(kind="peer-error", error=repr(e),
                            data=data[:200].decode(errors="replace"))

    def reply(self, request, source, status, reason, extra=(), body=b"", to_tag=None):
        to = request.get("to")
        if to_tag and ";tag=" not in to:
            to += ";tag=" + to_tag
        headers = [("via", v) for v in request.all("via")]
        headers += [("from", request.get("from")), ("to", to), ("call-id", request.get("call-id")),
                    ("cseq", request.get("cseq"))]
        headers += list(extra)
        self.send(Message("SIP/2.0 %d %s" % (status, reason), headers, body), source)

    def challenge(self):
        nonce = secrets.token_hex(16)
        self.nonces.add(nonce)
        return ("www-authenticate",
                'Digest realm="%s", nonce="%s", algorithm=MD5, qop="auth"' % (self.realm, nonce))

    def check(self, request, passwords, user):
        """None without credentials; else (username, ok) for the answer
        against the password of `user`."""
        header = request.get("authorization")
        if not header:
            return None
        p = digest.params(header)
        password = passwords.get(user)
        ok = (p.get("nonce") in self.nonces and p.get("username") == user and password is not None
              and p.get("response") == digest.response(p, request.method, password))
        return p.get("username"), ok

    # --- Serving -------------------------------------------------------------

    def _request(self, req, source):
        method = req.method
        if method == "REGISTER" and self.accounts is not None:
            self._register(req, source)
        elif method == "INVITE" and self.callers is not None:
            self._invite(req, source)
        elif method == "ACK":
            self.record(kind="ack", call_id=req.get("call-id"))
        elif method == "BYE":
            self.record(kind="bye", call_id=req.get("call-id"), source=source)
            self.reply(req, source, 200, "OK")
        elif method == "CANCEL":
            self.reply(req, source, 200, "OK")
        elif method == "OPTIONS":
            self.reply(req, source, 200, "OK", [("allow", "INVITE, ACK, BYE, CANCEL, OPTIONS")])
        else:
            self.reply(req, source, 501, "Not Implemented")

    def _register(self, req, source):
        user = uri_user(req.get("to"))
        verdict = self.check(req, self.accounts, user)
        if verdict is None:
            self.reply(req, source, 401, "Unauthorized", [self.challenge()], to_tag=tag())
            return
        username, ok = verdict
        expires = req.get("expires", "")
        m = re.search(r";\s*expires=(\d+)", req.get("contact"))
        if m:
            expires = m.group(1)
        expires = int(expires) if expires.isdigit() else 3600
        self.record(kind="register", user=user, username=username, ok=ok, expires=expires,
                    source=source)
        if not ok:
            self.reply(req, source, 403, "Forbidden", to_tag=tag())
            return
        contact = req.get("contact")
        with self.cond:
            if expires == 0:
                self.bindings.pop(user, None)
            else:
                self.bindings[user] = contact
            self.cond.notify_all()
        extra = []
        if expires:
            extra.append(("contact", "%s;expires=%d" % (contact.split(";expires")[0], expires)))
        self.reply(req, source, 200, "OK", extra + [("expires", str(expires))], to_tag=tag())

    def _invite(self, req, source):
        # The caller's user is the Digest username: the far end knows the
        # trunk by its account, whatever the From header says.
        header = req.get("authorization")
        user = digest.params(header).get("username", "") if header else ""
        verdict = self.check(req, self.callers, user)
        dialled = uri_user(req.uri)
        routes = ",".join(req.all("route")).split(",")
        if not dialled and routes[-1].strip():
            # A strict-routed request: the Request-URI is this server's own
            # address and the target is the last Route (RFC 3261 16.4).
            dialled = uri_user(routes[-1])
        seen = dict(dialled=dialled, uri=req.uri, to=uri_user(req.get("to")),
                    from_=req.get("from"), source=source, call_id=req.get("call-id"))
        if verdict is None:
            self.record(kind="invite", username=None, ok=None, **seen)
            self.reply(req, source, 401, "Unauthorized", [self.challenge()], to_tag=tag())
            return
        username, ok = verdict
        self.record(kind="invite", username=username, ok=ok, **seen)
        if not ok:
            self.reply(req, source, 403, "Forbidden", to_tag=tag())
            return
        to_tag = tag()
        self.reply(req, source, 100, "Trying")
        self.reply(req, source, 180, "Ringing", to_tag=to_tag)

        def answer():
            time.sleep(self.answer_delay)
            contact = ("contact", "<sip:%s@%s:%d>" % (dialled or "far", self.address, self.port))
            self.record(kind="answered", dialled=dialled, call_id=req.get("call-id"))
            self.reply(req, source, 200, "OK", [contact, ("content-type", "application/sdp")],
                       body=sdp(self.address, 41000), to_tag=to_tag)

        threading.Thread(target=answer, daemon=True).start()

    # --- Calling -------------------------------------------------------------

    def _response(self, resp, source):
        call_id = resp.get("call-id")
        with self.cond:
            responses = self.calls.get(call_id)
            if responses is None:
                self.record(kind="stray-response", first=resp.first)
                return
            responses.append(resp)
            self.cond.notify_all()
        self.record(kind="response", call_id=call_id, status=resp.status, method=resp.cseq_method)

    def _new_request(self, method, uri, to, call_id, cseq, from_tag, extra=(), body=b"",
                     via_branch=None, user=None):
        user = user or self.name
        headers = [
            ("via", "SIP/2.0/UDP %s:%d;branch=%s;rport"
             % (self.address, self.port, via_branch or branch())),
            ("max-forwards", "70"),
            ("from", "<sip:%s@%s>;tag=%s" % (user, self.address, from_tag)),
            ("to", to),
            ("call-id", call_id),
            ("cseq", "%d %s" % (cseq, method)),
            ("contact", "<sip:%s@%s:%d>" % (user, self.address, self.port)),
            ("user-agent", "kt-interop %s" % self.name),
        ]
        return Message("%s %s SIP/2.0" % (method, uri), headers + list(extra), body)

    def _await(self, call_id, seen, timeout, final_for):
        """The next response to `final_for` past the first `seen`, and a
        final one at that."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                responses = self.calls[call_id]
                for resp in responses[seen:]:
                    if resp.cseq_method == final_for and resp.status >= 200:
                        return resp
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s: no final answer to %s within %g s; got %r"
                                         % (self.name, final_for, timeout,
                                            [r.first for r in responses]))
                self.cond.wait(left)

    def register(self, registrar, user, password, expires=60, timeout=10):
        """Registers `user` at registrar (address, port); the final status."""
        call_id = secrets.token_hex(8) + "@" + self.address
        with self.cond:
            self.calls[call_id] = []
        host = "%s:%d" % registrar
        to = "<sip:%s@%s>" % (user, host)
        from_tag = tag()
        extra = [("expires", str(expires))]
        self.send(self._new_request("REGISTER", "sip:" + host, to, call_id, 1, from_tag, extra,
                                    user=user), registrar)
        resp = self._await(call_id, 0, timeout, "REGISTER")
        if resp.status != 401:
            return resp.status
        challenges = [digest.params(c) for c in resp.all("www-authenticate")]
        p = next(c for c in challenges if c.get("algorithm", "MD5").upper() == "MD5")
        qop = "auth" if "auth" in p.get("qop", "").split(",") else ""
        p.update(username=user, uri="sip:" + host, nc="00000001", cnonce=secrets.token_hex(8),
                 qop=qop)
        fields = ['username="%s"' % user, 'realm="%s"' % p["realm"], 'nonce="%s"' % p["nonce"],
                  'uri="%s"' % p["uri"], "algorithm=MD5"]
        if qop:
            fields += ["qop=auth", "nc=00000001", 'cnonce="%s"' % p["cnonce"]]
        fields.append('response="%s"' % digest.response(p, "REGISTER", password))
        seen = len(self.calls[call_id])
        authorization = ("authorization", "Digest " + ", ".join(fields))
        self.send(self._new_request("REGISTER", "sip:" + host, to, call_id, 2, from_tag,
                                    extra + [authorization], user=user), registrar)
        return self._await(call_id, seen, timeout, "REGISTER").status

    def call(self, pbx, dialled, timeout=20, hold=0.5):
        """Rings `dialled` through the PBX at (address, port) with an INVITE
        with SDP, acknowledges the answer, and hangs up after `hold` s.
        Returns (final INVITE response, every response to the INVITE)."""
        call_id = secrets.token_hex(8) + "@" + self.address
        with self.cond:
            self.calls[call_id] = []
        user = urllib.parse.quote(dialled, safe="")
        uri = "sip:%s@%s:%d" % (user, pbx[0], pbx[1])
        from_tag = tag()
        invite_branch = branch()
        invite = self._new_request("INVITE", uri, "<%s>" % uri, call_id, 1, from_tag,
                                   [("content-type", "application/sdp")],
                                   body=sdp(self.address, 40000), via_branch=invite_branch)
        self.record(kind="call", dialled=dialled, call_id=call_id)
        self.send(invite, pbx)
        final = self._await(call_id, 0, timeout, "INVITE")
        to = final.get("to")
        if final.status >= 300:
            # A non-2xx answer is acknowledged in its own transaction.
            ack = self._new_request("ACK", uri, to, call_id, 1, from_tag, via_branch=invite_branch)
            self.send(ack, pbx)
            return final, list(self.calls[call_id])
        target = re.search(r"<([^>]+)>", final.get("contact")).group(1)
        self.send(self._new_request("ACK", target, to, call_id, 1, from_tag), pbx)
        time.sleep(hold)
        seen = len(self.calls[call_id])
        self.send(self._new_request("BYE", target, to, call_id, 2, from_tag), pbx)
        self._await(call_id, seen, timeout, "BYE")
        return final, [r for r in self.calls[call_id] if r.cseq_method == "INVITE"]
