"""The test and demo tooling of kt-dahua-set, one package, Python 3 standard
library only. CTest and the scripts find it through PYTHONPATH (tests/lib).

    build          what the build tells the tests: binaries, cloud host, sanitizers
    facts          what the product says in several places: the three Asterisk
                   files, the banner and headings, the version (lint.facts
                   holds it to the C++ and CMake sources)
    expected       the exact Asterisk files of tests/expected, filled in
    fixtures       settings, contact records and the SIP accounts they make
    host           a host in namespaces: overlays, binds, private tmpfs (its
                   own /run), run once or kept with a first process
    lan            the test LAN: network namespaces on 192.0.2.0/24 joined
                   by a bridge, UDP sockets inside them
    asterisk       Asterisk chrooted on a PBX host, and the one stand-in
                   service manager (systemctl) with its hooks and call log
    sandbox        the real binary as root on a host run once, in a private
                   copy of /etc (the e2e tests)
    sudo           the stand-in sudo that the tool's restart reaches
    processes      waiting for a child, a condition or a process's end
    station        the door-station simulator (python3 -m kttest.station)
    digest         HTTP Digest parameters and answers, for the checking side
    launch         starting a door station, and one on the test LAN
    asterisk_root  the Debian root with Asterisk, made once into a cache
    bookworm_base  a clean Debian 12 root as a tarball, made once into a cache
    booted         a Debian 12 root with systemd, made once into a cache, booted
                   in a container by systemd-nspawn (the package's units)
    checkout       a copy of the checkout, and commands run as nobody
    package        the Debian packages built once per build tree (package.build)
                   for the package and fleet suites, and where they are
    sip            small SIP peers over UDP
    cache          the folder where the slow things are made once and kept
    machine        what machine a benchmark ran on
    scratch        snapshots of a tree, and what killed runs left behind
    bridge         the PBX host, the door station and the cloud on the test
                   LAN, for the interop tests and the demo
    fleet          PBX hosts, door stations and an Ansible controller on the
                   test LAN, for the fleet's rollouts
"""

import os
import sys

# The folder that holds this package: what PYTHONPATH names.
LIB = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(os.path.dirname(LIB))


def module_argv(module, *args, lib=LIB, python=sys.executable):
    """The command that runs a module of this package in a new Python, which
    finds the package whatever environment it is started with; `lib` and
    `python` as a host sees them, where they lie elsewhere. It writes no
    byte code into the tree."""
    return ["/usr/bin/env", "PYTHONPATH=" + lib, python, "-B", "-m", module, *args]
