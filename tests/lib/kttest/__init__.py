"""The test and demo tooling of kt-dahua-set, one package, Python 3 standard
library only. CTest and the scripts find it through PYTHONPATH (tests/lib).

    build          what the build tells the tests: binary, version, cloud host
    expected       the exact Asterisk files of tests/expected, filled in
    fixtures       settings, contact records and other small inputs
    sandbox        the real binary as root in a private copy of /etc
    sudo           the stand-in sudo that the tool's restart reaches
    processes      waiting for a child process within a time limit
    station        the door-station simulator (python3 -m kttest.station)
    digest         HTTP Digest parameters and answers, for the checking side
    launch         starting a door station and reading its address
    asterisk_root  the Debian root with Asterisk, made once into a cache
    bookworm_base  a clean Debian 12 root as a tarball, made once into a cache
    checkout       a copy of the checkout, and commands run as nobody
    sip            small SIP peers over UDP
    cache          the folder where the slow things are made once and kept
    scratch        snapshots of a tree, and what killed runs left behind
    bridge         the PBX host, the door station and the cloud in network
                   namespaces, for the interop tests and the demo
"""

import os
import sys

# The folder that holds this package: what PYTHONPATH names.
LIB = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(os.path.dirname(LIB))


def module_argv(module, *args):
    """The command that runs a module of this package in a new Python, which
    finds the package whatever environment it is started with."""
    return ["/usr/bin/env", "PYTHONPATH=" + LIB, sys.executable, "-m", module, *args]
