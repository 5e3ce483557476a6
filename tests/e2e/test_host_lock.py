"""The host's one lock through the real binaries, as root in the e2e
sandbox: nothing another account makes in /run/lock holds a run off; a run
by hand while the guard works is refused and the guard's own run is not;
the guard waits for a run by hand and then says the host is busy, and
writes nothing meanwhile; the preview takes the real lock."""

import json
import os
import shlex
import unittest

from kttest.build import BINARY, GUARD, PREVIEW, SANITIZED
from kttest.facts import BANNER, VIRTUAL_HEADING
from kttest.fixtures import record, settings_for
from kttest.launch import StationProcess
from kttest.sandbox import Sandbox

INTERRUPT_SHIM = os.environ.get("KT_INTERRUPT_SHIM", "")
OLD = b"previous pjsip.conf\r\n"
HELD = ("/run/kt-dahua-set/lock is held by kt-dahua-set, kt-dahua-set-guard or"
        " kt-dahua-set-preview at work on this host")


def asan():
    """What a preloaded shim needs under AddressSanitizer, as a variable."""
    if not SANITIZED:
        return ""
    return "ASAN_OPTIONS=%s" % shlex.quote(
        os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")


class LockCase(unittest.TestCase):
    def setUp(self):
        self.station = StationProcess({"records": [record("12"), record("7#99")]})
        self.addCleanup(self.station.stop)
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.sb.fake_sudo()
        self.settings = settings_for(self.station.address, kta_pwd="Cloud-Secret-1")
        self.sb.put_settings(self.settings)
        self.sb.put_etc("asterisk/pjsip.conf", OLD)

    def script(self, body):
        """A shell script in the sandbox, with the guard, the preview and the
        stand-in sudo's folder at hand."""
        return self.sb.shell("\n".join([
            "GUARD=%s" % shlex.quote(GUARD),
            "PREVIEW=%s" % shlex.quote(PREVIEW),
            "BIN=%s" % shlex.quote(self.sb.bin),
            "guard() { c=$1; shift; PATH=$BIN:/usr/bin:/bin \"$GUARD\" $c --tool \"$KT_BINARY\""
            " \"$@\" --state $ROOT/state --health-timeout 1 --registration-timeout 1; }",
            body]))

    def text(self, name):
        with open(os.path.join(self.sb.root, name), encoding="utf-8") as f:
            return f.read()


class PlantedNames(LockCase):
    def test_nothing_another_account_makes_in_run_lock_holds_a_run_off(self):
        plants = {
            "its own file": "echo x >$L",
            "its own private file": "echo x >$L && chmod 600 $L",
            "a hard link to its own file": "echo x >/run/lock/own && ln /run/lock/own $L",
            "a link": "ln -s /etc/shadow $L",
            "a FIFO": "mkfifo $L",
            "a folder": "mkdir $L",
            "a socket": "python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX)"
                        ".bind(sys.argv[1])' $L",
        }
        lines = ["L=/run/lock/kt-dahua-set.lock"]
        for i, plant in enumerate(plants.values()):
            lines += ["rm -rf $L /run/lock/own",
                      "as_nobody sh -c %s" % shlex.quote(plant),
                      "kt >$ROOT/%d.out 2>$ROOT/%d.err; echo $? >$ROOT/%d.rc" % (i, i, i)]
        result = self.script("\n".join(lines))
        self.assertEqual(result.status, 0, result.err)
        for i, what in enumerate(plants):
            with self.subTest(what):
                self.assertEqual(self.text("%d.rc" % i), "0\n", self.text("%d.err" % i))
                self.assertTrue(self.text("%d.out" % i).endswith("Done!\n"))


class GuardHolds(LockCase):
    def test_a_run_by_hand_meanwhile_is_refused_and_the_guards_own_run_is_not(self):
        # The guard's tool: first a run and a preview by hand (the lock's
        # descriptor is open in them, but not handed on), then the real run.
        tool = os.path.join(self.sb.root, "tool")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\n"
                    "env -u KT_DAHUA_SET_LOCK_FD %s >$ROOT/hand.out 2>$ROOT/hand.err\n"
                    "echo $? >$ROOT/hand.rc\n"
                    "env -u KT_DAHUA_SET_LOCK_FD %s --json --tool $KT_BINARY >$ROOT/preview.out 2>&1; echo $? >$ROOT/preview.rc\n"
                    "exec %s\n" % (shlex.quote(BINARY), shlex.quote(PREVIEW),
                                   shlex.quote(BINARY)))
        os.chmod(tool, 0o755)
        result = self.script("export ROOT KT_BINARY\nguard run --id t --tool %s" % shlex.quote(tool))
        report = json.loads(result.out)
        self.assertEqual(report["lock"], "taken", result.out)
        self.assertEqual(report["tool"]["status"], 0, report)
        self.assertEqual(self.text("hand.rc"), "101\n")
        self.assertEqual(self.text("hand.out"), BANNER)
        self.assertEqual(self.text("hand.err"),
                         "another run is in progress: " + HELD + "; start again once it has"
                         " ended\n")
        self.assertEqual(self.text("preview.rc"), "2\n")
        self.assertEqual(json.loads(self.text("preview.out")),
                         {"error": "another run is in progress: " + HELD})


