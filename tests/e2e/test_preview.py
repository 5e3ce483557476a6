"""kt-dahua-set-preview through the real binaries, as root in the e2e
sandbox, against the simulator: what a run would change, told without
changing anything on the host; a failing door station or a name the tool
would refuse gives the failure and touches nothing; and no output holds a
password, a digest of an installed file or what a planted link points at."""

import hashlib
import json
import os
import shlex
import shutil
import stat
import tempfile
import unittest

from kttest import scratch
from kttest.build import BINARY, PREVIEW, SANITIZED
from kttest.facts import ASTERISK_FILES, REAL_HEADING, VIRTUAL_HEADING
from kttest.fixtures import record, settings_for
from kttest.host import NOBODY, give
from kttest.launch import StationProcess
from kttest.sandbox import Sandbox

WIZARD = "/etc/asterisk/pjsip_wizard.conf"
REALM = "Login to VTO0000000000001"
RESTART = ["systemctl restart asterisk"]
# Quotes, a backslash, a semicolon and letters beyond ASCII: each escaped
# somewhere on its way (JSON, Digest, Asterisk), so a leak in any form shows.
STATION_PASSWORD = 'ad"m\\in;пароль'
PASSWORDS = {"kta_pwd": 'Cl"oud\\Pass;ü', "password_intercom": STATION_PASSWORD,
             "apartment_password": "Fl;at\\Pass\"ß"}
# A root-only file shaped as a wizard file's apartment, so that a link
# followed to it would show as an apartment gone.
MARKER = "Root-Only-Marker-5150"
SECRET = "kt-secret/secret"
SECRET_TEXT = "[kv_%s](kv-template)\ninbound_auth/password = %s\n" % (MARKER, MARKER)


def said(texts):
    """Every form in which a text could reach an output: as it is, escaped
    for JSON or for Asterisk."""
    forms = set()
    for text in texts:
        forms |= {text, json.dumps(text)[1:-1], json.dumps(text, ensure_ascii=False)[1:-1],
                  text.replace(";", "\\;")}
    return {form.encode() for form in forms}


class PreviewCase(unittest.TestCase):
    """A PBX host whose /etc/asterisk is nobody's, a root-only file beside
    it, and a door station whose password has odd characters."""

    def setUp(self):
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.sb.fake_sudo()
        self.sb.put_etc(SECRET, SECRET_TEXT, mode=0o600)
        self.station = None
        self.addCleanup(self.stop_station)

    def stop_station(self):
        if self.station is not None:
            self.station.stop()
            self.station = None

    def serve(self, rooms=(), password=STATION_PASSWORD, **building):
        """A door station with these apartments (in its place if one ran),
        and the settings naming it."""
        self.stop_station()
        building.setdefault("records", [record(r) for r in rooms])
        self.station = StationProcess(building, "--password", password)
        self.sb.put_settings(settings_for(self.station.address, **PASSWORDS))

    def install(self, rooms):
        """A real run has installed the files for these apartments."""
        self.serve(rooms)
        result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(result.sudo_calls, RESTART)

    def state(self):
        """Every entry of the host's own /etc (the Asterisk folder among
        them): kind, bytes or link text, owner, mode, and mtime."""
        top = self.sb.upper
        return {path: (entry, os.lstat(os.path.join(top, path)).st_mtime_ns)
                for path, entry in scratch.snapshot(top).items()}

    def digests(self):
        """The hex digests a file of the Asterisk folder could be shown by."""
        found = set()
        folder = self.sb.etc_path("asterisk")
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                with open(path, "rb") as f:
                    content = f.read()
                found |= {hashlib.new(algorithm, content).hexdigest()
                          for algorithm in ("md5", "sha1", "sha256")}
        return found

    def preview(self, *args, tool=BINARY):
        """The preview of a run of the tool we built; its output holds no
        password and no digest of an installed file."""
        digests = self.digests()
        result = self.sb.run(["--tool", tool, *args], binary=PREVIEW)
        self.assert_tells_none(result.stdout + result.stderr, [*PASSWORDS.values(), *digests])
        return result

    def assert_tells_none(self, output, texts):
        for form in said(texts):
            self.assertNotIn(form.lower(), output.lower())


