"""What another account can make root do through the real binary. On Debian
/etc/asterisk belongs to the account Asterisk runs as, whose daemon faces
the network; here that account is `nobody`. Whatever it plants, the run must
write nowhere outside the folder and show no secret; interruptions, mounted
files, odd settings values and odd door stations must not leave a broken
PBX or a run reported as done."""

import json
import os
import pwd
import re
import shlex
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

from kttest import scratch
from kttest.build import SANITIZED
from kttest.expected import crlf, expected, expected_wizard
from kttest.facts import ASTERISK_FILES, BANNER
from kttest.fixtures import record, settings_for
from kttest.launch import STATION_HOST, StationProcess
from kttest.sandbox import Sandbox

FILES = sorted(ASTERISK_FILES)
OLD = {name: b"previous " + name.encode() + b"\r\n" for name in FILES}
NOBODY = pwd.getpwnam("nobody")
INTERRUPT_SHIM = os.environ.get("KT_INTERRUPT_SHIM", "")
COUNT_STOP = "failed to get the number of contact records: "


def asan():
    """What a preloaded shim needs under AddressSanitizer, as a variable."""
    if not SANITIZED:
        return ""
    return "ASAN_OPTIONS=%s" % shlex.quote(
        os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")


def acl_of(path):
    return subprocess.run(["getfacl", "--omit-header", "--absolute-names", path],
                          capture_output=True, text=True, check=True).stdout


class TrustCase(unittest.TestCase):
    """A PBX host whose /etc/asterisk belongs to nobody, with Debian's modes,
    a door station with two apartments and settings that hold secrets."""

    def setUp(self):
        self.station = StationProcess({"records": [record("12"), record("7#99")]})
        self.addCleanup(self.station.stop)
        self.fresh()

    def fresh(self):
        """A new host beside the same door station."""
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        self.sb.fake_sudo()
        self.sb.put_settings(settings_for(self.station.address, kta_pwd="Cloud-Secret-1"))
        for name, content in OLD.items():
            self.sb.put_etc("asterisk/" + name, content)
        # What the account may not touch, and its own folder beside ours.
        self.sb.put_etc("kt-victim/shadow", "root:$6$hash:19000::::::\n", mode=0o640)
        self.sb.mkdir_etc("kt-nobody")
        self.own_by_nobody("kt-nobody", 0o755)
        self.sb.put_etc("kt-nobody/own.conf", "nobody's own\n", mode=0o644)
        self.own_by_nobody("kt-nobody/own.conf")

    def own_by_nobody(self, relpath, mode=None):
        path = self.sb.etc_path(relpath)
        os.lchown(path, NOBODY.pw_uid, NOBODY.pw_gid)
        if mode is not None:
            os.chmod(path, mode)

    def plant_link(self, name, target, owner=NOBODY.pw_uid):
        path = self.sb.etc_path("asterisk/" + name)
        os.remove(path)
        os.symlink(target, path)
        os.lchown(path, owner, owner)

    def outside(self):
        """Everything of /etc the run may not change: all but the Asterisk folder."""
        return {k: v for k, v in scratch.snapshot(self.sb.upper).items()
                if k != "asterisk" and not k.startswith("asterisk/")}

    def assert_refused(self, result, message):
        """A returned failure before any file was written."""
        self.assertEqual(result.status, 1, result.err)
        self.assertEqual(result.err, "error: " + message + "\n")
        self.assertNotIn("Cloud-Secret-1", result.out + result.err)
        self.assertNotIn("Done!", result.out)
        self.assertEqual(result.sudo_calls, [])
        self.assertEqual(os.listdir(self.sb.cwd), [])

    def assert_old_files(self, names=FILES):
        for name in names:
            self.assertEqual(self.sb.read_etc("asterisk/" + name), OLD[name], name)

    def assert_no_temporary_files(self):
        left = [n for n in os.listdir(self.sb.etc_path("asterisk")) if n.startswith(".")]
        self.assertEqual(left, [])

    def new_files(self):
        return {
            "pjsip_wizard.conf": expected_wizard(STATION_HOST, [12], [7], kta_pwd="Cloud-Secret-1"),
            "pjsip.conf": crlf(expected("pjsip.conf", PJSIP_AUTH_PASSWORD="morel_vick")),
            "extensions.conf": crlf(expected("extensions.conf")),
        }


class PlantedNames(TrustCase):
    def test_no_link_is_followed_in_a_folder_another_account_owns(self):
        # Whoever owns the folder can swap or move any link in it between two
        # calls of root's: root's own links there vouch for nothing.
        self.sb.put_etc("kt-kept/pjsip.conf", "kept base\n", mode=0o640)
        cases = [
            ("pjsip.conf", "/etc/kt-victim/shadow", NOBODY.pw_uid),
            ("pjsip_wizard.conf", "/etc/kt-dahua-set/kta_config.json", NOBODY.pw_uid),
            ("pjsip.conf", "/etc/kt-kept/pjsip.conf", 0),
            ("extensions.conf", "/etc/kt-nobody/own.conf", 0),
            ("pjsip.conf", "kept/pjsip.conf", 0),
            ("pjsip.conf", "../kt-nobody/new\n[evil].conf", 0),
        ]
        for name, target, owner in cases:
            with self.subTest(name=name, target=target, owner=owner):
                self.fresh()
                self.sb.put_etc("kt-kept/pjsip.conf", "kept base\n", mode=0o640)
                self.plant_link(name, target, owner)
                before = self.outside()
                result = self.sb.run()
                shown = target.replace("\n", "\\x0A")
                self.assert_refused(
                    result, "cannot install /etc/asterisk/%s: it is a symbolic link (to %s), and"
                    " /etc/asterisk belongs to nobody: that account can move the link at any time,"
                    " so it is not followed; replace the link by the file itself" % (name, shown))
                self.assertEqual(self.outside(), before)
                self.assertEqual(os.readlink(self.sb.etc_path("asterisk/" + name)), target)
                self.assert_old_files([n for n in FILES if n != name])
                self.assert_no_temporary_files()

    def test_other_plants_are_refused_or_replaced_without_touching_what_they_point_at(self):
        victim = self.sb.etc_path("kt-nobody/own.conf")
        cases = [
            ("a hard link to the account's own file",
             lambda path: os.link(victim, path), "it has other hard links"),
            ("a FIFO", lambda path: os.mkfifo(path, 0o640),
             "it is not a regular file but a FIFO"),
            ("a directory", lambda path: os.mkdir(path), "it is not a regular file but a directory"),
        ]
        for what, plant, cause in cases:
            with self.subTest(what):
                self.fresh()
                path = self.sb.etc_path("asterisk/pjsip.conf")
                os.remove(path)
                plant(path)
                before = self.outside()
                result = self.sb.run(timeout=60)
                self.assert_refused(result, "cannot install /etc/asterisk/pjsip.conf: " + cause)
                self.assertEqual(self.outside(), before)
                self.assert_old_files(["pjsip_wizard.conf", "extensions.conf"])


class RootsOwnFolder(TrustCase):
    """An /etc/asterisk that root alone can change, as an admin may keep it:
    there the admin's own links are followed, along folders of root's."""

    def setUp(self):
        super().setUp()
        os.chown(self.sb.etc_path("asterisk"), 0, 0)
        self.sb.put_etc("kt-kept/pjsip.conf", "old base\n", mode=0o640)
        os.chown(self.sb.etc_path("kt-kept/pjsip.conf"), 0, NOBODY.pw_gid)

    def test_the_admins_own_link_into_a_folder_of_roots_is_followed(self):
        self.plant_link("pjsip.conf", "/etc/kt-kept/pjsip.conf", owner=0)
        result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.out.endswith("Done!\n"))
        self.assertEqual(os.readlink(self.sb.etc_path("asterisk/pjsip.conf")),
                         "/etc/kt-kept/pjsip.conf")
        self.assertEqual(self.sb.read_etc("kt-kept/pjsip.conf"), self.new_files()["pjsip.conf"])
        st = os.stat(self.sb.etc_path("kt-kept/pjsip.conf"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (0, NOBODY.pw_gid, 0o640))
        self.assertEqual(sorted(os.listdir(self.sb.etc_path("kt-kept"))), ["pjsip.conf"])

    def test_a_link_whose_way_another_account_can_change_is_refused(self):
        # The account's folder inside /etc/asterisk: as it stands, and once the
        # account has made it a link to a folder of root's.
        self.sb.mkdir_etc("asterisk/kept")
        self.own_by_nobody("asterisk/kept", 0o755)
        self.sb.put_etc("asterisk/kept/pjsip.conf", "nobody's\n", mode=0o640)
        for text in ("kept/pjsip.conf", "/etc/asterisk/kept/pjsip.conf"):
            with self.subTest(text=text, kept="the account's folder"):
                self.plant_link("pjsip.conf", text, owner=0)
                result = self.sb.run()
                self.assert_refused(
                    result, "cannot install /etc/asterisk/pjsip.conf: it is a symbolic link to %s,"
                    " and /etc/asterisk/kept on the way is not owned by root, so the link is not"
                    " followed" % text)
        os.rename(self.sb.etc_path("asterisk/kept"), self.sb.etc_path("asterisk/kept.old"))
        os.symlink("/etc/kt-kept", self.sb.etc_path("asterisk/kept"))
        os.lchown(self.sb.etc_path("asterisk/kept"), NOBODY.pw_uid, NOBODY.pw_gid)
        before = self.outside()
        for text in ("kept/pjsip.conf", "/etc/asterisk/kept/pjsip.conf"):
            with self.subTest(text=text, kept="a link to a folder of root's"):
                self.plant_link("pjsip.conf", text, owner=0)
                result = self.sb.run()
                self.assert_refused(
                    result, "cannot install /etc/asterisk/pjsip.conf: it is a symbolic link to %s,"
                    " and kept on the way is a symbolic link, so the link is not followed" % text)
                self.assertEqual(self.outside(), before)


class Races(TrustCase):
    """The account swaps names while root works: held between any two of the
    tool's calls on the folder's names, then the swap, and an attacker who
    swaps all along. Nothing outside /etc/asterisk may change."""

    SWAP = ("import ctypes, sys, time\n"
            "libc = ctypes.CDLL(None)\n"
            "a, b, seconds = sys.argv[1].encode(), sys.argv[2].encode(), float(sys.argv[3])\n"
            "end = time.monotonic() + seconds\n"
            "while True:\n"
            "    libc.renameat2(-100, a, -100, b, 2)  # RENAME_EXCHANGE\n"
            "    if time.monotonic() >= end:\n"
            "        break\n")

    def scenario(self, kind):
        """The folder as the account lays it out; gives the two names it swaps."""
        self.sb.put_etc("kt-kept/pjsip.conf", "kept base\n", mode=0o640)
        os.symlink("/etc/kt-victim/shadow", self.sb.etc_path("asterisk/evil"))
        os.lchown(self.sb.etc_path("asterisk/evil"), NOBODY.pw_uid, NOBODY.pw_gid)
        if kind in ("root's link for the account's", "root's link onto another name"):
            self.plant_link("pjsip.conf", "/etc/kt-kept/pjsip.conf", owner=0)
        if kind == "root's link onto another name":
            return "/etc/asterisk/pjsip.conf", "/etc/asterisk/extensions.conf"
        return "/etc/asterisk/pjsip.conf", "/etc/asterisk/evil"

    KINDS = ["root's link for the account's", "the file for the account's link",
             "root's link onto another name"]

    def swap_command(self, a, b, seconds):
        return "as_nobody %s -c %s %s %s %s" % (
            shlex.quote(sys.executable), shlex.quote(self.SWAP), a, b, seconds)

    def assert_steered_nowhere(self, status, out, err, before):
        self.assertIn(status, (0, 1), err)
        self.assertNotIn(b"Cloud-Secret-1", out + err)
        self.assertEqual(self.outside(), before)
        self.assertEqual(self.sb.read_etc("kt-victim/shadow"), b"root:$6$hash:19000::::::\n")
        self.assertEqual(self.sb.read_etc("kt-kept/pjsip.conf"), b"kept base\n")
        self.assert_no_temporary_files()

    @unittest.skipUnless(INTERRUPT_SHIM, "KT_INTERRUPT_SHIM names the preloaded shim")
    def test_a_swap_between_any_two_calls_steers_no_write(self):
        for kind in self.KINDS:
            for n in range(1, 41):
                with self.subTest(kind=kind, call=n):
                    self.fresh()
                    a, b = self.scenario(kind)
                    before = self.outside()
                    result = self.sb.shell("""
mark=$ROOT/held
kt LD_PRELOAD="$KT_SHIM" KT_HOLD_AT=name:%d KT_HOLD_MARK=$mark %s >$ROOT/out 2>$ROOT/err &
tool=$!
i=0
while [ ! -e $mark ] && kill -0 $tool 2>/dev/null && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
if [ -e $mark ]; then cat $mark; %s; rm -f $mark; fi
wait $tool
echo " $?"
""" % (n, asan(), self.swap_command(a, b, 0)))
                    held, _, status = result.out.rpartition(" ")
                    with open(os.path.join(self.sb.root, "out"), "rb") as f:
                        out = f.read()
                    with open(os.path.join(self.sb.root, "err"), "rb") as f:
                        err = f.read()
                    self.assert_steered_nowhere(int(status), out, err, before)
                if not held:
                    break  # the run made fewer calls than that
            self.assertLess(n, 40)

    @unittest.skipUnless(INTERRUPT_SHIM, "KT_INTERRUPT_SHIM names the preloaded shim")
    def test_a_temporary_file_swapped_for_a_link_ends_the_run_as_a_failure(self):
        self.fresh()
        before = self.outside()
        # Held before pjsip.conf's rename: its temporary file is whole by then.
        result = self.sb.shell("""
mark=$ROOT/held
kt LD_PRELOAD="$KT_SHIM" KT_HOLD_AT=renameat:2 KT_HOLD_MARK=$mark %s >$ROOT/out 2>$ROOT/err &
tool=$!
i=0
while [ ! -e $mark ] && kill -0 $tool 2>/dev/null && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
as_nobody /bin/sh -c 'for f in /etc/asterisk/.pjsip.conf.*; do rm "$f" && ln -s /etc/kt-victim/shadow "$f"; done'
rm -f $mark
wait $tool
echo " $?"
""" % asan())
        status = int(result.out.rpartition(" ")[2])
        with open(os.path.join(self.sb.root, "out"), "rb") as f:
            out = f.read()
        with open(os.path.join(self.sb.root, "err"), "rb") as f:
            err = f.read()
        self.assertEqual(status, 1, err)
        self.assertIn(b"error: cannot install /etc/asterisk/pjsip.conf: another account put"
                      b" something else in its place while it was written", err)
        self.assertNotIn(b"Done!", out)
        self.assertEqual(self.sb.sudo_calls(), [])
        self.assertEqual(self.outside(), before)
        self.assertEqual(self.sb.read_etc("kt-victim/shadow"), b"root:$6$hash:19000::::::\n")

    def test_an_account_swapping_names_all_along_steers_no_write(self):
        for kind in self.KINDS:
            with self.subTest(kind=kind):
                self.fresh()
                a, b = self.scenario(kind)
                before = self.outside()
                result = self.sb.shell("""
%s &
attacker=$!
n=0
while kill -0 $attacker 2>/dev/null && [ $n -lt 30 ]; do
  n=$((n+1))
  kt >$ROOT/out.$n 2>$ROOT/err.$n
  echo $? >$ROOT/rc.$n
done
wait $attacker
echo $n
""" % self.swap_command(a, b, 3), timeout=120)
                runs = int(result.out.split()[-1])
                self.assertGreater(runs, 0, result.err)
                for n in range(1, runs + 1):
                    with open(os.path.join(self.sb.root, "rc.%d" % n)) as f:
                        status = int(f.read())
                    with open(os.path.join(self.sb.root, "out.%d" % n), "rb") as f:
                        out = f.read()
                    with open(os.path.join(self.sb.root, "err.%d" % n), "rb") as f:
                        err = f.read()
                    self.assert_steered_nowhere(status, out, err, before)


class Permissions(TrustCase):
    def test_a_file_for_passwords_that_others_can_read_ends_the_run_untouched(self):
        for name, mode in (("pjsip.conf", 0o644), ("pjsip_wizard.conf", 0o666),
                           ("pjsip_wizard.conf", 0o4755)):
            with self.subTest(name=name, mode=oct(mode)):
                self.fresh()
                path = self.sb.etc_path("asterisk/" + name)
                os.chmod(path, mode)
                result = self.sb.run()
                self.assert_refused(
                    result, "cannot install /etc/asterisk/%s: others have access to it (mode %04o),"
                    " and it is to hold passwords; run chmod o-rwx /etc/asterisk/%s and start"
                    " again" % (name, mode, name))
                self.assert_old_files()
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)

    def test_modes_owners_acls_and_labels_are_carried_to_the_new_files(self):
        base = self.sb.etc_path("asterisk/pjsip.conf")
        subprocess.run(["setfacl", "-m", "u:daemon:r", base], check=True)
        os.setxattr(base, "security.kt_label", b"asterisk_conf_t")
        acl = acl_of(base)
        dialplan = self.sb.etc_path("asterisk/extensions.conf")
        os.chmod(dialplan, 0o2644)  # no secret inside: others may read it
        result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        for name, content in self.new_files().items():
            self.assertEqual(self.sb.read_etc("asterisk/" + name), content, name)
            self.assertEqual(os.stat(self.sb.etc_path("asterisk/" + name)).st_uid, NOBODY.pw_uid)
        self.assertEqual(acl_of(base), acl)
        self.assertIn("user:daemon:r--", acl)
        self.assertEqual(os.getxattr(base, "security.kt_label"), b"asterisk_conf_t")
        self.assertEqual(stat.S_IMODE(os.stat(dialplan).st_mode), 0o644)
        self.assert_no_temporary_files()


