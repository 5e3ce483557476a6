"""Small inputs of the tests: settings, contact records and the SIP accounts
they make, a closed port."""

import re
import socket


def settings_for(address, **extra):
    settings = {
        "kta_uid": "cloud-user",
        "kta_pwd": "cloud-pass",
        "ip_intercom": address,
        "password_intercom": "admin-secret",
    }
    settings.update(extra)
    return settings


def record(long_number, kind="VTH"):
    """A contact record text as a door station sends it."""
    return ("record.RecNo=1\r\nrecord.Type=%s\r\nrecord.VTLongNumber=%s\r\n"
            "record.VTShortNumber=1\r\n" % (kind, long_number))


def free_port():
    """A 127.0.0.1 port where nothing listens (bound once, then freed)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hide_nonces(text):
    """Output with the station's random nonces replaced, for exact comparison."""
    return re.sub(r'nonce="[0-9a-f]{32}"', 'nonce="N"', text)


def apartment_accounts(building, password):
    """The door station's SIP accounts for a building: one per apartment,
    under the long number its monitor has ("12", "7#99")."""
    accounts = {}
    for text in building["records"]:
        fields = dict(line.split("=", 1) for line in (text or "").split("\r\n") if "=" in line)
        number = fields.get("record.VTLongNumber", "")
        if fields.get("record.Type") == "VTH" and ("#" not in number or "#99" in number):
            accounts[number] = password
    return accounts
