#!/usr/bin/env python3
"""One whole run of kt-dahua-set against the door-station simulator, in the
sandbox the end-to-end tests use, then the three files it installed."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import sandbox  # noqa: E402


def contact(long_number, kind="VTH", recno=1):
    return ("record.RecNo=%d\r\nrecord.Type=%s\r\nrecord.VTShortNumber=%d\r\n"
            "record.VTLongNumber=%s\r\nrecord.RegisterType=public\r\n" % (recno, kind, recno, long_number))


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


def main():
    sandbox.BINARY = sys.argv[1] if len(sys.argv) > 1 else sandbox.BINARY
    with sandbox.StationProcess(BUILDING, "--algorithm", "SHA-256", log=False) as station, \
            sandbox.Sandbox() as sb:
        print("Door-station simulator listening on %s\n" % station.address)
        sb.put_settings(sandbox.settings_for(station.address))
        sb.mkdir_etc("asterisk")
        sb.fake_sudo(message="(sudo stand-in) systemctl restart asterisk")
        print("$ kt-dahua-set   # with /etc/kt-dahua-set/kta_config.json:")
        with open(sb.etc_path("kt-dahua-set/kta_config.json")) as f:
            print(f.read() + "\n")
        result = sb.run()
        sys.stdout.write(result.out)
        sys.stdout.write(result.err)
        print("\n(exit status %d)\n" % result.status)
        for name in ("pjsip_wizard.conf", "pjsip.conf", "extensions.conf"):
            path = "asterisk/" + name
            if not os.path.exists(sb.etc_path(path)):
                continue
            print("==== /etc/asterisk/%s ====" % name)
            print(sb.read_etc(path).decode("utf-8").replace("\r\n", "\n"))
            print()
        return result.status


if __name__ == "__main__":
    sys.exit(main())