class Changes(PreviewCase):
    def test_a_building_as_installed_is_no_change_and_nothing_is_touched(self):
        self.install(["12", "15", "7#99"])
        before = self.state()
        asked_by_the_run = self.asked()
        # A tool in a folder that the preview's own private folders cover.
        elsewhere = tempfile.mkdtemp(prefix="kt-preview-tool-")
        self.addCleanup(shutil.rmtree, elsewhere)
        copied = shutil.copy(BINARY, elsewhere)
        plain = "%s [12, 15]\n%s [7]\nadded since %s: none\nremoved since %s: none\n" \
            "no change: a run would write the three files as they are\n" \
            % (VIRTUAL_HEADING, REAL_HEADING, WIZARD, WIZARD)
        cases = [
            ((), plain, BINARY),
            (("--json",), {"status": 0, "virtual": [12, 15], "real": [7], "realm": REALM,
                           "added": [], "removed": [], "changed": [],
                           "unchanged": list(ASTERISK_FILES), "would_change": False}, BINARY),
            ((), plain, copied),
        ]
        for args, told, tool in cases:
            with self.subTest(args=args, tool=tool):
                heard = len(self.asked())
                result = self.preview(*args, tool=tool)
                self.assertEqual(result.status, 0, result.err)
                self.assertEqual(result.err, "")
                self.assertEqual(json.loads(result.out) if args else result.out, told)
                self.assertEqual(self.state(), before)
                self.assertEqual(self.sb.sudo_calls(), RESTART)
                # The station is asked as a run asks it.
                self.assertEqual(self.asked()[heard:], asked_by_the_run)

    def asked(self):
        """Each request the station has heard, with what it made of it."""
        return [(r["method"], r["target"], r["outcome"]) for r in self.station.requests()]

    def test_a_flat_added_and_one_gone_are_told_and_nothing_is_touched(self):
        self.install(["12", "15", "42", "7#99"])
        self.serve(["12", "15", "44", "7#99"])
        before = self.state()
        cases = [
            ((), "%s [12, 15, 44]\n%s [7]\nadded since %s: 44\nremoved since %s: 42\n"
             "would change: %s\n"
             "unchanged: /etc/asterisk/pjsip.conf, /etc/asterisk/extensions.conf\n"
             % (VIRTUAL_HEADING, REAL_HEADING, WIZARD, WIZARD, WIZARD)),
            (("--json",), {"status": 0, "virtual": [12, 15, 44], "real": [7], "realm": REALM,
                           "added": ["44"], "removed": ["42"], "changed": ["pjsip_wizard.conf"],
                           "unchanged": ["pjsip.conf", "extensions.conf"],
                           "would_change": True}),
        ]
        output = b""
        for args, told in cases:
            with self.subTest(args=args):
                result = self.preview(*args)
                output += result.stdout + result.stderr
                self.assertEqual(result.status, 1, result.err)
                self.assertEqual(result.err, "")
                self.assertEqual(json.loads(result.out) if args else result.out, told)
                self.assertEqual(self.state(), before)
                self.assertEqual(self.sb.sudo_calls(), RESTART)
        # What it told is what the run then does; nor did it show the new
        # files by their digests.
        result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        after = self.state()
        changed = [name for name in ASTERISK_FILES
                   if after["asterisk/" + name][0] != before["asterisk/" + name][0]]
        self.assertEqual(changed, ["pjsip_wizard.conf"])
        self.assert_tells_none(output, self.digests())


