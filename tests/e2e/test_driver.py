"""The run from start to end, through the real binary in the sandbox: the
settings file, exit statuses, standard streams and the restart command."""

import os
import unittest

from kttest import facts, sudo
from kttest.fixtures import settings_for
from kttest.launch import StationProcess
from kttest.sandbox import Sandbox

BANNER = facts.BANNER.encode()
EMPTY_LISTS = facts.lists("", "").encode()


class SettingsFile(unittest.TestCase):
    def run_with(self, prepare):
        with Sandbox() as sb:
            sb.fake_sudo()
            prepare(sb)
            result = sb.run()
            self.assertEqual(result.sudo_calls, [])
            return result

    def test_missing_file_or_folder_is_a_fatal_stop_before_anything_else(self):
        def no_file(sb):
            sb.mkdir_etc("kt-dahua-set")
            sb.hide_etc("kt-dahua-set/kta_config.json")

        def no_folder(sb):
            sb.hide_etc("kt-dahua-set")

        for prepare in (no_file, no_folder):
            result = self.run_with(prepare)
            self.assertEqual(result.status, 101)
            self.assertEqual(result.stdout, BANNER)
            self.assertEqual(
                result.err,
                "file kta_config.json not found: No such file or directory (os error 2, ENOENT)\n")

    def test_invalid_settings_are_a_parse_failure(self):
        # The reader's faults are its unit tests' to pin; this is the wiring.
        result = self.run_with(lambda sb: sb.put_settings(
            '{"kta_uid": "u", "kta_pwd": "p", "ip_intercom": "i"}\n'))
        self.assertEqual(result.status, 101)
        self.assertEqual(result.stdout, BANNER)
        self.assertEqual(result.err, "failed to parse kta_config.json: missing field"
                         " `password_intercom` at line 1 column 52\n")


class Run(unittest.TestCase):
    """Runs against a door station that holds no contacts."""

    def setUp(self):
        self.station = StationProcess({"records": []})
        self.sb = Sandbox()
        self.sb.put_settings(settings_for(self.station.address))

    def tearDown(self):
        self.sb.close()
        self.station.stop()

    def test_arguments_change_nothing(self):
        self.sb.fake_sudo()
        plain = self.sb.run()
        with_args = self.sb.run(["--help", "-v", "extra"])
        self.assertEqual(plain.status, 0, plain.err)
        self.assertEqual(with_args.status, 0, with_args.err)
        strip = lambda out: b"\n".join(l for l in out.split(b"\n") if b"nonce=" not in l)
        self.assertEqual(strip(plain.stdout), strip(with_args.stdout))
        self.assertTrue(plain.stdout.endswith(
            EMPTY_LISTS + b"fake sudo: restarting asterisk\nDone!\n"), plain.out)
        self.assertEqual(plain.sudo_calls, ["systemctl restart asterisk"])

    def test_a_failing_restart_command_still_ends_in_done(self):
        self.sb.fake_sudo(status=5, message="Failed to restart asterisk.service: Unit not found.")
        result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        self.assertTrue(result.stdout.endswith(
            EMPTY_LISTS + b"Failed to restart asterisk.service: Unit not found.\nDone!\n"))
        self.assertEqual(result.stderr, b"")

    def test_without_sudo_the_files_are_installed_but_the_run_fails(self):
        result = self.sb.run()  # PATH holds no sudo
        self.assertEqual(result.status, 1)
        self.assertTrue(result.stdout.endswith(EMPTY_LISTS), result.out)
        self.assertEqual(
            result.err,
            "error: cannot start sudo systemctl restart asterisk:"
            " No such file or directory (os error 2, ENOENT)\n")
        self.assertEqual(sorted(os.listdir(self.sb.etc_path("asterisk"))),
                         sorted(facts.ASTERISK_FILES))

    def test_the_restart_command_gets_sigpipe_back_and_our_streams(self):
        sudo.install(self.sb.bin, "grep -q '^SigIgn:.*' /proc/self/status && "
                     "awk '/^SigIgn/ {print \"ignored \" $2}' /proc/self/status\n"
                     "echo \"to stderr\" >&2\n")
        os.symlink("/usr/bin/awk", os.path.join(self.sb.bin, "awk"))
        os.symlink("/usr/bin/grep", os.path.join(self.sb.bin, "grep"))
        result = self.sb.run()
        self.assertEqual(result.status, 0, result.err)
        ignored = [l for l in result.out.splitlines() if l.startswith("ignored ")]
        self.assertEqual(len(ignored), 1, result.out)
        sigpipe_bit = 1 << (13 - 1)
        self.assertEqual(int(ignored[0].split()[1], 16) & sigpipe_bit, 0)
        self.assertEqual(result.err, "to stderr\n")

    def test_a_closed_or_broken_standard_output_is_a_fatal_stop(self):
        self.sb.fake_sudo()
        cases = {
            "closed": "printing to standard output failed: Bad file descriptor (os error 9, EBADF)\n",
            "broken": "printing to standard output failed: Broken pipe (os error 32, EPIPE)\n",
        }
        for mode, message in cases.items():
            result = self.sb.run(stdout=mode)
            self.assertEqual(result.status, 101, mode)  # not killed by SIGPIPE
            self.assertEqual(result.err, message)
            self.assertEqual(result.sudo_calls, [])
            self.assertFalse(os.path.exists(self.sb.etc_path("asterisk/pjsip.conf")))


if __name__ == "__main__":
    unittest.main()
