"""HTTP Digest as the checking side sees it: the parameters of a challenge or
an Authorization value, and the answer a client with a given password gives.
The door-station simulator and the SIP peers of the bridge both check with
it; the client under test has code of its own."""

import hashlib
import re

HASHES = {"MD5": "md5", "SHA-256": "sha256", "SHA-512-256": "sha512_256"}


def params(value):
    """{name: value} of the name=value pairs in a challenge or Authorization
    value; names lower-cased, quoted values unescaped."""
    found = {}
    for m in re.finditer(r'([A-Za-z][\w-]*)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]+))', value):
        raw = m.group(2)
        found[m.group(1).lower()] = re.sub(r"\\(.)", r"\1", raw) if raw is not None else m.group(3)
    return found


def hash_hex(algorithm, text):
    """H(text) for an algorithm of HASHES, also with -sess."""
    return hashlib.new(HASHES[algorithm.replace("-sess", "")], text.encode("utf-8")).hexdigest()


def response(p, method, password, algorithm="MD5", username=None):
    """The response a client with this password gives for the parameters p
    of its Authorization value (realm, nonce, uri, qop, nc, cnonce) to a
    request without a body. username: the one HA1 is made of, when p holds
    its hash."""
    def h(text):
        return hash_hex(algorithm, text)

    user = p.get("username", "") if username is None else username
    nonce = p.get("nonce", "")
    ha1 = h("%s:%s:%s" % (user, p.get("realm", ""), password))
    if algorithm.endswith("-sess"):
        ha1 = h("%s:%s:%s" % (ha1, nonce, p.get("cnonce", "")))
    qop = p.get("qop")
    ha2_text = "%s:%s" % (method, p.get("uri", ""))
    if qop == "auth-int":
        ha2_text += ":" + h("")
    ha2 = h(ha2_text)
    if qop:
        return h(":".join([ha1, nonce, p.get("nc", ""), p.get("cnonce", ""), qop, ha2]))
    return h("%s:%s:%s" % (ha1, nonce, ha2))
