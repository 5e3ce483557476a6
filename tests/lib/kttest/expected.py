"""The exact Asterisk files of tests/expected, with their {{NAME}} marks
filled in; the unit tests compare with the same files."""

import os

from kttest import SOURCE
from kttest.build import CLOUD_SIP_HOST

EXPECTED = os.path.join(SOURCE, "tests", "expected")


def expected(name, **values):
    """A file of tests/expected with its {{NAME}} marks filled in."""
    with open(os.path.join(EXPECTED, name), encoding="utf-8") as f:
        text = f.read()
    values.setdefault("CLOUD_SIP_HOST", CLOUD_SIP_HOST)
    for key, value in values.items():
        text = text.replace("{{%s}}" % key, value)
    if "{{" in text:
        raise ValueError("unfilled mark in %s: %s" % (name, text[text.index("{{"):][:40]))
    return text


def crlf(lf_text):
    """Lines as the fixed Asterisk files hold them: CR LF between, none after the last."""
    return lf_text.rstrip("\n").replace("\n", "\r\n").encode()


def expected_wizard(door_station_host, virtual=(), real=(), kta_uid="cloud-user",
                    kta_pwd="cloud-pass", apartment_password="480917"):
    """The wizard file for the usual settings and the given apartments."""
    text = expected("pjsip_wizard.conf", KTA_UID=kta_uid, KTA_PWD=kta_pwd,
                    DOOR_STATION_HOST=door_station_host)
    entries = [("%d" % n, "%d" % n) for n in virtual] + \
              [("%d#99" % n, "%d%%2399" % n) for n in real]
    for user, uri_user in entries:
        text += expected("apartment.conf", USER=user, URI_USER=uri_user,
                         APARTMENT_PASSWORD=apartment_password,
                         DOOR_STATION_HOST=door_station_host)
    return text.encode()
