#!/usr/bin/env python3
"""The bridge, shown: a PBX host with Asterisk, a door station and the cloud
service's SIP server, each in a network namespace of its own; kt-dahua-set
run on the PBX host against the door station; then what Asterisk makes of
the three files: its registrations and one call from the door station to
the cloud. Everything is taken down at the end; the Asterisk root stays."""

import sys
import threading

from kttest import asterisk_root, bridge
from kttest.bridge import CLOUD, DOOR, PBX
from kttest.build import BINARY, CLOUD_SIP_HOST
from kttest.facts import ASTERISK_FILES
from kttest.fixtures import settings_for
from kttest.processes import poll


def contact(long_number, kind="VTH", recno=1):
    return ("record.RecNo=%d\r\nrecord.Type=%s\r\nrecord.VTShortNumber=%d\r\n"
            "record.VTLongNumber=%s\r\nrecord.RegisterType=public\r\n"
            % (recno, kind, recno, long_number))


# A small building: three flats with monitors, a flat whose monitor is a real
# device ("#99"), the door station's own record, a record number the station
# refuses, and a long number with a "#" suffix this tool does not use.
BUILDING = {
    "count": 6,
    "records": [
        contact("8001", "VTO", 1),
        contact("12", recno=2),
        None,
        contact("15", recno=3),
        contact("7#99", recno=4),
        contact("21#1", recno=5),
        contact("101", recno=6),
    ],
}
SETTINGS = settings_for(DOOR, kta_uid="demo-account", kta_pwd="demo-secret")


def heading(text):
    print("\n==== %s ====" % text, flush=True)


def wait_registered(b, users):
    b.door.wait_for(lambda door: set(users) <= set(door.bindings), 30, "apartment registrations")
    b.cloud.wait_for(lambda cloud: SETTINGS["kta_uid"] in cloud.bindings, 30, "trunk registration")

    def all_registered():
        out = b.rx("pjsip show registrations")
        return "Registered" in out and "Unregistered" not in out and "Rejected" not in out
    poll(all_registered, 30, "every registration Registered")


def show_call(b, dialled):
    """Rings `dialled` from the door station and shows the call from both
    ends and from Asterisk while it is up."""
    result = {}
    caller = threading.Thread(target=lambda: result.update(
        call=b.door.call((PBX, 5060), dialled, hold=2.0)))
    caller.start()
    b.cloud.wait_for(lambda cloud: cloud.of("answered"), 20, "answer at the cloud")
    poll(lambda: "2 active channels" in b.rx("core show channels"), 10, "bridged call")
    print("$ asterisk -rx 'core show channels'   # while the call is up")
    print(b.rx("core show channels").rstrip())
    caller.join(30)
    final, responses = result["call"]
    b.cloud.wait_for(lambda cloud: cloud.of("bye"), 10, "hang-up at the cloud")
    print()
    for e in b.cloud.of("invite"):
        if not e["username"]:
            how = "no credentials: challenged (401)"
        else:
            how = "Digest user %s: %s" % (
                e["username"], "accepted, rang and answered" if e["ok"] else "refused")
        print("cloud %s <- INVITE %s (To: %s), %s" % (CLOUD, e["uri"], e["to"], how))
    print("door station %s dialled %s and heard: %s" % (
        DOOR, dialled, ", ".join(r.first.split(" ", 1)[1] for r in responses)))
    print("the door station hung up after 2 s; the cloud got the BYE")
    return final.status == 200


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else BINARY
    print("Standing up three hosts on 192.0.2.0/24 (network namespaces, no route out):")
    print("  PBX host     %s  Asterisk (Debian testing, chrooted) and kt-dahua-set" % PBX)
    print("  door station %s  HTTP on port 80 (the simulator) and SIP on 5060" % DOOR)
    print("  cloud        %s  SIP on 5060, known to the PBX as %s" % (CLOUD, CLOUD_SIP_HOST))
    with bridge.Bridge(BUILDING, SETTINGS, progress=lambda text: print(text, flush=True),
                       station_options=("--algorithm", "SHA-256"), binary=binary) as b:
        b.start_stock_asterisk()
        print("Asterisk is up on its stock files.")

        heading("/etc/kt-dahua-set/kta_config.json")
        with open(b.settings_file, encoding="utf-8") as f:
            print(f.read())
        heading("$ kt-dahua-set   (on the PBX host, as root)")
        result = b.run_tool()
        sys.stdout.write(result.stdout.decode("utf-8", "replace"))
        sys.stdout.write(result.stderr.decode("utf-8", "replace"))
        print("(exit status %d)" % result.returncode)
        if result.returncode != 0:
            return result.returncode
        for name in ASTERISK_FILES:
            heading("/etc/asterisk/" + name)
            print(b.asterisk_file(name).decode("utf-8").replace("\r\n", "\n"))

        b.wait_booted()
        wait_registered(b, sorted(b.door.accounts))
        heading("Asterisk after the restart")
        print("$ asterisk -rx 'pjsip show registrations'")
        print(b.rx("pjsip show registrations").rstrip())
        print("\nThe door station holds registrations for: %s" % ", ".join(sorted(b.door.bindings)))
        print("The cloud holds a registration for: %s" % ", ".join(sorted(b.cloud.bindings)))

        heading("A call from the door station to apartment 12")
        answered = show_call(b, "12")
        print("\nAsterisk logged these errors about the fixed [vornexa] sections of pjsip.conf,"
              "\nwhose host sip_adapter_host never resolves (the rest of the bridge works):")
        for line in b.log_lines():
            if "sip_adapter_host" in line or "'vornexa'" in line:
                print("  " + line)
    print("\nAll hosts are down again; the Asterisk root stays in %s for the next run."
          % asterisk_root.CACHE)
    return 0 if answered else 1


if __name__ == "__main__":
    sys.exit(main())