@unittest.skipUnless(INTERRUPT_SHIM, "KT_INTERRUPT_SHIM names the preloaded shim")
class RunByHandHolds(LockCase):
    def test_the_guard_waits_then_says_busy_and_writes_nothing(self):
        other = dict(self.settings, kta_uid="someone-else")
        stdin = os.path.join(self.sb.root, "settings.json")
        with open(stdin, "w") as f:
            json.dump(other, f)
        result = self.script("""
mark=$ROOT/held
kt LD_PRELOAD="$KT_SHIM" KT_HOLD_AT=renameat:1 KT_HOLD_MARK=$mark %s >$ROOT/first.out 2>$ROOT/first.err &
first=$!
i=0
while [ ! -e $mark ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
guard run --id t --lock-timeout 1 >$ROOT/run.json; echo $? >$ROOT/run.rc
guard look --settings-from-stdin --lock-timeout 1 <%s >$ROOT/look.json; echo $? >$ROOT/look.rc
guard status >$ROOT/status.json; echo $? >$ROOT/status.rc
PATH=$BIN:/usr/bin:/bin $PREVIEW --tool $KT_BINARY >$ROOT/preview.out 2>$ROOT/preview.err; echo $? >$ROOT/preview.rc
cp /etc/kt-dahua-set/kta_config.json $ROOT/settings.during
rm -f $mark
wait $first
echo $? >$ROOT/first.rc
""" % (asan(), shlex.quote(stdin)))
        self.assertEqual(result.status, 0, result.err)
        busy = ("this host is busy: " + HELD + ", and it was not let go within 1 s")
        for command in ("run", "look"):
            with self.subTest(command):
                report = json.loads(self.text(command + ".json"))
                self.assertEqual(self.text(command + ".rc"), "1\n")
                self.assertEqual((report["lock"], report["error"]), ("busy", busy))
                self.assertNotIn("settings", report)
        self.assertEqual(json.loads(self.text("settings.during")), self.settings)
        status = json.loads(self.text("status.json"))
        self.assertEqual((self.text("status.rc"), status["lock"]), ("0\n", "held"))
        self.assertEqual(self.text("preview.rc"), "2\n")
        self.assertEqual(self.text("preview.err"), "failed: another run is in progress: %s\n"
                         % HELD)
        self.assertEqual(self.text("first.rc"), "0\n", self.text("first.err"))
        self.assertFalse(os.path.exists(os.path.join(self.sb.root, "state", "sets", "before")))


class LookWrites(LockCase):
    def test_only_settings_a_run_would_read_are_written_and_no_password_is_shown(self):
        cases = {
            "not JSON": "kta_uid=someone-else\n",
            "a password as a number": json.dumps(dict(self.settings, kta_pwd=73310842)),
            "too large": " " * (1 << 20) + "{}",
        }
        lines = []
        for i, text in enumerate(cases.values()):
            path = os.path.join(self.sb.root, "%d.in" % i)
            with open(path, "w") as f:
                f.write(text)
            lines.append("guard look --settings-from-stdin --preview <%s >$ROOT/%d.json"
                         " 2>$ROOT/%d.err; echo $? >$ROOT/%d.rc" % (path, i, i, i))
        result = self.script("\n".join(lines))
        self.assertEqual(result.status, 0, result.err)
        for i, what in enumerate(cases):
            with self.subTest(what):
                out = self.text("%d.json" % i) + self.text("%d.err" % i)
                self.assertNotIn("73310842", out)
                self.assertNotIn("Cloud-Secret-1", out)
                if what == "too large":
                    self.assertEqual(self.text("%d.rc" % i), "2\n")
                    self.assertEqual(self.text("%d.err" % i),
                                     "kt-dahua-set-guard: the settings on standard input: is"
                                     " larger than 1 MiB, which no settings file is (the tool"
                                     " refuses to read one)\n")
                    continue
                report = json.loads(self.text("%d.json" % i))
                self.assertEqual(report["settings"]["written"], False, report)
                self.assertIn("they are not a settings document", report["settings"]["withheld"])
                self.assertEqual(report["preview"]["status"], 101)
        with open(self.sb.etc_path("kt-dahua-set/kta_config.json")) as f:
            self.assertEqual(json.load(f), self.settings)

    def test_settings_open_to_others_fail_the_preview_as_the_run_and_look_mends_them(self):
        path = self.sb.etc_path("kt-dahua-set/kta_config.json")
        os.chmod(path, 0o644)
        stdin = os.path.join(self.sb.root, "settings.json")
        with open(path) as f, open(stdin, "w") as g:
            g.write(f.read())
        result = self.script("""
PATH=$BIN:/usr/bin:/bin $PREVIEW --tool $KT_BINARY >$ROOT/before.out 2>$ROOT/before.err
echo $? >$ROOT/before.rc
guard look --settings-from-stdin <%s >$ROOT/look.json; echo $? >$ROOT/look.rc
PATH=$BIN:/usr/bin:/bin $PREVIEW --tool $KT_BINARY >$ROOT/after.out 2>$ROOT/after.err
echo $? >$ROOT/after.rc
""" % shlex.quote(stdin))
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.text("before.rc"), "2\n")
        self.assertEqual(self.text("before.err"),
                         "failed: refusing kta_config.json: others have access to"
                         " /etc/kt-dahua-set/kta_config.json (mode 0644), and it holds passwords;"
                         " run chmod 600 /etc/kt-dahua-set/kta_config.json and start again\n")
        look = json.loads(self.text("look.json"))
        self.assertEqual(look["settings"]["access"], "not root's alone", look)
        self.assertTrue(look["settings"]["written"], look)
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
        self.assertEqual(self.text("after.rc"), "1\n", self.text("after.err"))
        self.assertTrue(self.text("after.out").startswith(VIRTUAL_HEADING[:-1]))


if __name__ == "__main__":
    unittest.main()
