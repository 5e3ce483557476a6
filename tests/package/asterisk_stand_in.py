#!/usr/bin/python3
"""A stand-in for Asterisk in the package suite's booted bookworm container,
which has none (Debian 12 carries no Asterisk): just what the metrics' look
meets. Python 3's standard library only, as the container's python3 runs it.

    asterisk -f          the daemon (asterisk.service, as the asterisk
                         account): answers on the control socket
    asterisk -rx CMD     the console: reads asterisk.conf, as the real one
                         does, asks the daemon over its socket and prints
                         the answer

The answers are canned, in the shapes Asterisk 22 prints: fully booted, the
trunk and both apartments of the container's wizard file (12 and 7#99)
registered at the door station, and their endpoints. While a file `hang`
is in the run folder the daemon takes each question and never answers, as
a hung Asterisk does: the console waits until it is killed.
"""

import os
import socket
import sys

CONF = "/etc/asterisk/asterisk.conf"
SOCKET = "asterisk.ctl"
HANG = "hang"
NOT_CONNECTED = "Unable to connect to remote asterisk (does %s exist?)\n"

ANSWERS = {
    "core waitfullybooted": "Asterisk has fully booted.\n",
    "pjsip show registrations": """
 <Registration/ServerURI..............................>  <Auth....................>  <Status.......>
==========================================================================================

 kta_dahua_uid-reg-0/sip:sip.example.net:5060            kta_dahua_uid-oauth         Registered        (exp. 3587s)
 kv_12-reg-0/sip:192.0.2.2:5060                          kv_12-oauth                 Registered        (exp. 284s)
 kv_7#99-reg-0/sip:192.0.2.2:5060                        kv_7#99-oauth               Registered        (exp. 281s)

Objects found: 3

""",
    "pjsip show endpoints": """
 Endpoint:  <Endpoint/CID.....................................>  <State.....>  <Channels.>
    I/OAuth:  <AuthId/UserName...........................................................>
==========================================================================================

 Endpoint:  kta_dahua_uid                                        Not in use    0 of inf
    OutAuth:  kta_dahua_uid-oauth/cloud-user
 Endpoint:  kv_12                                                Not in use    0 of inf
    OutAuth:  kv_12-oauth/12
 Endpoint:  kv_7#99                                              Not in use    0 of inf
    OutAuth:  kv_7#99-oauth/7#99

Objects found: 3
""",
}


def run_dir():
    """astrundir from asterisk.conf's [directories], as the console finds
    its daemon."""
    found = "/var/run/asterisk"
    with open(CONF, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.partition("=>")
            if sep and key.strip() == "astrundir":
                found = value.strip()
    return found


def notify_ready():
    """Type=notify: the socket is there once systemd hears this."""
    address = os.environ.get("NOTIFY_SOCKET")
    if not address:
        return
    if address.startswith("@"):
        address = "\0" + address[1:]
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(b"READY=1", address)


def daemon():
    folder = run_dir()
    path = os.path.join(folder, SOCKET)
    if os.path.lexists(path):
        os.remove(path)
    held = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
        server.bind(path)
        server.listen(8)
        notify_ready()
        while True:
            conn, _ = server.accept()
            if os.path.exists(os.path.join(folder, HANG)):
                held.append(conn)
                continue
            with conn:
                conn.settimeout(5)
                asked = b""
                try:
                    while not asked.endswith(b"\n") and len(asked) < 4096:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        asked += chunk
                    command = asked.decode(errors="replace").strip()
                    answer = ANSWERS.get(command, "No such command '%s' (type 'core show help"
                                         " %s' for other possible commands)\n" % (command, command))
                    conn.sendall(answer.encode())
                except OSError:
                    pass


def console(command):
    path = os.path.join(run_dir(), SOCKET)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        try:
            s.connect(path)
        except OSError:
            sys.stdout.write(NOT_CONNECTED % path)
            return 1
        s.settimeout(None)
        s.sendall(command.encode() + b"\n")
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    sys.stdout.write(answer.decode(errors="replace"))
    return 0


def main(argv):
    if argv == ["-f"]:
        daemon()
        return 0
    if len(argv) == 2 and argv[0] == "-rx":
        return console(argv[1])
    sys.stderr.write("usage: asterisk -f | asterisk -rx COMMAND\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