class Failures(PreviewCase):
    def test_a_run_that_would_fail_gives_the_tools_own_words_and_touches_nothing(self):
        self.install(["12", "7#99"])
        cases = [
            ("a record answering 500",
             {"records": [record("12"), record("7#99")], "statuses": {"1": 500}}, STATION_PASSWORD,
             "failed to get contact record 1: the door station answered 500 Internal Server Error"),
            ("a wrong password", {"records": [record("12")]}, STATION_PASSWORD + "x",
             'failed to get the number of contact records: the door station\'s answer holds no'
             ' line "count=<number>"'),
        ]
        for what, building, password, failure in cases:
            with self.subTest(what):
                self.serve(password=password, **building)
                before = self.state()
                tool = self.sb.run()
                self.assertEqual((tool.status, tool.err), (101, failure + "\n"))
                self.assertEqual(self.state(), before)
                result = self.preview()
                self.assertEqual((result.status, result.out, result.err),
                                 (2, "", "failed: %s\n" % failure))
                result = self.preview("--json")
                self.assertEqual((result.status, result.err), (2, ""))
                self.assertEqual(json.loads(result.out), {
                    "status": 101, "failure": failure, "realm": REALM, "added": [],
                    "removed": [], "changed": [], "unchanged": [], "would_change": False})
                self.assertEqual(self.state(), before)
                self.assertEqual(self.sb.sudo_calls(), RESTART)

    def plant_link(self, name):
        """The account's link at the name, to the root-only file."""
        path = self.sb.etc_path("asterisk/" + name)
        os.remove(path)
        os.symlink("/etc/" + SECRET, path)
        os.lchown(path, NOBODY.uid, NOBODY.gid)

    def test_a_name_a_run_would_refuse_fails_by_name_following_and_touching_nothing(self):
        self.install(["12", "7#99"])
        installed = {name: self.sb.read_etc("asterisk/" + name) for name in ASTERISK_FILES}
        link = ("cannot read /etc/asterisk/%s: it is a symbolic link (to /etc/" + SECRET + "), and"
                " /etc/asterisk belongs to nobody: that account can move the link at any time, so"
                " it is not followed; replace the link by the file itself")
        # A file for passwords is read like any other, but a run refuses to
        # write one that others have access to.
        refused = ("cannot install /etc/asterisk/%s: others have access to it (mode %04o), and it"
                   " is to hold passwords; run chmod o-rwx /etc/asterisk/%s and start again")

        def open_to_others(mode):
            return lambda name: os.chmod(self.sb.etc_path("asterisk/" + name), mode)
        cases = [("a link at " + name, name, self.plant_link, link % name)
                 for name in ASTERISK_FILES] + [
            ("%s open to others" % name, name, open_to_others(mode), refused % (name, mode, name))
            for name, mode in (("pjsip_wizard.conf", 0o644), ("pjsip.conf", 0o604))]
        secret = self.sb.etc_path(SECRET)
        for what, name, plant, failure in cases:
            with self.subTest(what):
                plant(name)
                before = self.state()
                for args, out, err in (((), "", "failed: %s\n" % failure),
                                       (("--json",), {"error": failure}, "")):
                    result = self.preview(*args)
                    self.assertEqual((result.status, json.loads(result.out) if args else result.out,
                                      result.err), (2, out, err))
                    self.assert_tells_none(result.stdout + result.stderr, [MARKER])
                    self.assertEqual(self.state(), before)
                with open(secret, "rb") as f:
                    self.assertEqual(f.read(), SECRET_TEXT.encode())
                self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
                os.remove(self.sb.etc_path("asterisk/" + name))
                self.sb.put_etc("asterisk/" + name, installed[name])
        self.assertEqual(self.sb.sudo_calls(), RESTART)