class ExactAccess(TrustCase):
    def test_a_replaced_file_keeps_exactly_the_access_it_had(self):
        # Every file made in the folder would be nobody's to read and write.
        subprocess.run(["setfacl", "-d", "-m", "u:nobody:rw", self.sb.etc_path("asterisk")],
                       check=True)
        base = self.sb.etc_path("asterisk/pjsip.conf")
        os.chown(base, 0, 0)
        os.chmod(base, 0o640)
        os.remove(self.sb.etc_path("asterisk/extensions.conf"))
        result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual(self.sb.read_etc("asterisk/pjsip.conf"), self.new_files()["pjsip.conf"])
        self.assertEqual(acl_of(base), "user::rw-\ngroup::r--\nother::---\n\n")
        st = os.stat(base)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o640))
        # A file that was not there gets what the folder gives new files.
        self.assertIn("user:nobody:rw-", acl_of(self.sb.etc_path("asterisk/extensions.conf")))


class Interruptions(TrustCase):
    """The tool held at each step of installing its files while a signal comes."""

    def run_held(self, at, sig):
        mark = os.path.join(self.sb.root, "held")

        def interrupt(pid):
            for _ in range(1000):
                if os.path.exists(mark):
                    os.kill(pid, sig)
                    time.sleep(0.05)
                    os.remove(mark)
                    return
                time.sleep(0.01)

        env = {"LD_PRELOAD": INTERRUPT_SHIM, "KT_HOLD_AT": at, "KT_HOLD_MARK": mark}
        if SANITIZED:
            env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        return self.sb.run(env=env, during=interrupt)

    @unittest.skipUnless(INTERRUPT_SHIM, "KT_INTERRUPT_SHIM names the preloaded shim")
    def test_a_signal_during_the_install_takes_effect_once_it_is_whole(self):
        # The first rename installs the wizard file; then the local copy goes;
        # then the other two renames.
        steps = ["renameat:1", "unlink:1", "renameat:2", "renameat:3"]
        for at in steps:
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                with self.subTest(at=at, signal=sig.name):
                    self.fresh()
                    result = self.run_held(at, sig)
                    self.assertEqual(result.status, -sig, result.err)
                    for name, content in self.new_files().items():
                        self.assertEqual(self.sb.read_etc("asterisk/" + name), content, name)
                    self.assert_no_temporary_files()
                    self.assertEqual(os.listdir(self.sb.cwd), [])
                    self.assertEqual(result.sudo_calls, [])
                    self.assertNotIn("Done!", result.out)


