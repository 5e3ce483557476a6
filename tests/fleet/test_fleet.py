"""The Ansible role rolling kt-dahua-set out to six buildings' PBX hosts,
over real SSH, with real Asterisk, each building's own door station, and
/etc/asterisk owned by the asterisk account as Debian's package leaves it.

One fleet lives through a series of rollouts, each building on the one
before, as an operator's fleet would: a check on fresh hosts; a first
rollout that installs, configures and runs everywhere; a nightly sync in
which nothing changed; a run in which five buildings meet five faults at
once (a cloud that refuses the account, a station that fails a record, a
neighbour's station named by mistake, a planted link with an Asterisk that
will not start, a guard killed half-way); a run stopped by Ctrl-C; a
rollout that says what is wrong; a put-back on demand against an account
swapping names; runs that mend; two playbooks at once and a rollout
stopped by a failed batch, then resumed; a check with diffs on the
deployed fleet; tags; a downgrade and a rebuild under the same version; a
vault value that Jinja would read; a check whose diff is a password; an
rollback to the release before and the upgrade back to this one.
What each rollout left is noted as it ends; the tests judge it.
"""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from kttest import fleet
from kttest.facts import ASTERISK_FILES, PACKAGE_VERSION, REAL_HEADING, VERSION, VIRTUAL_HEADING
from kttest.fixtures import record
from kttest.host import write
from kttest.processes import poll

# The example inventory's cloud account, whose group variables the test uses as they stand.
KTA_UID = "kta-0001"
# Passwords with characters that JSON, YAML, Jinja or a shell would take for
# their own; the cloud's goes into Asterisk's files too, so it stays clear of
# what their parser treats specially (";", a backslash).
KTA_PWD = "cl\"oud'Pass$é{x}"
WRONG_KTA_PWD = "not-the-cloud's-{{ password }}"
APARTMENT_PASSWORD = "flat-Pass.77"
STATION_PASSWORDS = ["ad\"min\\pa;ss {{ x }} ё$1", "{% if %}q'\u2028\\u0041/2",
                     "\U0001f600 tab\there #3", "four'4\"", "pine {5}", "fir%6"]
HEALTH_TIMEOUT = 15
REGISTRATION_TIMEOUT = 30
# A station this slow keeps the tool busy for a few seconds: long enough to
# stop a rollout, or the guard, while it runs.
SLOW = 0.4
VICTIM = "/etc/kt-victim-shadow"  # a root-only file on every PBX host
LOCK_HELD = 60  # seconds pbx-1's guard holds its lock in the eighth rollout
OLDER = "0.0.9"  # a version below every build's
# What this fleet's build is called: a build for its cloud host ("-" is "+" there).
HOST_SUFFIX = "+" + fleet.CLOUD_SIP_HOST.replace("-", "+")
BUILT = PACKAGE_VERSION + HOST_SUFFIX
# A vault value with a template in it, written without !unsafe.
TEMPLATED = fleet.AsTemplate("leak-me{{ zq_undef }}-pw")
NEW_STATION_PASSWORD = "new-door'pw {x}"


def release_before(version):
    """The release before VERSION.N, as the package's changelog numbers them."""
    base, _, number = version.rpartition(".")
    if base != VERSION:
        raise ValueError("%s is not a release after %s" % (version, VERSION))
    return VERSION if number == "1" else "%s.%d" % (VERSION, int(number) - 1)


def building(password, *numbers, **extra):
    b = {"records": [record("8001", "VTO")] + [record(n) for n in numbers], "password": password}
    b.update(extra)
    return b


BUILDINGS = [building(STATION_PASSWORDS[0], "12", "15", "7#99"),
             building(STATION_PASSWORDS[1], "101", "102", "5#99"),
             building(STATION_PASSWORDS[2], "31", "32#99"),
             building(STATION_PASSWORDS[3], "41", "42"),
             building(STATION_PASSWORDS[4], "51", "52#99"),
             building(STATION_PASSWORDS[5], "61")]


def repack(deb, folder, version=None, description=None):
    """The package under another version, or rebuilt with another
    description: another build of what is in it, as an operator's would be."""
    tree = os.path.join(folder, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control, encoding="utf-8") as f:
        text = f.read()
    if version:
        text = re.sub(r"(?m)^Version: .*$", "Version: " + version, text)
    if description:
        text = re.sub(r"(?m)^Description: .*$", "Description: " + description, text)
    with open(control, "w", encoding="utf-8") as f:
        f.write(text)
    name = os.path.basename(deb) if not version else "kt-dahua-set_%s_%s.deb" % (
        version, os.path.basename(deb).rsplit("_", 1)[1][:-len(".deb")])
    out = os.path.join(folder, name)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(tree)
    return out


def apartments(b):
    return {fields.split("=", 1)[1] for text in b["records"] for fields in text.split("\r\n")
            if fields.startswith("record.VTLongNumber=") and "record.Type=VTH" in text}


def recorded(realm, first, compared):
    """The guard's words for a station other than the one the fleet's
    register gives the building, and how its apartments compare."""
    return ('its realm is "%s", where the fleet\'s register gives this building "%s"; to accept'
            " it, run with --accept-station (the role's kt_dahua_set_accept_station) or name its"
            " realm in the inventory; %s" % (realm, first, compared))


def station(n):
    """What a first passing sync records of building n's door station."""
    return "; station recorded: Login to VTO%012d" % n


# What the guard says of pjsip.conf where the account planted a link to
# /etc/ld.so.conf.d in its place.
PLANTED = ("cannot read /etc/asterisk/pjsip.conf: it is a symbolic link (to /etc/ld.so.conf.d),"
           " and /etc/asterisk belongs to asterisk: that account can move the link at any time,"
           " so it is not followed; replace the link by the file itself")


def lists(virtual, real):
    return " | %s [%s] | %s [%s]" % (VIRTUAL_HEADING, virtual, REAL_HEADING, real)


class Step:
    """What one rollout printed and left on each host."""

    def __init__(self, rc, output, seconds, started):
        self.rc = rc
        self.output = output
        self.seconds = seconds
        self.started = started
        self.recap = fleet.recap(output)
        self.hosts = {}
        self.before = {}
        self.registered = {}

    def line(self, host):
        """The host's line in the last summary of the rollout."""
        lines = [text for text in self.output.splitlines()
                 if text.strip().startswith('"%s: ' % host)]
        return json.loads(lines[-1].strip().rstrip(",")) if lines else None


class Rollouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        fleet.stand_up(cls, BUILDINGS, KTA_UID, KTA_PWD, APARTMENT_PASSWORD)
        cls.tmp = tempfile.mkdtemp(prefix="%s%d-" % (fleet.TMP_PREFIX, os.getpid()))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.deb_version = subprocess.run(["dpkg-deb", "-f", cls.deb, "Version"], check=True,
                                         capture_output=True, text=True).stdout.strip()
        for host in cls.hosts.values():
            write(host.upper("etc", VICTIM[len("/etc/"):]), "root:$6$secret:19000::::::\n", 0o600)
        cls.steps = []
        cls.inventory()
        cls.run_rollouts()
        print("\nfleet: rollouts %s s, all %.0f s" % (
            " ".join("%.0f" % s.seconds for s in cls.steps), time.monotonic() - started),
            file=sys.stderr)

    @classmethod
    def inventory(cls, host_vars=None, host_vaults=None):
        """The example's inventory, each building with its own door station and
        its station's realm as the inventory knows it, but for pbx-3, whose
        station is known by the record of its first run alone, as nobody
        types 300 realms; per-host changes over it."""
        host_vars, host_vaults = host_vars or {}, host_vaults or {}
        cls.fleet.controller.write_inventory(
            {"vault_kt_dahua_set_kta_pwd": KTA_PWD,
             "vault_kt_dahua_set_apartment_password": APARTMENT_PASSWORD},
            [(h.name, h.address,
              dict({"kt_dahua_set_ip_intercom": d.address,
                    "kt_dahua_set_password_intercom": "{{ vault_kt_dahua_set_password_intercom }}"},
                   **({} if h.name == "pbx-3" else {"kt_dahua_set_expect": {"realm": d.realm}}),
                   **host_vars.get(h.name, {})),
              dict({"vault_kt_dahua_set_password_intercom": d.password},
                   **host_vaults.get(h.name, {})))
             for h, d in zip(cls.fleet.hosts, cls.fleet.doors)])

    @classmethod
    def rollout(cls, *args, during=None, deb=None):
        """A playbook run to its end; `during(proc)` runs beside it."""
        before = cls.look()
        proc = cls.fleet.controller.start_playbook("-e", "kt_dahua_set_deb=" + (deb or cls.deb),
                                                   "-e", "kt_dahua_set_health_timeout=%d"
                                                   % HEALTH_TIMEOUT,
                                                   "-e", "kt_dahua_set_registration_timeout=%d"
                                                   % REGISTRATION_TIMEOUT, *args)
        helper = None
        if during:
            helper = threading.Thread(target=during, args=(proc,), daemon=True)
            helper.start()
        out, err = proc.communicate(timeout=fleet.PLAYBOOK_TIMEOUT)
        if helper:
            helper.join(60)
        step = Step(proc.returncode, out + err, time.monotonic() - proc.started, proc.started)
        step.before = before
        step.hosts = cls.look()
        cls.steps.append(step)
        return step

    @classmethod
    def look(cls):
        """Each host's Asterisk (process, objects, files), service calls, the
        guard's mark, and the host's /etc/ld.so.conf.d and victim file."""
        seen = {}
        for name, host in cls.hosts.items():
            pid = host.asterisk_pid()
            victim = os.lstat(host.seen(VICTIM))
            with open(host.seen(VICTIM), "rb") as f:
                victim_bytes = f.read()
            known_good = {}
            for file_name in ASTERISK_FILES:
                path = host.seen("/var/lib/kt-dahua-set/sets/known-good/" + file_name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        known_good[file_name] = f.read()
            try:
                with open(host.seen("/etc/kt-dahua-set/kta_config.json"), "rb") as f:
                    settings = f.read()
            except FileNotFoundError:
                settings = None
            package = host.run(["dpkg-query", "-W", "-f", "${Version} ${db:Status-Abbrev}",
                                "kt-dahua-set"]).stdout.strip()
            seen[name] = {"pid": pid, "files": host.asterisk_files(), "known_good": known_good,
                          "settings": settings, "package": package,
                          "calls": host.systemctl_calls(), "mark": host.guard_mark(),
                          "endpoints": host.endpoints() if pid else None,
                          "ld.so.conf.d": sorted(os.listdir(host.seen("/etc/ld.so.conf.d"))),
                          "victim": (victim_bytes, victim.st_uid, stat.S_IMODE(victim.st_mode))}
        return seen

    @classmethod
    def wait_registered(cls, step, wanted):
        """Until each door station has accepted, since the rollout began,
        these apartments' registrations from its own PBX host (or the time
        is up); notes what came."""
        deadline = time.monotonic() + REGISTRATION_TIMEOUT

        def arrived():
            return all(users <= cls.doors[name].registered(step.started)
                       for name, users in wanted.items())
        while time.monotonic() < deadline and not arrived():
            time.sleep(0.2)
        step.registered = {name: cls.doors[name].registered(step.started) for name in cls.hosts}

    @classmethod
    def when_tool_runs(cls, host, then, ended=False):
        """A `during` that calls then(proc) once the tool runs on the host
        for the guard's run, not for the preview before it; with `ended`,
        once that tool has ended and the guard's run goes on without it."""
        def watch(proc):
            deadline = time.monotonic() + 120
            seen = False
            while time.monotonic() < deadline and proc.poll() is None:
                guard = host.run(["pgrep", "-f", "^/usr/sbin/kt-dahua-set-guard run"])
                done = host.run(["pgrep", "-P", guard.stdout.split()[0], "-x", "kt-dahua-set"]
                                ) if guard.returncode == 0 else guard
                seen = seen or done.returncode == 0
                if seen and (not ended or (guard.returncode == 0 and done.returncode != 0)):
                    then(proc)
                    return
                time.sleep(0.1)
        return watch

    @classmethod
    def run_rollouts(cls):
        h, d = cls.hosts, cls.doors
        # 0: what a run would do on fresh hosts.
        cls.zeroth = cls.rollout("--check", "-e", "kt_dahua_set_run=true")
        # 1: everything, everywhere; --diff and -v show whatever a task does not hide.
        cls.first = cls.rollout("-e", "kt_dahua_set_run=true", "--diff", "-v")
        cls.wait_registered(cls.first, {n: apartments(b) for n, b in zip(h, BUILDINGS)})
        cls.good = {n: h[n].asterisk_files() for n in h}
        # 2: the nightly sync, nothing having changed.
        cls.second = cls.rollout("-e", "kt_dahua_set_run=true")

        # 3: five faults at once, at -vvv, all buildings in one batch.
        cls.inventory(host_vars={"pbx-3": {"kt_dahua_set_ip_intercom": d["pbx-4"].address}},
                      host_vaults={"pbx-1": {"vault_kt_dahua_set_kta_pwd": WRONG_KTA_PWD},
                                   "pbx-3": {"vault_kt_dahua_set_password_intercom":
                                             d["pbx-4"].password}})
        d["pbx-2"].set_building(building(STATION_PASSWORDS[1], "101", "102", "5#99",
                                         statuses={"2": 500}))
        d["pbx-5"].set_building(building(STATION_PASSWORDS[4], "51", "52#99", "53"))
        d["pbx-4"].set_building(building(STATION_PASSWORDS[3], "41", "42", "43"))
        h["pbx-4"].at_next_restart("rm -f pjsip.conf && ln -s /etc/ld.so.conf.d pjsip.conf",
                                   refuse=True)
        d["pbx-6"].set_building(building(STATION_PASSWORDS[5], "61", "62", latency=SLOW))
        h["pbx-6"].at_next_restart("true", refuse=True)
        cls.third = cls.rollout("-e", "kt_dahua_set_run=true", "-e", "kt_dahua_set_serial=6",
                                "-vvv", during=cls.when_tool_runs(
                                    h["pbx-6"], lambda proc: h["pbx-6"].run(
                                        ["pkill", "-KILL", "-x", "kt-dahua-set-gu"])))
        cls.wait_registered(cls.third, {"pbx-1": apartments(BUILDINGS[0]),
                                        "pbx-5": apartments(BUILDINGS[4]) | {"53"}})
        cls.inventory()
        d["pbx-2"].set_building(BUILDINGS[1])
        d["pbx-4"].set_building(BUILDINGS[3])

        # 4: the operator's Ctrl-C while the tool runs on a building whose
        # Asterisk will not come up on the new files; the guard goes on alone.
        h["pbx-5"].start_only_on_current_files()
        d["pbx-5"].set_building(building(STATION_PASSWORDS[4], "51", "52#99", "53", "54",
                                         latency=SLOW))
        cls.fourth = cls.rollout("-e", "kt_dahua_set_run=true", "--limit", "pbx-5",
                                 during=cls.when_tool_runs(h["pbx-5"],
                                                           fleet.Controller.interrupt))
        poll(lambda: (h["pbx-5"].guard_mark() or {}).get("stage") == "ended", 180,
                          "the guard's end on pbx-5", interval=0.5)
        cls.fourth.unwatched_end = cls.look()["pbx-5"]
        h["pbx-5"].start_on_any_files()
        d["pbx-5"].set_building(building(STATION_PASSWORDS[4], "51", "52#99", "53", "54"))

        # 5: a rollout without a run says how each building is.
        cls.fifth = cls.rollout("-e", "kt_dahua_set_serial=6")

        # 6: the known-good files back on demand, after the admin removed the
        # link, while the asterisk account swaps every temporary name in
        # /etc/asterisk for a link to the victim.
        os.remove(h["pbx-4"].seen("/etc/asterisk/pjsip.conf"))
        h["pbx-4"].start_on_any_files()
        attacker = h["pbx-4"].spawn(h["pbx-4"].as_asterisk(
            "end=$(($(date +%%s) + 20)); while [ $(date +%%s) -lt $end ]; do"
            " for f in /etc/asterisk/.*.conf.*; do [ -f \"$f\" ] && ln -sf %s \"$f\"; done;"
            " done" % VICTIM))
        cls.sixth = cls.rollout("-e", "kt_dahua_set_put_back=true", "--limit", "pbx-4")
        attacker.kill()
        attacker.wait()
        # Whatever the account's links took the place of, the admin clears
        # them and, if the put-back failed for it, puts back again.
        folder = h["pbx-4"].seen("/etc/asterisk")
        for name in os.listdir(folder):
            if os.path.islink(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        if not (cls.sixth.line("pbx-4") or "").startswith("pbx-4: put back: "):
            cls.rollout("-e", "kt_dahua_set_put_back=true", "--limit", "pbx-4")

        # 7: runs that mend: pbx-6's guard was killed before its checks.
        h["pbx-6"].start_on_any_files()
        d["pbx-6"].set_building(building(STATION_PASSWORDS[5], "61", "62"))
        cls.seventh = cls.rollout("-e", "kt_dahua_set_run=true", "--limit", "pbx-5,pbx-6")
        # Its report as the guard kept it, before later runs replace it.
        with open(h["pbx-6"].seen("/var/lib/kt-dahua-set/last-run.json")) as f:
            cls.seventh.last_run = json.load(f)
        cls.wait_registered(cls.seventh, {"pbx-6": {"61", "62"}})

        # 8: two buildings at a time; the first cannot come up on its new
        # files, and a second playbook comes for it meanwhile.
        h["pbx-1"].start_only_on_current_files()
        d["pbx-1"].set_building(building(STATION_PASSWORDS[0], "12", "15", "16", "7#99",
                                         latency=SLOW))
        d["pbx-2"].set_building(building(STATION_PASSWORDS[1], "101", "102", "103", "5#99"))
        second_playbook = {}

        def also(proc):
            second_playbook["done"] = cls.fleet.controller.playbook(
                "-e", "kt_dahua_set_deb=" + cls.deb, "-e", "kt_dahua_set_run=true",
                "-e", "kt_dahua_set_lock_timeout=2", "--limit", "pbx-1")
        # pbx-1's guard waits out a longer health time-out for the Asterisk
        # that will not come up, so that its lock is held whenever the second
        # playbook, however slow a busy machine makes it, comes to its look;
        # it comes once the tool has restarted Asterisk on the new files.
        cls.eighth = cls.rollout("-e", "kt_dahua_set_run=true", "-e", "kt_dahua_set_serial=2",
                                 "-e", "kt_dahua_set_health_timeout=%d" % LOCK_HELD,
                                 during=cls.when_tool_runs(h["pbx-1"], also, ended=True))
        cls.eighth.other = second_playbook.get("done")
        cls.wait_registered(cls.eighth, {"pbx-1": apartments(BUILDINGS[0])})

        # 9: the same rollout again, once pbx-1's Asterisk is mended: it goes on.
        h["pbx-1"].start_on_any_files()
        d["pbx-1"].set_building(building(STATION_PASSWORDS[0], "12", "15", "16", "7#99"))
        cls.ninth = cls.rollout("-e", "kt_dahua_set_run=true", "-e", "kt_dahua_set_serial=2")
        cls.wait_registered(cls.ninth, {"pbx-1": apartments(BUILDINGS[0]) | {"16"}})

        # 10: what a sync would do, with diffs: a neighbour's station named
        # for pbx-3 again, and pbx-4's tenants moving.
        cls.inventory(host_vars={"pbx-3": {"kt_dahua_set_ip_intercom": d["pbx-4"].address}},
                      host_vaults={"pbx-3": {"vault_kt_dahua_set_password_intercom":
                                             d["pbx-4"].password}})
        d["pbx-4"].set_building(building(STATION_PASSWORDS[3], "41", "43", "44"))
        cls.tenth = cls.rollout("--check", "--diff", "-e", "kt_dahua_set_run=true")
        cls.inventory()
        # The check changed nothing: the tenants stay, so that no apartment of
        # pbx-4's is refused by its station by the time the next rollouts look.
        d["pbx-4"].set_building(BUILDINGS[3])

        # 11: a run asked for, and the run part skipped.
        cls.eleventh = cls.rollout("-e", "kt_dahua_set_run=true", "--skip-tags", "run")

        # 12: an older build, allowed on pbx-4 alone; install alone.
        older = os.path.join(cls.tmp, "older")
        os.makedirs(older)
        cls.older = repack(cls.deb, older, version=OLDER)
        cls.inventory(host_vars={"pbx-4": {"kt_dahua_set_allow_downgrade": True}})
        cls.twelfth = cls.rollout("-e", "kt_dahua_set_run=true", "--tags", "install",
                                  "--limit", "pbx-3,pbx-4", deb=cls.older)
        cls.inventory()

        # 13: the package rebuilt under its version.
        rebuilt = os.path.join(cls.tmp, "rebuilt")
        os.makedirs(rebuilt)
        cls.thirteenth = cls.rollout("--limit", "pbx-5", deb=repack(
            cls.deb, rebuilt, description="the same version, built again"))

        # 14a: a station's password in the vault without !unsafe, at -vvv.
        cls.inventory(host_vaults={"pbx-2": {"vault_kt_dahua_set_password_intercom": TEMPLATED}})
        cls.templated = cls.rollout("-e", "kt_dahua_set_run=true", "--diff", "-vvv",
                                     "--limit", "pbx-1,pbx-2,pbx-3")
        # 14b: what a rollout would do where only a password changed.
        cls.inventory(host_vaults={"pbx-1": {"vault_kt_dahua_set_password_intercom":
                                             NEW_STATION_PASSWORD}})
        cls.password_diff = cls.rollout("--check", "--diff", "--limit", "pbx-1")
        cls.inventory()

        # 14c: pbx-6 back to the release before this one, then this one.
        before = os.path.join(cls.tmp, "release-before")
        os.makedirs(before)
        cls.release_before = release_before(PACKAGE_VERSION) + HOST_SUFFIX
        cls.release_back = cls.rollout("--limit", "pbx-6", "-e", "kt_dahua_set_allow_downgrade=true",
                                    deb=repack(cls.deb, before, version=cls.release_before))
        cls.release_next = cls.rollout("--limit", "pbx-6")

        # 14: pbx-3's door station replaced (another serial at the same
        # address): refused by the building's record, then accepted on purpose.
        cls.first_realm = d["pbx-3"].realm
        d["pbx-3"].realm = "Login to VTO%012d" % 33
        d["pbx-3"].set_building(BUILDINGS[2])
        cls.fourteenth = cls.rollout("-e", "kt_dahua_set_run=true", "--limit", "pbx-3")
        cls.inventory(host_vars={"pbx-3": {"kt_dahua_set_accept_station": "pbx-3"}})
        cls.fifteenth = cls.rollout("-e", "kt_dahua_set_run=true", "--limit", "pbx-3")
        cls.inventory()

        # 16: the way back from the controller after the account planted
        # things at the three names: a link, a FIFO and a hard link on pbx-1,
        # a folder and a file open to everyone on pbx-2.
        h["pbx-1"].run(h["pbx-1"].as_asterisk(
            "cd /etc/asterisk && rm -f pjsip.conf extensions.conf pjsip_wizard.conf"
            " && ln -s %s pjsip.conf && mkfifo extensions.conf && echo theirs >own"
            " && ln own pjsip_wizard.conf" % VICTIM))
        h["pbx-2"].run(h["pbx-2"].as_asterisk(
            "cd /etc/asterisk && rm -f extensions.conf pjsip.conf && mkdir extensions.conf"
            " && echo theirs >pjsip.conf && chmod 644 pjsip.conf"))
        cls.sixteenth = cls.rollout("-e", "kt_dahua_set_put_back=true",
                                    "-e", "kt_dahua_set_replace_planted=true",
                                    "--limit", "pbx-1,pbx-2")

        # 17: two operators' syncs 1.5 s apart for one new tenant on pbx-5.
        d["pbx-5"].set_building(building(STATION_PASSWORDS[4], "51", "52#99", "53", "54", "55",
                                         latency=SLOW))
        other_sync = {}

        def also_sync(proc):
            time.sleep(1.5)
            other_sync["done"] = cls.fleet.controller.playbook(
                "-e", "kt_dahua_set_deb=" + cls.deb, "-e", "kt_dahua_set_run=true",
                "--limit", "pbx-5")
        cls.seventeenth = cls.rollout("-e", "kt_dahua_set_run=true", "--limit", "pbx-5",
                                      during=also_sync)
        cls.seventeenth.other = other_sync.get("done")
        d["pbx-5"].set_building(building(STATION_PASSWORDS[4], "51", "52#99", "53", "54", "55"))

        # 18: a run forced where nothing would change restarts Asterisk: a change.
        cls.eighteenth = cls.rollout("-e", "kt_dahua_set_run=true",
                                     "-e", "kt_dahua_set_force_run=true", "--limit", "pbx-6")

    # --- Helpers of the judging -------------------------------------------------------

    def new_calls(self, step, name, commands=("restart", "start", "stop")):
        """The service manager's calls that change something, in a rollout."""
        return [c for c in step.hosts[name]["calls"][len(step.before[name]["calls"]):]
                if [w for w in c["args"] if not w.startswith("-")][:1] in ([x] for x in commands)]

    def tool_restarts(self, step, name):
        """The tool's `sudo systemctl restart asterisk` calls in a rollout."""
        return [c for c in self.new_calls(step, name)
                if c["sudo"] == "/usr/bin/systemctl restart asterisk"]

    def assert_nothing_outside(self, step, name):
        self.assertEqual(step.hosts[name]["ld.so.conf.d"], step.before[name]["ld.so.conf.d"])
        self.assertEqual(step.hosts[name]["victim"], step.before[name]["victim"])

    def assert_untouched(self, step, name):
        """Asterisk, its files, the settings and the package as they were."""
        after, before = step.hosts[name], step.before[name]
        for what in ("pid", "files", "settings", "package", "known_good"):
            self.assertEqual(after[what], before[what], what)
        self.assertEqual(self.new_calls(step, name), [])
        self.assert_nothing_outside(step, name)

    # --- The first rollouts -------------------------------------------------------------

    def test_a_check_on_fresh_hosts_changes_nothing_and_says_what_would_be_done(self):
        step = self.zeroth
        self.assertEqual(step.rc, 0, step.output[-4000:])
        wanted = BUILT
        for name in self.hosts:
            with self.subTest(host=name):
                self.assertEqual(step.line(name), "%s: would install %s; would write its"
                                 " settings; would run it (no preview before the package is"
                                 " installed)" % (name, wanted))
                self.assert_untouched(step, name)
                self.assertEqual(step.hosts[name]["package"], "")

    def test_first_rollout_installs_configures_and_runs_on_every_host(self):
        step = self.first
        self.assertEqual(step.rc, 0, step.output[-4000:])
        self.assertEqual(sorted(step.recap), sorted(self.hosts))
        for (name, host), b in zip(self.hosts.items(), BUILDINGS):
            with self.subTest(host=name):
                self.assertEqual(step.recap[name]["failed"], 0)
                # A build for a cloud host names it in its version ("-" is "+" there).
                self.assertEqual(step.hosts[name]["package"], BUILT + " ii")
                folder = os.lstat(host.seen("/etc/kt-dahua-set"))
                settings = os.lstat(host.seen("/etc/kt-dahua-set/kta_config.json"))
                self.assertEqual((stat.S_IMODE(folder.st_mode), folder.st_uid), (0o700, 0))
                self.assertEqual((stat.S_IMODE(settings.st_mode), settings.st_uid), (0o600, 0))
                with open(host.seen("/etc/kt-dahua-set/kta_config.json"), encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {
                        "kta_uid": KTA_UID, "kta_pwd": KTA_PWD,
                        "ip_intercom": self.doors[name].address,
                        "password_intercom": b["password"],
                        "apartment_password": APARTMENT_PASSWORD})
                self.assertEqual(len(self.tool_restarts(step, name)), 1)
                # The files the building now works on are its known-good set.
                self.assertEqual(step.hosts[name]["known_good"], step.hosts[name]["files"])
                self.assertIsNone(step.hosts[name]["mark"])

    def test_summary_shows_each_buildings_lists_as_the_tool_printed_them(self):
        # And what the rollout did before the run: the package, the settings.
        # And what the fleet's register recorded of each new building.
        did = "; installed %s; settings written" % self.deb_version
        self.assertEqual([self.first.line(name) for name in self.hosts], [
            "pbx-1: done" + did + station(1) + lists("12, 15", "7"),
            "pbx-2: done" + did + station(2) + lists("101, 102", "5"),
            "pbx-3: done" + did + station(3) + lists("31", "32"),
            "pbx-4: done" + did + station(4) + lists("41, 42", ""),
            "pbx-5: done" + did + station(5) + lists("51", "52"),
            "pbx-6: done" + did + station(6) + lists("61", "")])

    def test_each_asterisk_holds_its_own_buildings_registrations(self):
        step = self.first
        for name, b in zip(self.hosts, BUILDINGS):
            with self.subTest(host=name):
                self.assertEqual(step.registered[name], apartments(b))
                self.assertEqual(
                    step.hosts[name]["endpoints"],
                    sorted(["kta_dahua_uid", "trunk_login", "vornexa"]
                           + ["kv_" + a for a in apartments(b)]))
        trunks = {e["source"][0] for e in self.fleet.cloud.of("register")
                  if e["ok"] and e["user"] == KTA_UID and e["time"] > step.started}
        self.assertEqual(trunks, {h.address for h in self.hosts.values()})

    def test_a_nightly_sync_where_nothing_changed_restarts_nothing(self):
        step = self.second
        self.assertEqual(step.rc, 0, step.output[-4000:])
        self.assertEqual({name: (r["changed"], r["failed"]) for name, r in step.recap.items()},
                         {name: (0, 0) for name in self.hosts})
        self.assertEqual([step.line(name) for name in self.hosts],
                         [line.replace(": done; installed %s; settings written%s"
                                       % (self.deb_version, station(n)), ": unchanged")
                          for n, line in enumerate(map(self.first.line, self.hosts), 1)])
        for name in self.hosts:
            with self.subTest(host=name):
                self.assert_untouched(step, name)

    # --- Five faults at once ------------------------------------------------------------

    def test_a_cloud_that_refuses_the_account_gets_the_known_good_files_back(self):
        step = self.third
        self.assertEqual(step.line("pbx-1"),
                         "pbx-1: FAILED, the building did not work after the run (the trunk to the"
                         " cloud is Rejected); the known-good files are back and the building"
                         " works on them" + lists("12, 15", "7"))
        self.assertEqual(step.hosts["pbx-1"]["files"], self.good["pbx-1"])
        # Registered again since, with the account of the known-good files.
        trunks = [e for e in self.fleet.cloud.of("register")
                  if e["source"][0] == self.hosts["pbx-1"].address and e["time"] > step.started]
        self.assertFalse(trunks[0]["ok"])
        self.assertTrue(trunks[-1]["ok"])

    def test_a_failing_station_fails_its_building_alone_and_untouched(self):
        step = self.third
        self.assertEqual(
            step.line("pbx-2"),
            "pbx-2: FAILED, kt-dahua-set failed (101): failed to get contact record 2: the door"
            " station answered 500 Internal Server Error; Asterisk and its files are as they were")
        self.assertEqual(step.hosts["pbx-2"]["files"], step.before["pbx-2"]["files"])
        self.assertEqual(step.hosts["pbx-2"]["pid"], step.before["pbx-2"]["pid"])
        self.assertEqual(self.new_calls(step, "pbx-2"), [])

    def test_a_neighbours_station_is_told_by_its_realm_before_anything_changes(self):
        # No expectation in the inventory: the record of its first run tells.
        step = self.third
        self.assertEqual(
            step.line("pbx-3"),
            "pbx-3: FAILED, not run: the door station is not the building's: " + recorded(
                self.doors["pbx-4"].realm, self.first_realm,
                "none of its 3 apartments is the building's (it had 2)") +
            "; Asterisk and its files are as they were" + lists("41, 42, 43", ""))
        # Its settings too: a run by hand would reach the other building.
        self.assert_untouched(step, "pbx-3")

    def test_a_planted_link_is_named_and_nothing_is_written_through_it(self):
        step = self.third
        line = step.line("pbx-4")
        self.assertTrue(line.startswith(
            "pbx-4: FAILED, the building did not work after the run (" + PLANTED
            + ", Asterisk is not active);"
            " the known-good files could not be put back (cannot put back"
            " /etc/asterisk/pjsip.conf: it is a symbolic link (to /etc/ld.so.conf.d), and"
            " /etc/asterisk belongs to asterisk: that account can move the link at any time, so"
            " it is not followed; replace the link by the file itself); Asterisk is not up: the"
            " building has no intercom"), line)
        self.assert_nothing_outside(step, "pbx-4")
        self.assertIsNone(step.hosts["pbx-4"]["pid"])

    def test_a_new_flat_elsewhere_is_done_meanwhile(self):
        step = self.third
        self.assertEqual(step.line("pbx-5"), "pbx-5: done" + lists("51, 53", "52"))
        self.assertEqual(step.registered["pbx-5"], {"51", "52#99", "53"})

    def test_a_guard_killed_half_way_leaves_its_mark(self):
        step = self.third
        self.assertEqual(step.line("pbx-6"),
                         "pbx-6: FAILED, kt-dahua-set-guard run gave no report (-9)")
        self.assertEqual(step.hosts["pbx-6"]["mark"]["stage"], "running")

    def test_a_rollout_goes_on_to_the_end_of_its_batch_and_hides_every_secret(self):
        step = self.third
        self.assertNotEqual(step.rc, 0)
        self.assertEqual({name: r["failed"] for name, r in step.recap.items()},
                         {"pbx-1": 1, "pbx-2": 1, "pbx-3": 1, "pbx-4": 1, "pbx-5": 0, "pbx-6": 1})
        for name in self.hosts:
            with self.subTest(host=name):
                self.assert_nothing_outside(step, name)

    # --- Ctrl-C, and what the next rollout says ---------------------------------------

    def test_a_run_stopped_by_ctrl_c_finishes_on_the_host(self):
        step = self.fourth
        self.assertIn("User interrupted execution", step.output)
        # The guard went on: the tool's files did not come up, the known-good
        # ones went back, and Asterisk runs on them.
        end = step.unwatched_end
        self.assertEqual(end["mark"]["stage"], "ended")
        self.assertEqual(end["mark"]["outcome"], "failed; put back, working")
        self.assertEqual(end["files"], self.third.hosts["pbx-5"]["files"])
        self.assertIsNotNone(end["pid"])

    def test_a_rollout_without_a_run_says_how_each_building_is(self):
        step = self.fifth
        mark = self.fourth.unwatched_end["mark"]["id"]
        self.assertEqual(step.line("pbx-5"), "pbx-5: FAILED, the run %s ended while no rollout was"
                         " watching: failed; put back, working" % mark)
        # The link the account planted makes its files unreadable: no working
        # building, whatever Asterisk does.
        self.assertEqual(step.line("pbx-4"), "pbx-4: FAILED, the building does not work (" + PLANTED
                         + ", Asterisk is not active)")
        self.assertTrue(step.line("pbx-6").startswith(
            "pbx-6: FAILED, the run pbx-6-"), step.line("pbx-6"))
        self.assertTrue(step.line("pbx-6").endswith(
            " did not finish: it was stopped before its checks, so the building may be on files"
            " nobody checked; the building does not work (Asterisk is not active)"),
            step.line("pbx-6"))
        # pbx-1 gets its own account back in its settings; pbx-3 kept its own.
        self.assertEqual(step.line("pbx-1"), "pbx-1: ok; settings written")
        for name in ("pbx-1", "pbx-2", "pbx-3"):
            self.assertTrue(step.line(name).startswith(name + ": ok"), step.line(name))
            self.assertEqual(self.new_calls(step, name), [])

    # --- Put back on demand, and runs that mend ----------------------------------------

    def test_a_put_back_on_demand_writes_nowhere_else_whatever_the_account_swaps(self):
        step = self.sixth
        self.assert_nothing_outside(step, "pbx-4")
        line = step.line("pbx-4")
        host = step.hosts["pbx-4"]
        if line == "pbx-4: put back: the known-good files are back and the building works on them":
            self.assertEqual(host["files"], self.good["pbx-4"])
            self.assertIsNotNone(host["pid"])
        else:
            # The account won a swap: what the rollout says is what there is.
            self.assertTrue(line.startswith("pbx-4: FAILED, put back: "), line)

    def test_a_run_after_a_guard_was_killed_mends_first(self):
        step = self.seventh
        self.assertEqual(step.line("pbx-6"), "pbx-6: done" + lists("61, 62", ""))
        report = step.last_run
        self.assertEqual(report["mended"]["from"], "known-good")
        self.assertTrue(report["mended"]["look"]["working"])
        self.assertEqual(step.registered["pbx-6"], {"61", "62"})
        self.assertEqual(step.line("pbx-5"), "pbx-5: done" + lists("51, 53, 54", "52"))

    # --- A building at a time, and two playbooks at once -------------------------------

    def test_asterisk_down_after_the_run_gets_the_known_good_files_back(self):
        step = self.eighth
        self.assertEqual(step.recap["pbx-1"]["failed"], 1)
        self.assertEqual(
            step.line("pbx-1"),
            "pbx-1: FAILED, the building did not work after the run (Asterisk is not active);"
            " the known-good files are back and the building works on them"
            + lists("12, 15, 16", "7"))
        self.assertEqual(len(self.tool_restarts(step, "pbx-1")), 1)
        after, before = step.hosts["pbx-1"], step.before["pbx-1"]
        self.assertEqual(after["files"], before["files"])
        self.assertIsNotNone(after["pid"])
        self.assertNotEqual(after["pid"], before["pid"])
        self.assertEqual(step.registered["pbx-1"], apartments(BUILDINGS[0]))

    def test_a_second_playbook_fails_cleanly_on_the_hosts_lock(self):
        other = self.eighth.other
        self.assertIsNotNone(other)
        self.assertNotEqual(other.returncode, 0)
        # Busy, with what could be seen of the building: its Asterisk will not
        # come up on the first rollout's files. Never "unchanged".
        self.assertIn('"pbx-1: BUSY, not looked at: this host is busy: /run/kt-dahua-set/lock'
                      " is held by kt-dahua-set, kt-dahua-set-guard or kt-dahua-set-preview at"
                      " work on this host, and it was not let go within 2 s; the building does"
                      " not work (", other.stdout)

    def test_rollout_stops_when_a_batch_fails(self):
        step = self.eighth
        self.assertEqual(sorted(step.recap), ["pbx-1", "pbx-2"])
        self.assertEqual(step.line("pbx-2"), "pbx-2: done" + lists("101, 102, 103", "5"))
        self.assertEqual(len(self.tool_restarts(step, "pbx-2")), 1)
        for name in [n for n in self.hosts if n not in ("pbx-1", "pbx-2")]:
            with self.subTest(host=name):
                self.assertEqual(step.line(name),
                                 name + ": not attempted: the rollout stopped before its batch")
                self.assert_untouched(step, name)

    def test_a_stopped_rollout_resumed_restarts_only_where_something_changed(self):
        step = self.ninth
        self.assertEqual(step.rc, 0, step.output[-4000:])
        self.assertEqual(step.line("pbx-1"), "pbx-1: done" + lists("12, 15, 16", "7"))
        self.assertEqual(len(self.tool_restarts(step, "pbx-1")), 1)
        self.assertEqual(step.registered["pbx-1"], apartments(BUILDINGS[0]) | {"16"})
        # pbx-2 was done before the stop; the others have not changed since their last run.
        self.assertEqual(step.line("pbx-2"), "pbx-2: unchanged" + lists("101, 102, 103", "5"))
        for name in [n for n in self.hosts if n != "pbx-1"]:
            with self.subTest(host=name):
                self.assertTrue(step.line(name).startswith(name + ": unchanged | "),
                                step.line(name))
                self.assert_untouched(step, name)

    # --- Check mode, tags, other builds ------------------------------------------------

    def test_a_check_with_diffs_on_the_deployed_fleet_tells_what_a_run_would_do(self):
        step = self.tenth
        self.assertEqual(step.rc, 0, step.output[-4000:])
        self.assertEqual(step.line("pbx-4"), "pbx-4: would add apartments 43, 44, remove 42;"
                         " restart" + lists("41, 43, 44", ""))
        self.assertEqual(
            step.line("pbx-3"),
            "pbx-3: would refuse to run: the door station is not the building's: "
            + recorded(self.doors["pbx-4"].realm, self.first_realm,
                       "none of its 3 apartments is the building's (it had 2)")
            + lists("41, 43, 44", ""))
        self.assertIn('\n-ip_intercom: "%s"\n+ip_intercom: "%s"\n' % (
            self.doors["pbx-3"].address, self.doors["pbx-4"].address), step.output)
        for name in ("pbx-1", "pbx-2", "pbx-5", "pbx-6"):
            self.assertTrue(step.line(name).startswith(name + ": would change nothing | "),
                            step.line(name))
        for name in self.hosts:
            with self.subTest(host=name):
                self.assert_untouched(step, name)

    def test_skipping_the_run_tag_runs_nothing(self):
        step = self.eleventh
        self.assertEqual(step.rc, 0, step.output[-4000:])
        for name in self.hosts:
            with self.subTest(host=name):
                self.assertEqual(step.line(name), name + ": ok")
                self.assert_untouched(step, name)

    def test_an_older_build_goes_in_only_with_the_switch(self):
        step = self.twelfth
        installed = BUILT + " ii"
        self.assertEqual(step.line("pbx-3"), "pbx-3: FAILED, not installed: %s is older than the"
                         " installed %s; -e kt_dahua_set_allow_downgrade=true installs it"
                         % (OLDER, installed[:-len(" ii")]))
        self.assert_untouched(step, "pbx-3")
        self.assertEqual(step.line("pbx-4"), "pbx-4: ok; installed " + OLDER)
        self.assertEqual(step.hosts["pbx-4"]["package"], OLDER + " ii")
        self.assertEqual(step.before["pbx-4"]["package"], installed)
        # --tags install: the station's change waits for a run.
        self.assertEqual(self.new_calls(step, "pbx-4"), [])
        self.assertEqual(step.hosts["pbx-4"]["files"], step.before["pbx-4"]["files"])
        self.assertEqual(os.listdir(self.hosts["pbx-4"].seen("/var/lib/kt-dahua-set")).count(
            os.path.basename(self.deb)), 0)

    def test_a_rebuild_under_the_same_version_is_not_installed(self):
        step = self.thirteenth
        self.assertEqual(step.recap["pbx-5"]["failed"], 1)
        self.assertEqual(step.line("pbx-5"), "pbx-5: FAILED, not installed: %s is installed"
                         " already, from another build of that version; a release takes the next"
                         " release number, a new entry in debian/changelog" % BUILT)
        self.assert_untouched(step, "pbx-5")

    # --- Secrets as operators write them, and releases ---------------------------------

    def test_a_vault_value_jinja_would_read_fails_its_host_by_name_alone(self):
        step = self.templated
        self.assertEqual(step.line("pbx-2"), "pbx-2: FAILED, not looked at:"
                         " vault_kt_dahua_set_password_intercom (which"
                         " kt_dahua_set_password_intercom refers to) holds what Jinja would read"
                         " as a template; write the value as !unsafe '...' so that it is taken as"
                         " it is")
        self.assertEqual({name: r["failed"] for name, r in step.recap.items()},
                         {"pbx-1": 0, "pbx-2": 1, "pbx-3": 0})
        self.assert_untouched(step, "pbx-2")
        for name in ("pbx-1", "pbx-3"):
            with self.subTest(host=name):
                self.assertEqual(step.line(name),
                                 self.ninth.line(name).replace(": done", ": unchanged"))
                self.assert_untouched(step, name)
        # Not the value, nor what Ansible's error would quote of it.
        for part in (TEMPLATED, "leak-me", "zq_undef"):
            self.assertNotIn(part, step.output)

    def test_a_diff_where_only_a_password_changed_names_it(self):
        step = self.password_diff
        self.assertEqual(step.rc, 0, step.output[-4000:])
        # The station still takes the old password: a run on the new one
        # would fail, so the guard would hold them back, and says so.
        self.assertEqual(step.line("pbx-1"),
                         "pbx-1: ok; would not write the settings: a run on them would fail")
        self.assertIn("\n+password_intercom: changed (a secret, kt_dahua_set_password_intercom;"
                      " not shown)\n", step.output)
        self.assertNotIn("[]", step.output)
        self.assert_untouched(step, "pbx-1")

    def test_the_next_release_goes_in_as_an_upgrade(self):
        first, step = self.release_back, self.release_next
        self.assertEqual((first.rc, step.rc), (0, 0), step.output[-4000:])
        self.assertEqual((first.line("pbx-6"), step.line("pbx-6")),
                         ("pbx-6: ok; installed " + self.release_before,
                          "pbx-6: ok; installed " + BUILT))
        self.assertEqual(first.hosts["pbx-6"]["package"], self.release_before + " ii")
        self.assertEqual(step.hosts["pbx-6"]["package"], BUILT + " ii")
        with open(self.hosts["pbx-6"].seen("/var/log/dpkg.log")) as f:
            log = f.read()
        self.assertRegex(log, r"(?m) upgrade kt-dahua-set:\S+ %s %s$" % (
            re.escape(self.release_before), re.escape(BUILT)))
        for program in ("kt-dahua-set", "kt-dahua-set-guard", "kt-dahua-set-preview"):
            self.assertTrue(os.path.isfile(self.hosts["pbx-6"].seen("/usr/sbin/" + program)),
                            program)
        self.assertNotIn("from another build of that version", step.output)
        # Neither rollout touched the building.
        for done in (first, step):
            self.assertEqual(self.new_calls(done, "pbx-6"), [])
            self.assertEqual(done.hosts["pbx-6"]["files"], done.before["pbx-6"]["files"])

    # --- Throughout ------------------------------------------------------------------

    def test_a_replaced_station_is_refused_until_it_is_accepted_on_purpose(self):
        step = self.fourteenth
        self.assertEqual(step.line("pbx-3"), "pbx-3: FAILED, not run: the door station is not the"
                         " building's: " + recorded(self.doors["pbx-3"].realm, self.first_realm,
                                                    "its 2 apartments are the building's own")
                         + "; Asterisk and its files are as they were" + lists("31", "32"))
        self.assert_untouched(step, "pbx-3")
        step = self.fifteenth
        self.assertEqual(step.rc, 0, step.output[-4000:])
        self.assertEqual(step.line("pbx-3"), "pbx-3: unchanged; station accepted: %s \u2192 %s"
                         % (self.first_realm, self.doors["pbx-3"].realm) + lists("31", "32"))
        with open(self.hosts["pbx-3"].seen("/var/lib/kt-dahua-set/station")) as f:
            self.assertEqual(json.load(f)["realm"], self.doors["pbx-3"].realm)

    def test_what_the_account_planted_is_replaced_from_the_controller_on_request(self):
        step = self.sixteenth
        self.assertEqual(step.rc, 0, step.output[-4000:])
        line = step.line("pbx-1")
        self.assertTrue(line.startswith("pbx-1: put back: replaced what stood at"
                                        " pjsip_wizard.conf (it has other hard links), pjsip.conf"
                                        " (it is a symbolic link (to %s), and " % VICTIM), line)
        self.assertTrue(line.endswith(", extensions.conf (it is not a regular file but a FIFO);"
                                      " the known-good files are back and the building works on"
                                      " them"), line)
        self.assertTrue(step.line("pbx-2").startswith(
            "pbx-2: put back: replaced what stood at pjsip.conf (others have access to it"),
            step.line("pbx-2"))
        self.assertIn("extensions.conf (it is not a regular file but a directory)",
                      step.line("pbx-2"))
        for name in ("pbx-1", "pbx-2"):
            with self.subTest(host=name):
                self.assertEqual(step.hosts[name]["files"], step.hosts[name]["known_good"])
                self.assertEqual(step.hosts[name]["victim"], step.before[name]["victim"])

    def test_two_syncs_at_once_restart_asterisk_once(self):
        step, other = self.seventeenth, self.seventeenth.other
        self.assertIsNotNone(other)
        self.assertEqual((step.rc, other.returncode), (0, 0), other.stdout[-4000:])
        self.assertEqual(len(self.tool_restarts(step, "pbx-5")), 1)
        lines = sorted([step.line("pbx-5"), Step(0, other.stdout, 0, 0).line("pbx-5")])
        self.assertEqual(lines[0], "pbx-5: done" + lists("51, 53, 54, 55", "52"), lines)
        self.assertTrue(lines[1].startswith("pbx-5: unchanged"), lines)

    def test_a_forced_run_is_a_change(self):
        step = self.eighteenth
        self.assertEqual(step.rc, 0, step.output[-4000:])
        self.assertEqual(step.line("pbx-6"), "pbx-6: done" + lists("61, 62", ""))
        self.assertEqual(len(self.tool_restarts(step, "pbx-6")), 1)
        self.assertGreaterEqual(step.recap["pbx-6"]["changed"], 1)

    def test_asterisk_is_asked_with_its_accounts_rights_never_roots(self):
        for name, host in self.hosts.items():
            with self.subTest(host=name):
                calls = host.console_calls()
                self.assertTrue(calls)
                self.assertEqual({uid for uid, _ in calls}, {str(fleet.ACCOUNT.uid)}, calls[:5])

    def test_no_secret_and_no_digest_of_a_file_with_secrets_in_any_output(self):
        secrets = [KTA_PWD, WRONG_KTA_PWD, APARTMENT_PASSWORD, TEMPLATED,
                   NEW_STATION_PASSWORD] + STATION_PASSWORDS
        digests = set()
        for step in self.steps:
            for seen in step.hosts.values():
                for content in seen["files"].values():
                    if isinstance(content, bytes):
                        for algorithm in ("md5", "sha1", "sha256"):
                            digests.add(hashlib.new(algorithm, content).hexdigest())
        for host in self.hosts.values():
            with open(host.seen("/etc/kt-dahua-set/kta_config.json"), "rb") as f:
                content = f.read()
            for algorithm in ("md5", "sha1", "sha256"):
                digests.add(hashlib.new(algorithm, content).hexdigest())
        outputs = [step.output for step in self.steps]
        if self.eighth.other:
            outputs.append(self.eighth.other.stdout + self.eighth.other.stderr)
        for output in outputs:
            for secret in secrets:
                # As it is, and as JSON would show it.
                for form in {secret, json.dumps(secret)[1:-1],
                             json.dumps(secret, ensure_ascii=False)[1:-1]}:
                    self.assertNotIn(form, output)
            found = set(re.findall(r"[0-9a-f]{32,64}", output)) & digests
            self.assertEqual(found, set())


if __name__ == "__main__":
    unittest.main()
