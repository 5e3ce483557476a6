#!/usr/bin/python3
"""The documentation of the action plugin of the same name, which does all
of its work on the controller (action_plugins/kt_dahua_set_register.py)."""

DOCUMENTATION = r"""
---
module: kt_dahua_set_register
short_description: Reads and records the fleet's register of door stations, on the controller
description:
  - The register is one file on the controller, beside the inventory, a building per line
    (its host name, its door station's Digest realm, when that was recorded), as SSH keeps
    known_hosts. It runs on the controller alone, whatever the host.
  - Without C(record) it reads the register; with it, it takes the register's lock (its
    folder's), reads it again, puts the entries in and replaces the file whole.
  - In check mode nothing is written; C(changed) and, with C(--diff), the lines say what
    would be.
author: The kt-dahua-set developers
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
options:
  path:
    description: The register's file.
    type: path
    required: true
  record:
    description: The door station's realm to record for each host, by host name.
    type: dict
"""

EXAMPLES = r"""
- name: Read the fleet's register of door stations
  kt_dahua_set_register:
    path: "{{ inventory_dir }}/kt-dahua-set-stations.txt"
  register: stations
"""

RETURN = r"""
entries:
  description: Each host's line, as {realm, recorded}, after any record.
  type: dict
  returned: always
"""