class MountedFiles(TrustCase):
    def test_a_file_bound_over_its_name_is_written_in_place(self):
        source = os.path.join(self.sb.root, "bound-pjsip.conf")
        with open(source, "wb") as f:
            f.write(b"old base\r\n")
        os.chmod(source, 0o640)
        result = self.sb.run(binds=[(source, "/etc/asterisk/pjsip.conf", False)])
        self.assertEqual(result.status, 0, result.err)
        with open(source, "rb") as f:
            self.assertEqual(f.read(), self.new_files()["pjsip.conf"])
        self.assertEqual(self.sb.read_etc("asterisk/pjsip_wizard.conf"),
                         self.new_files()["pjsip_wizard.conf"])
        self.assert_no_temporary_files()

    def test_a_read_only_one_stops_the_run_at_its_own_step(self):
        source = os.path.join(self.sb.root, "bound-extensions.conf")
        with open(source, "wb") as f:
            f.write(OLD["extensions.conf"])
        result = self.sb.run(binds=[(source, "/etc/asterisk/extensions.conf", True)])
        self.assertEqual(result.status, 1)
        self.assertEqual(result.err, "error: cannot install /etc/asterisk/extensions.conf:"
                         " Read-only file system (os error 30, EROFS)\n")
        self.assertEqual(result.sudo_calls, [])
        for name in ("pjsip_wizard.conf", "pjsip.conf"):
            self.assertEqual(self.sb.read_etc("asterisk/" + name), self.new_files()[name])
        with open(source, "rb") as f:
            self.assertEqual(f.read(), OLD["extensions.conf"])
        self.assert_no_temporary_files()
        self.assertEqual(os.listdir(self.sb.cwd), [])