class Bounds(PreviewCase):
    """What the account that owns /etc/asterisk can plant there swells
    nothing root reads, keeps or prints, and reaches root's terminal only
    spelled out."""

    def append_to_wizard(self, text):
        """Sections appended to the installed wizard file, given to nobody
        as if that account had written them."""
        path = self.sb.etc_path("asterisk/pjsip_wizard.conf")
        with open(path, "ab") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        give(path, NOBODY)

    def test_a_swollen_wizard_file_is_compared_within_bounds(self):
        self.install(["12", "7#99"])
        # 2.46 million sections, 60 MB: below the file size limit, so read.
        # Written a part at a time: a large test process would pass its own
        # peak on to the preview it starts.
        swollen = 2460000
        for part in range(0, swollen, 100000):
            self.append_to_wizard(b"".join(b"[kv_%d](kv-template)\n" % n
                                           for n in range(part, min(part + 100000, swollen))))
        # The first 100000 sections are compared: the two of the run, then
        # kv_0 to kv_99997, of which kv_12 is the run's again.
        beyond = swollen + 2 - 100000
        left_out = ("not compared: %d sections of %s beyond the first 100000 or with names over"
                    " 32 bytes\n" % (beyond, WIZARD))
        for args in ((), ("--json",)):
            with self.subTest(args=args):
                result = self.preview(*args)
                self.assertEqual((result.status, result.err), (1, ""))
                self.assertLess(len(result.stdout), 10 << 20)
                # The file itself is 60 MB; before the bound it took 438 MB.
                # (Under AddressSanitizer the peak is its shadow memory's.)
                if not SANITIZED:
                    self.assertLess(result.max_rss_kib, 200 << 10)
                if args:
                    told = json.loads(result.out)
                    self.assertEqual(told["installed_sections_beyond"], beyond)
                    self.assertEqual(len(told["removed"]), 99997)
                    self.assertEqual((told["added"], told["changed"]), ([], ["pjsip_wizard.conf"]))
                else:
                    # Checked without quoting what was told: 700 KB of names.
                    lines = result.out.split("\n")
                    self.assertEqual(lines[4] + "\n", left_out)
                    self.assertTrue(lines[3].startswith("removed since %s: 0, 1, 2, " % WIZARD))
                    self.assertTrue(lines[3].endswith(", 99996, 99997"), lines[3][-100:])

    def test_control_bytes_in_a_section_name_are_spelled_out(self):
        self.install(["12"])
        screen = "\x1b[2J\x1b[H\r"
        cases = [
            ("a name within the bound", "kv_7%sno change" % screen,
             "removed since %s: 7\\x1B[2J\\x1B[H\\x0Dno change\n" % WIZARD, ""),
            # Longer than any name a run writes: counted, not shown.
            ("a name over the bound",
             "kv_7%sno change: a run would write the three files as they are" % screen,
             "removed since %s: none\n" % WIZARD,
             "not compared: 1 section of %s beyond the first 100000 or with names over 32"
             " bytes\n" % WIZARD),
        ]
        installed = self.sb.read_etc("asterisk/pjsip_wizard.conf")
        for what, name, removed, left_out in cases:
            with self.subTest(what):
                self.append_to_wizard("\n[%s](kv-template)\n" % name)
                result = self.preview()
                with open(self.sb.etc_path("asterisk/pjsip_wizard.conf"), "wb") as f:
                    f.write(installed)
                self.assertEqual((result.status, result.err), (1, ""))
                self.assertEqual(result.out, "%s [12]\n%s []\nadded since %s: none\n%s%s"
                                 "would change: %s\nunchanged: /etc/asterisk/pjsip.conf,"
                                 " /etc/asterisk/extensions.conf\n"
                                 % (VIRTUAL_HEADING, REAL_HEADING, WIZARD, removed, left_out,
                                    WIZARD))
                self.assertNotIn(b"\x1b", result.stdout)
                self.assertNotIn(b"\r", result.stdout)

    def test_a_file_larger_than_any_run_writes_is_refused_alike(self):
        self.install(["12"])
        # Sparse: 64 MiB and one byte, which no run writes.
        with open(self.sb.etc_path("asterisk/pjsip.conf"), "r+b") as f:
            f.truncate((64 << 20) + 1)
        cause = "/etc/asterisk/pjsip.conf: it is larger than 64 MiB (67108865 bytes), more than" \
                " any run writes"
        before = self.state()
        tool = self.sb.run()
        self.assertEqual((tool.status, tool.err), (1, "error: cannot install %s\n" % cause))
        self.assertNotIn("Done!", tool.out)
        self.assertEqual(os.listdir(self.sb.cwd), [])
        self.assertEqual(self.state(), before)
        for args, out, err in (((), "", "failed: cannot read %s\n" % cause),
                               (("--json",), {"error": "cannot read " + cause}, "")):
            with self.subTest(args=args):
                result = self.preview(*args)
                self.assertEqual((result.status, json.loads(result.out) if args else result.out,
                                  result.err), (2, out, err))
                self.assertEqual(self.state(), before)
        self.assertEqual(self.sb.sudo_calls(), RESTART)


class Usage(PreviewCase):
    def test_what_it_is_asked_and_how_it_is_run(self):
        self.serve(["12"])
        usage = "usage: kt-dahua-set-preview [--json] [--tool PATH]\n"
        missing = os.path.join(self.sb.root, "no-such-tool")
        cases = [
            ("an unknown argument", ["--tool", BINARY, "--frobnicate"], False, 3, usage),
            ("--tool without its path", ["--json", "--tool"], False, 3, usage),
            ("a tool that is not there", ["--tool", missing], False, 2,
             "failed: cannot start %s: No such file or directory (os error 2, ENOENT)\n"
             % missing),
            ("not run as root", ["--tool", BINARY], True, 2,
             "failed: cannot take the host's lock: /run/kt-dahua-set: Permission denied"
             " (os error 13, EACCES)\n"),
        ]
        before = self.state()
        for what, args, as_nobody, status, err in cases:
            with self.subTest(what):
                if as_nobody:
                    result = self.sb.shell("as_nobody " + shlex.join([PREVIEW, *args]))
                else:
                    result = self.sb.run(args, binary=PREVIEW)
                self.assertEqual((result.status, result.out, result.err), (status, "", err))
                self.assert_tells_none(result.stdout + result.stderr, PASSWORDS.values())
                self.assertEqual(self.state(), before)
        self.assertEqual(self.station.requests(), [])
        self.assertEqual(self.sb.sudo_calls(), [])


if __name__ == "__main__":
    unittest.main()
