#!/usr/bin/python3
"""kt-dahua-set-guard on a PBX host, as one Ansible module: its report
parsed, whether the host changed, and the settings' diff without a secret."""

import json
import os
import selectors
import stat
import subprocess

try:
    from ansible.module_utils.basic import AnsibleModule
except ImportError:  # the role's decisions are tested without Ansible
    AnsibleModule = None

DOCUMENTATION = r"""
---
module: kt_dahua_set_guard
short_description: Runs kt-dahua-set-guard on a PBX host and returns its report
description:
  - Runs one command of C(kt-dahua-set-guard) (an argument list, never a shell), the
    settings on its standard input, and returns its JSON report parsed.
  - C(changed) comes from the report; a run that restarted Asterisk or put files back
    changed the host whether the files changed or not.
  - In check mode only C(look) runs, with C(--dry-run), and C(changed) says what a
    rollout would change; C(run), C(put-back) and C(ack) are not run.
  - With C(--diff), a C(look) that writes the settings returns their members that are no
    secret as they were and are, and names each password that changes, never its value
    or a digest of the file.
  - Every password of the settings it is given is removed from all it returns, whatever
    the guard prints.
author: The kt-dahua-set developers
attributes:
  check_mode:
    support: full
    description: Only a look runs, as a dry run.
  diff_mode:
    support: full
    description: The settings' members that are no secret; passwords by name.
options:
  command:
    description: The guard's command.
    type: str
    required: true
    choices: [look, run, put-back, ack, status]
  options:
    description: The command's options, each an argument of its own.
    type: list
    elements: str
    default: []
  settings:
    description:
      - The settings document for a C(look) to write where it differs, handed over on
        standard input (C(--settings-from-stdin)). It holds passwords.
    type: str
  settings_path:
    description: Where the settings are on the host, read for the diff's passwords by name.
    type: path
    default: /etc/kt-dahua-set/kta_config.json
  guard:
    description: The guard's program on the host.
    type: path
    default: /usr/sbin/kt-dahua-set-guard
"""

EXAMPLES = r"""
- name: Ask the guard how the building is, writing the settings
  kt_dahua_set_guard:
    command: look
    options: [--state, /var/lib/kt-dahua-set, --package-version, "0.1.2"]
    settings: "{{ lookup('ansible.builtin.template', 'kta_config.json.j2') }}"
  register: look
"""

RETURN = r"""
report:
  description: The guard's report, parsed; null where it gave none (not installed, killed).
  type: dict
  returned: always
exit_status:
  description:
    - The guard's exit status; negative for the signal that ended it. Not C(rc), which
      Ansible takes for a failed task; the report is the building's verdict.
  type: int
  returned: when the guard ran
stderr:
  description: What the guard wrote on its standard error, up to 64 KiB.
  type: str
  returned: when the guard ran
report_error:
  description: Why there is no report where the guard printed one too large to take.
  type: str
  returned: when the guard's report was larger than the module takes
diff:
  description: The settings' members that are no secret, before and after; passwords by name.
  type: dict
  returned: with --diff, where a look finds the settings different
"""

# The settings' secrets; the role's variable for each is kt_dahua_set_<member>.
SECRETS = ("kta_pwd", "password_intercom", "apartment_password", "pjsip_auth_password")
VISIBLE = ("kta_uid", "ip_intercom")
# A report is a few KiB; the guard's stderr, a line or two. Beyond these a
# child is read to its end and what it wrote is dropped.
REPORT_LIMIT = 4 << 20
STDERR_LIMIT = 64 << 10
# A settings file is a few hundred bytes.
SETTINGS_LIMIT = 64 << 10
CHANGES_HOST = ("run", "put-back", "ack")


def argv_of(guard, command, options, settings, check_mode):
    """The guard's command line."""
    argv = [guard, command] + list(options or [])
    if settings is not None:
        argv.append("--settings-from-stdin")
    if check_mode and command == "look":
        argv.append("--dry-run")
    return argv