class FullDisk(TrustCase):
    def test_a_bound_file_on_a_full_file_system_is_left_as_it_was(self):
        # A wizard file of over 8 KiB on a file system of 8 KiB: the old one
        # and a filler take it all.
        rooms = [str(100 + n) for n in range(60)]
        with StationProcess({"records": [record(n) for n in rooms]}) as station:
            self.sb.put_settings(settings_for(station.address, kta_pwd="Cloud-Secret-1"))
            old = b"; the wizard file as it was\n" * 110
            with open(os.path.join(self.sb.root, "old-wizard"), "wb") as f:
                f.write(old)
            result = self.sb.shell("""
small=$ROOT/small
mkdir $small
mount -t tmpfs -o size=8k,mode=0755 tmpfs $small || exit 201
cp $ROOT/old-wizard $small/pjsip_wizard.conf
chown nobody:nogroup $small/pjsip_wizard.conf
chmod 0640 $small/pjsip_wizard.conf
head -c 4096 /dev/zero >$small/filler
mount --bind $small/pjsip_wizard.conf /etc/asterisk/pjsip_wizard.conf || exit 202
kt >$ROOT/out 2>$ROOT/err
echo $?
cp $small/pjsip_wizard.conf $ROOT/after
""")
        self.assertEqual(result.out, "1\n", result.err)
        with open(os.path.join(self.sb.root, "err"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "error: cannot install /etc/asterisk/pjsip_wizard.conf: No"
                             " space left on device (os error 28, ENOSPC)\n")
        with open(os.path.join(self.sb.root, "after"), "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(self.sb.sudo_calls(), [])
        self.assert_old_files(["pjsip.conf", "extensions.conf"])


class OneRunAtATime(TrustCase):
    @unittest.skipUnless(INTERRUPT_SHIM, "KT_INTERRUPT_SHIM names the preloaded shim")
    def test_a_second_run_meanwhile_stops_at_once_and_touches_nothing(self):
        # The first run is held before it installs anything, its local file
        # written; the second starts from the same working directory.
        result = self.sb.shell("""
mark=$ROOT/held
kt LD_PRELOAD="$KT_SHIM" KT_HOLD_AT=renameat:1 KT_HOLD_MARK=$mark %s >$ROOT/first.out 2>$ROOT/first.err &
first=$!
i=0
while [ ! -e $mark ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done
kt >$ROOT/second.out 2>$ROOT/second.err
echo $? >$ROOT/second.rc
mkdir $ROOT/during
cp -a /etc/asterisk/. $ROOT/during/
ls -A %s >$ROOT/cwd.during
rm -f $mark
wait $first
echo $? >$ROOT/first.rc
""" % (asan(), shlex.quote(self.sb.cwd)))
        def text(name):
            with open(os.path.join(self.sb.root, name), encoding="utf-8") as f:
                return f.read()
        self.assertEqual(text("second.rc"), "101\n", result.err)
        self.assertEqual(text("second.out"), BANNER)
        self.assertEqual(text("second.err"),
                         "another run is in progress: /run/kt-dahua-set/lock is held by"
                         " kt-dahua-set, kt-dahua-set-guard or kt-dahua-set-preview at work on this"
                         " host; start again once it has ended\n")
        for name in FILES:
            with open(os.path.join(self.sb.root, "during", name), "rb") as f:
                self.assertEqual(f.read(), OLD[name], name)
        self.assertEqual(text("cwd.during"), "pjsip_wizard.conf\n")
        self.assertEqual(text("first.rc"), "0\n", text("first.err"))
        self.assertTrue(text("first.out").endswith("Done!\n"))
        for name, content in self.new_files().items():
            self.assertEqual(self.sb.read_etc("asterisk/" + name), content, name)
        self.assertEqual(os.listdir(self.sb.cwd), [])
        self.assertEqual(self.sb.sudo_calls(), ["systemctl restart asterisk"])
        # The door station heard from the first run alone: the count, two records.
        self.assertEqual(len(self.station.requests()), 6)


class SettingsFile(TrustCase):
    def test_settings_that_others_can_access_end_the_run_before_anything_is_sent(self):
        settings = self.sb.etc_path("kt-dahua-set/kta_config.json")
        for mode in (0o644, 0o604, 0o602, 0o601):
            with self.subTest(mode=oct(mode)):
                os.chmod(settings, mode)
                result = self.sb.run()
                self.assertEqual(result.status, 101, result.err)
                self.assertEqual(result.out, BANNER)
                self.assertEqual(
                    result.err, "refusing kta_config.json: others have access to"
                    " /etc/kt-dahua-set/kta_config.json (mode %04o), and it holds passwords; run"
                    " chmod 600 /etc/kt-dahua-set/kta_config.json and start again\n" % mode)
                self.assert_old_files()
        self.assertEqual(self.station.requests(), [])
        os.chmod(settings, 0o640)
        self.assertEqual(self.sb.run().status, 0)


class SettingsAccess(TrustCase):
    """Whoever may read the settings file, change it or put another in its
    place, other than root, ends the run before anything is sent."""

    SETTINGS = "/etc/kt-dahua-set/kta_config.json"
    FOLDER = "/etc/kt-dahua-set"

    def refused(self, cause, fix):
        return "refusing kta_config.json: %s, and it holds passwords; run %s and start again\n" % (
            cause, fix)

    def refused_way(self, fault, fix):
        return ("refusing kta_config.json: %s, so another account could put another file in"
                " place of %s, which holds passwords; run %s and start again\n"
                % (fault, self.SETTINGS, fix))

    def test_a_file_that_another_account_could_read_or_replace_ends_the_run_first(self):
        web = pwd.getpwnam("www-data")
        settings = "kt-dahua-set/kta_config.json"

        def file(uid, gid, mode):
            def make():
                os.chown(self.sb.etc_path(settings), uid, gid)
                os.chmod(self.sb.etc_path(settings), mode)
            return make

        def acl():
            subprocess.run(["setfacl", "-m", "u:www-data:r", self.sb.etc_path(settings)],
                           check=True)

        def folder(owner, mode, file_owner=None):
            def make():
                os.chown(self.sb.etc_path("kt-dahua-set"), owner.pw_uid, owner.pw_gid)
                os.chmod(self.sb.etc_path("kt-dahua-set"), mode)
                if file_owner is not None:
                    # The account's own settings, in place of root's.
                    os.remove(self.sb.etc_path(settings))
                    self.sb.put_settings(settings_for(self.station.address, kta_pwd="Theirs-1"))
                    os.chown(self.sb.etc_path(settings), file_owner.pw_uid, file_owner.pw_gid)
            return make

        rows = [
            ("root:www-data 0640", file(0, web.pw_gid, 0o640),
             self.refused("group www-data may read %s (mode 0640)" % self.SETTINGS,
                          "chmod 600 " + self.SETTINGS)),
            ("root:www-data 0660", file(0, web.pw_gid, 0o660),
             self.refused("group www-data may read and write %s (mode 0660)" % self.SETTINGS,
                          "chmod 600 " + self.SETTINGS)),
            ("www-data 0600", file(web.pw_uid, web.pw_gid, 0o600),
             self.refused("%s belongs to www-data" % self.SETTINGS,
                          "chown root:root " + self.SETTINGS)),
            ("root 0600, setfacl u:www-data:r", acl,
             self.refused("%s has an ACL entry for user www-data" % self.SETTINGS,
                          "setfacl -b " + self.SETTINGS)),
            ("folder 0777 with nobody's own file", folder(pwd.getpwuid(0), 0o777, file_owner=NOBODY),
             self.refused_way("%s is writable by every account (mode 0777, owner root)"
                              % self.FOLDER, "chmod 700 " + self.FOLDER)),
            ("folder 0755 owned by nobody", folder(NOBODY, 0o755),
             self.refused_way("%s belongs to nobody (mode 0755)" % self.FOLDER,
                              "chown root:root %s, then chmod 700 %s," % (self.FOLDER,
                                                                          self.FOLDER))),
        ]
        for what, make, message in rows:
            with self.subTest(what):
                self.fresh()
                make()
                result = self.sb.run()
                self.assertEqual(result.status, 101, result.err)
                self.assertEqual(result.out, BANNER)
                self.assertEqual(result.err, message)
                self.assertNotIn("Cloud-Secret-1", result.err)
                self.assertEqual(result.sudo_calls, [])
                self.assert_old_files()
                self.assertEqual(self.station.requests(), [])

        # What the rule lets through: root's file, in root's folder.
        for what, folder_mode, file_mode in (("root 0600 in a folder of 0700", 0o700, 0o600),
                                             ("root:root 0640 in a folder of 0755", 0o755, 0o640)):
            with self.subTest(what):
                self.fresh()
                os.chmod(self.sb.etc_path("kt-dahua-set"), folder_mode)
                os.chmod(self.sb.etc_path(settings), file_mode)
                result = self.sb.run()
                self.assertEqual(result.status, 0, result.err)
                self.assertTrue(result.out.endswith("Done!\n"), result.out)
                for name, content in self.new_files().items():
                    self.assertEqual(self.sb.read_etc("asterisk/" + name), content, name)


class RestartCommand(TrustCase):
    def test_sudo_is_found_only_through_absolute_entries_of_path(self):
        # The run was started in a folder of the account's, which holds a sudo.
        os.chown(self.sb.cwd, NOBODY.pw_uid, NOBODY.pw_gid)
        planted = os.path.join(self.sb.root, "planted")
        for where in ("sudo", "bin/sudo"):
            path = os.path.join(self.sb.cwd, where)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho \"$*\" >> %s\n" % planted)
            os.chmod(path, 0o755)
            os.chown(path, NOBODY.pw_uid, NOBODY.pw_gid)
        result = self.sb.run(env={"PATH": ".::bin:" + self.sb.bin})
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.out.endswith("fake sudo: restarting asterisk\nDone!\n"))
        self.assertEqual(result.sudo_calls, ["systemctl restart asterisk"])
        self.assertFalse(os.path.exists(planted))

        result = self.sb.run(env={"PATH": ".:bin:"})
        self.assertEqual(result.status, 1)
        self.assertEqual(result.err, "error: cannot start sudo systemctl restart asterisk: No such"
                         " file or directory (os error 2, ENOENT)\n")
        self.assertFalse(os.path.exists(planted))
        for name, content in self.new_files().items():
            self.assertEqual(self.sb.read_etc("asterisk/" + name), content, name)


