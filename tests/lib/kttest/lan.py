"""The test LAN: network namespaces of the test's own, each with its
loopback up and one address on 192.0.2.0/24, joined by a bridge in a hub
namespace of its own. There is no route anywhere else.

Namespaces are named <prefix><pid>-<role> (<prefix><pid>-lan for the hub),
so that kttest.scratch.clear_stale finds those of a killed run.
"""

import ctypes
import os
import socket
import subprocess

from kttest.host import DIE_WITH_US

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def udp_socket_in(netns, address, port):
    """A UDP socket bound inside a named network namespace. Only this thread
    visits the namespace; the socket stays in it afterwards."""
    sock = socket_in(netns, socket.SOCK_DGRAM)
    try:
        sock.bind((address, port))
    except BaseException:
        sock.close()
        raise
    return sock


def socket_in(netns, kind):
    """A fresh IPv4 socket of `kind` made inside a named network namespace,
    where it stays: what it binds or connects to is that namespace's."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open("/run/netns/" + netns, os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + netns)
        try:
            sock = socket.socket(socket.AF_INET, kind)
        finally:
            if _libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(own)
        os.close(target)
    return sock


def _ip(*args):
    subprocess.run(["ip", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                   timeout=30, check=True)


class Lan:
    """members: {role: address}. Each member's namespace has eth0 with its
    address, the peer of a veth to-<role> on the hub's bridge."""

    def __init__(self, prefix, members):
        self.addresses = dict(members)
        self.ns = {role: "%s%d-%s" % (prefix, os.getpid(), role)
                   for role in ["lan", *self.addresses]}
        self.made = []
        try:
            for name in self.ns.values():
                _ip("netns", "add", name)
                self.made.append(name)
                _ip("-n", name, "link", "set", "lo", "up")
            hub = self.ns["lan"]
            _ip("-n", hub, "link", "add", "lan", "type", "bridge")
            _ip("-n", hub, "link", "set", "lan", "up")
            for role, address in self.addresses.items():
                _ip("-n", hub, "link", "add", "to-" + role, "type", "veth",
                    "peer", "name", "eth0", "netns", self.ns[role])
                _ip("-n", hub, "link", "set", "to-" + role, "master", "lan", "up")
                _ip("-n", self.ns[role], "addr", "add", address + "/24", "dev", "eth0")
                _ip("-n", self.ns[role], "link", "set", "eth0", "up")
        except BaseException:
            self.close()
            raise

    def wrap(self, role):
        """What goes before a command to run it in the member's namespace."""
        return DIE_WITH_US + ["ip", "netns", "exec", self.ns[role]]

    def socket(self, role, port):
        """A UDP socket on the member's address."""
        return udp_socket_in(self.ns[role], self.addresses[role], port)

    def close(self):
        errors = []
        for name in self.made:
            try:
                _ip("netns", "delete", name)
            except Exception as e:  # go on: the others must go too
                errors.append("netns %s: %r" % (name, e))
        self.made = []
        if errors:
            raise RuntimeError("; ".join(errors))