def run_bounded(argv, stdin=None, limits=(REPORT_LIMIT, STDERR_LIMIT)):
    """(rc, stdout, stderr) of argv, each output kept up to its limit; None
    for one that went past it. rc is None where argv cannot be started."""
    try:
        child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, close_fds=True)
    except OSError as e:
        return None, b"", str(e).encode()
    try:
        child.stdin.write(stdin or b"")
    except BrokenPipeError:
        pass
    child.stdin.close()
    kept = {child.stdout: [bytearray(), limits[0]], child.stderr: [bytearray(), limits[1]]}
    with selectors.DefaultSelector() as selector:
        for stream in kept:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map():
            for key, _ in selector.select():
                chunk = os.read(key.fileobj.fileno(), 65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                    continue
                out = kept[key.fileobj]
                if out[0] is not None:
                    out[0] += chunk
                    if len(out[0]) > out[1]:
                        out[0] = None
    rc = child.wait()
    child.stdout.close()
    child.stderr.close()
    return rc, *(None if out[0] is None else bytes(out[0]) for out in kept.values())


def report_of(stdout):
    """The report in what the guard printed; None where there is none."""
    try:
        report = json.loads((stdout or b"").decode("utf-8"))
    except ValueError:
        return None
    return report if isinstance(report, dict) else None


def changed_of(command, report, check_mode=False):
    """Whether the command changed the host (in check mode: would change it),
    from its report."""
    if command in CHANGES_HOST and check_mode:
        return command != "ack"
    if report is None:
        # A run or put-back that gave no report may have done anything.
        return command in ("run", "put-back")
    if command == "look":
        settings = report.get("settings") or {}
        # In check mode, the settings asked for differ from those in place,
        # as the rollout's line says ("would write the settings").
        would = settings.get("changed") and "error" not in settings if check_mode \
            else settings.get("written")
        return bool(would) or report.get("station_record") in ("accepted", "restored")
    if command == "put-back":
        put_back = report.get("put_back")
        # Files found as they should be, under an Asterisk that is up, are
        # only checked; one that failed part-way may have written some.
        checked_only = not put_back or (put_back.get("done") and put_back.get("restarted") is False)
        return bool(report.get("cleared")) or not checked_only
    if command == "run":
        # One that got as far as its restart changed the building's Asterisk,
        # whether its files changed or not.
        return bool(report.get("changed")) or "put_back" in report or bool(report.get("mended")) \
            or (report.get("tool") or {}).get("status") == 0
    return False


def secrets_of(settings):
    """The passwords of a settings document, for Ansible to remove from all
    the module returns."""
    document = settings_of(settings) or {}
    return {document[member] for member in SECRETS
            if isinstance(document.get(member), str) and document[member]}


def settings_of(data):
    """The settings document in bytes (or text); None where it is none."""
    try:
        parsed = json.loads(data)
    except (TypeError, ValueError):
        return None
    return parsed if isinstance(parsed, dict) else None


def read_settings(path):
    """The settings file as it is: its document, {} where there is none, None
    where it cannot be read as one. Never through a link, never more than a
    settings file holds."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return {}
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return settings_of(os.read(fd, SETTINGS_LIMIT))
    finally:
        os.close(fd)


def _secret(member, how=""):
    return "%s: %s(a secret, kt_dahua_set_%s; not shown)" % (member, how, member)


def diff_of(report, before_file, after_text, path):
    """Ansible's diff of the settings a look found different: the members that
    are no secret as they were and are (from the guard's report), and each
    secret by name alone; None where the settings do not change.
    before_file is read_settings' answer, after_text the settings asked for."""
    settings = (report or {}).get("settings") or {}
    if not settings.get("changed"):
        return None
    shown = (settings.get("before") or {}, settings.get("after") or {})
    before, after = ([("%s: %s" % (k, json.dumps(side[k]))) for k in VISIBLE if k in side]
                     for side in shown)
    wanted = settings_of(after_text) or {}
    for member in SECRETS:
        if before_file is None:
            # The file as it was cannot be told: every secret may change.
            if member in wanted:
                after.append(_secret(member, "changed "))
            continue
        if member in before_file:
            before.append(_secret(member))
        if member in wanted:
            how = "" if before_file.get(member) == wanted[member] else \
                "changed " if member in before_file else "set "
            after.append(_secret(member, how))
    return {"before": "".join(line + "\n" for line in before),
            "after": "".join(line + "\n" for line in after),
            "before_header": "%s (as it was)" % path, "after_header": path}


def main():
    module = AnsibleModule(
        argument_spec={
            "command": {"type": "str", "required": True,
                        "choices": ["look", "run", "put-back", "ack", "status"]},
            "options": {"type": "list", "elements": "str", "default": []},
            "settings": {"type": "str", "no_log": True},
            "settings_path": {"type": "path", "default": "/etc/kt-dahua-set/kta_config.json"},
            "guard": {"type": "path", "default": "/usr/sbin/kt-dahua-set-guard"},
        },
        supports_check_mode=True,
    )
    p = module.params
    command, settings = p["command"], p["settings"]
    # Whatever a guard prints, none of these leaves the host.
    module.no_log_values.update(secrets_of(settings))
    if settings is not None and command != "look":
        module.fail_json(msg="only a look takes the settings")
    if module.check_mode and command in CHANGES_HOST:
        module.exit_json(changed=changed_of(command, None, True), report=None,
                         msg="not run in check mode")
    # The file as it was, for the diff's secrets; read before the look may
    # replace it.
    before_file = read_settings(p["settings_path"]) if module._diff and settings is not None \
        else None
    rc, out, err = run_bounded(
        argv_of(p["guard"], command, p["options"], settings, module.check_mode),
        None if settings is None else settings.encode("utf-8"))
    report = report_of(out)
    result = {"changed": changed_of(command, report, module.check_mode), "report": report,
              "exit_status": rc, "stderr": (err or b"").decode("utf-8", "replace")}
    if out is None:
        result["report_error"] = "the guard's report was larger than %d MiB" % (REPORT_LIMIT >> 20)
    if module._diff and settings is not None:
        diff = diff_of(report, before_file, settings, p["settings_path"])
        if diff:
            result["diff"] = diff
    module.exit_json(**result)


if __name__ == "__main__":
    main()