class SettingsValues(TrustCase):
    def test_values_that_would_be_read_differently_downstream_are_refused(self):
        address = self.station.address
        parse = "failed to parse kta_config.json: invalid value: "
        wrong_type = "failed to parse kta_config.json: invalid type: "
        cases = [
            ({"ip_intercom": address + "/cgi-bin/recordFinder.cgi?action=getQuerySize"
              "&name=VideoTalkContact\0"},
             parse + "`ip_intercom` holds a NUL character (\\u0000), which would cut it short"
             " at line 1 column "),
            ({"ip_intercom": address + "\0\n[evil](kv-template)"},
             parse + "`ip_intercom` holds a NUL character (\\u0000), which would cut it short"
             " at line 1 column "),
            ({"kta_pwd": "x\n[evil](kv-template)"},
             parse + "`kta_pwd` holds a line break (CR or LF), which would end its line in the"
             " Asterisk files at line 1 column "),
            # A password written without its quotes: named by its kind, never repeated.
            ({"kta_pwd": 73310842}, wrong_type + "integer, expected a string at line 1 column "),
            ({"kta_pwd": 7331.0842},
             wrong_type + "floating point, expected a string at line 1 column "),
            ({"password_intercom": 4809174},
             wrong_type + "integer, expected a string at line 1 column "),
            ({"kta_pwd": True}, wrong_type + "boolean, expected a string at line 1 column "),
            ({"ip_intercom": ""},
             COUNT_STOP + "URL rejected: the door station's address (ip_intercom) is empty\n"),
            ({"ip_intercom": address + " "},
             COUNT_STOP + "URL rejected: the door station's address (ip_intercom) holds white"
             " space or a control character\n"),
        ]
        for values, message in cases:
            with self.subTest(values=values):
                settings = settings_for(address, kta_pwd="Cloud-Secret-1")
                settings.update(values)
                self.sb.put_settings(settings)
                result = self.sb.run()
                self.assertEqual(result.status, 101, result.err)
                self.assertTrue(result.err.startswith(message), result.err)
                self.assertNotIn("Cloud-Secret-1", result.err)
                for value in values.values():
                    if isinstance(value, bool):
                        self.assertNotIn(json.dumps(value), result.err)
                    elif not isinstance(value, str):
                        # Not one run of four of its digits, nor all of them.
                        for run in re.findall(r"\d{4,}", json.dumps(value)):
                            for at in range(len(run) - 3):
                                self.assertNotIn(run[at:at + 4], result.err)
                self.assertEqual(result.out, BANNER)
                self.assert_old_files()
        self.assertEqual(self.station.requests(), [])

    def test_a_semicolon_reaches_asterisk_escaped(self):
        self.sb.put_settings(settings_for(self.station.address, kta_pwd="abc;def",
                                          apartment_password="4;8", pjsip_auth_password=";x"))
        result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        wizard = self.sb.read_etc("asterisk/pjsip_wizard.conf")
        self.assertEqual(wizard, expected_wizard(STATION_HOST, [12], [7], kta_pwd="abc\\;def",
                                                 apartment_password="4\\;8"))
        self.assertEqual(self.sb.read_etc("asterisk/pjsip.conf"),
                         crlf(expected("pjsip.conf", PJSIP_AUTH_PASSWORD="\\;x")))


