"""The test LAN: network namespaces of the test's own, each with its
loopback up and one address on 192.0.2.0/24, joined by a bridge in a hub
namespace of its own. There is no route anywhere else. A LAN too big for
that /24 (a large fleet) puts members on TEST-NET-2 and -3 as well
(198.51.100.0/24, 203.0.113.0/24), on the same bridge: each member reaches
the other nets on its own link, through no gateway.

Namespaces are named <prefix><pid>-<role> (<prefix><pid>-lan for the hub),
so that kttest.scratch.clear_stale finds those of a killed run.
"""

import ctypes
import ipaddress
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


# The nets a LAN may use: the documentation's, which route nowhere.
TEST_NETS = [ipaddress.ip_network(n) for n in ("192.0.2.0/24", "198.51.100.0/24",
                                               "203.0.113.0/24")]


def _net(address):
    for net in TEST_NETS:
        if ipaddress.ip_address(address) in net:
            return net
    raise ValueError("%s is on none of the test nets %s" % (address, TEST_NETS))


def _ip_batch(netns, lines, force=False):
    """Commands of `ip` (in a namespace, or None), one process for all: a LAN of a few
    hundred members would otherwise start thousands."""
    subprocess.run(["ip"] + (["-n", netns] if netns else []) + (["-force"] if force else [])
                   + ["-batch", "-"], input="".join(l + "\n" for l in lines),
                   capture_output=True, text=True, timeout=60, check=True)


class Lan:
    """members: {role: address}. Each member's namespace has eth0 with its
    address, the peer of a veth to-<role> on the hub's bridge."""

    def __init__(self, prefix, members):
        self.addresses = dict(members)
        self.ns = {role: "%s%d-%s" % (prefix, os.getpid(), role)
                   for role in ["lan", *self.addresses]}
        nets = sorted({_net(a) for a in self.addresses.values()})
        self.made = []
        try:
            try:
                _ip_batch(None, ["netns add " + name for name in self.ns.values()])
            finally:
                self.made = [n for n in self.ns.values() if os.path.exists("/run/netns/" + n)]
            hub = self.ns["lan"]
            _ip_batch(hub, ["link set lo up", "link add lan type bridge", "link set lan up"]
                      + ["link add to-%s type veth peer name eth0 netns %s\n"
                         "link set to-%s master lan up" % (role, self.ns[role], role)
                         for role in self.addresses])
            for role, address in self.addresses.items():
                own = _net(address)
                _ip_batch(self.ns[role], ["link set lo up",
                                          "addr add %s/%d dev eth0" % (address, own.prefixlen),
                                          "link set eth0 up"]
                          + ["route add %s dev eth0" % net for net in nets if net != own])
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
        # -force goes on past a namespace that will not go; each left is named.
        try:
            if self.made:
                _ip_batch(None, ["netns delete " + name for name in self.made], force=True)
        except Exception:  # go on: what is left is named below
            pass
        left = [n for n in self.made if os.path.exists("/run/netns/" + n)]
        self.made = []
        if left:
            raise RuntimeError("netns not deleted: " + ", ".join(left))