class DoorStations(TrustCase):
    def test_a_count_beyond_any_building_stops_before_any_record(self):
        with StationProcess({"count": 4294967295, "records": [record("12")]}) as station:
            self.sb.put_settings(settings_for(station.address))
            result = self.sb.run()
            requests = station.requests()
        self.assertEqual(result.status, 101)
        self.assertEqual(result.err, COUNT_STOP + "the door station counts 4294967295 contact"
                         " records, more than the 100000 that any building holds\n")
        self.assertNotIn("dahua_room", result.out)
        self.assertEqual(len(requests), 2)
        self.assert_old_files()

    def test_the_credentials_go_over_a_new_connection_once(self):
        with StationProcess({"records": [record("12")]}, "--fault",
                            "hold-challenge-connection") as station:
            self.sb.put_settings(settings_for(station.address))
            result = self.sb.run(timeout=60)
            requests = station.requests()
        self.assertEqual(result.status, 0, result.err)
        self.assertEqual([r["outcome"] for r in requests], ["challenged", "served"] * 2)
        with StationProcess({"records": [record("12")]}, "--fault",
                            "close-after-challenge") as station:
            self.sb.put_settings(settings_for(station.address))
            result = self.sb.run(timeout=60)
            requests = station.requests()
        self.assertEqual(result.status, 101)
        self.assertEqual(result.err, COUNT_STOP + "Empty reply from server\n")
        self.assertEqual([r["outcome"] for r in requests], ["challenged", "closed"])


class SilentNameServer(TrustCase):
    """Waits out the real 30 seconds."""

    def test_a_name_that_never_resolves_costs_no_more_than_the_time_out(self):
        # A name server that takes every question and answers none; resolv.conf
        # would have the system wait three times 30 seconds for it.
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        server.bind(("127.53.0.1", 53))
        self.addCleanup(server.close)
        questions = []

        def swallow():
            while True:
                try:
                    questions.append(server.recv(512))
                except OSError:
                    return
        threading.Thread(target=swallow, daemon=True).start()
        self.sb.put_etc("resolv.conf", "nameserver 127.53.0.1\noptions timeout:30 attempts:3\n")
        self.sb.put_settings(settings_for("door.example"))
        started = time.monotonic()
        result = self.sb.run(timeout=150)
        elapsed = time.monotonic() - started
        self.assertEqual(result.status, 101)
        self.assertEqual(result.err, COUNT_STOP + "Сервер по адресу http://door.example/cgi-bin/"
                         "recordFinder.cgi?action=getQuerySize&name=VideoTalkContact не отвечает:"
                         " the name door.example was not resolved within 30 seconds\n")
        self.assertGreater(len(questions), 0)
        # The bound is the run's own: the system's resolver would have taken 90 s.
        self.assertLess(elapsed, 60)
        self.assert_old_files()


if __name__ == "__main__":
    unittest.main()
