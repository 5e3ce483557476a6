"""The role's decisions, as filters: what a rollout does on a building, and
what it says of it. kt-dahua-set-guard does the work on each PBX host (look,
keep, run, check, put back, under the host's lock) and reports in JSON;
these functions read those reports. Plain Python, so that they are tested
without Ansible (tests/fleet/test_decisions.py)."""

import base64
import json
import re

GUARD = "/usr/sbin/kt-dahua-set-guard"

# The settings' secrets: the role's variable and the settings' member.
SECRETS = (("kt_dahua_set_kta_pwd", "kta_pwd", True),
           ("kt_dahua_set_password_intercom", "password_intercom", True),
           ("kt_dahua_set_apartment_password", "apartment_password", False),
           ("kt_dahua_set_pjsip_auth_password", "pjsip_auth_password", False))
# What Ansible's templating takes for the start of a template.
_JINJA = ("{{", "{%", "{#")
# The one template a secret's variable may be: another variable, by name.
_REFERENCE = re.compile(r"^\{\{ *([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*) *\}\}$")
_UNSET = object()


def report_of(result):
    """The guard's JSON report from a registered command result; None when
    there is none (the guard did not run, or died)."""
    if not isinstance(result, dict) or result.get("skipped"):
        return None
    try:
        report = json.loads(result.get("stdout") or "")
    except ValueError:
        return None
    return report if isinstance(report, dict) else None


def _no_report(result, what):
    err = " ".join((result or {}).get("stderr_lines") or []) if isinstance(result, dict) else ""
    rc = (result or {}).get("rc") if isinstance(result, dict) else None
    text = "kt-dahua-set-guard %s gave no report" % what
    if rc is not None:
        text += " (%s)" % rc
    return text + (": " + err if err else "")


def _unfinished(status):
    """What a status report says of a run that no rollout saw to its end."""
    mark = status.get("unfinished")
    if not mark:
        return None
    if mark.get("stage") == "running":
        if status.get("lock") == "held":
            return "another rollout's run is going on here (%s)" % mark.get("id")
        return ("the run %s did not finish: it was stopped before its checks, so the building may"
                " be on files nobody checked" % mark.get("id"))
    return "the run %s ended while no rollout was watching: %s" % (
        mark.get("id"), mark.get("outcome") or "no outcome recorded")


def _unhealthy(look):
    """A building that does not work as it stands (Asterisk up, its trunk and
    every apartment registered), or whose last run was stopped half-way:
    never "unchanged", whatever a preview says."""
    mark = look.get("unfinished") or {}
    return mark.get("stage") == "running" or not (look.get("look") or {}).get("working")


def kt_dahua_set_run_plan(status, expect=None):
    """How to run the building, from the guard's look report (parsed) and
    what the inventory expects of it: the guard's arguments."""
    status = status or {}
    expect = expect or {}
    # The last files it worked on go back before anything else.
    known_good = bool(status.get("known_good"))
    mend = known_good and _unhealthy(status)
    args = ["--put-back-from", "known-good" if known_good else "before"]
    if mend:
        args.append("--mend-first")
    return {"args": args + kt_dahua_set_expect_args(expect), "mend_first": mend}


def _lists(tool, headings):
    parts = []
    for heading, key in zip(headings, ("virtual", "real")):
        if key in (tool or {}):
            parts.append(" | %s [%s]" % (heading, ", ".join(str(n) for n in tool[key])))
    return "".join(parts)


def _faults(look):
    return ", ".join((look or {}).get("faults") or [])


def _after_put_back(put_back, name):
    """What a put-back left, in words."""
    which = "the known-good files" if put_back.get("from") == "known-good" else \
        "the files from before the run"
    look = put_back.get("look") or {}
    if not put_back.get("done"):
        state = ("Asterisk answers on the files it has" if look.get("answers")
                 else "Asterisk is not up: the building has no intercom")
        return "%s could not be put back (%s); %s" % (which, put_back.get("error"), state)
    if look.get("working"):
        return "%s are back and the building works on them" % which
    if not look.get("answers"):
        return "%s are back, but Asterisk is not up on them either: the building has no intercom" \
            % which
    return "%s are back, but the building does not work on them either (%s)" % (
        which, _faults(look))


def kt_dahua_set_verdict(result, host, virtual_heading, real_heading, notes=None):
    """{done, changed, line} for a building's run, from the guard's run report;
    `notes`, what the rollout did before it (an install, the settings), go
    into a done building's line."""
    report = report_of(result)
    if report is None:
        return {"done": False, "changed": True, "line": "%s: FAILED, %s" % (host, _no_report(result, "run"))}
    if report.get("lock") == "busy" or "error" in report:
        return {"done": False, "changed": False,
                "line": "%s: FAILED, not run: %s" % (host, report.get("error"))}
    prefix = ""
    mended = report.get("mended")
    if mended:
        prefix = ("the known-good files were put back first; "
                  if mended.get("done") and (mended.get("look") or {}).get("working")
                  else "first %s; " % _after_put_back(mended, host))
    if report.get("nothing_left"):
        return {"done": True, "changed": False,
                "line": "%s: unchanged: %s" % (host, report.get("reason"))}
    if not report.get("ran"):
        return {"done": False, "changed": bool(mended),
                "line": "%s: FAILED, %snot run: %s" % (host, prefix, report.get("reason"))}
    tool = report.get("tool") or {}
    lists = _lists(tool, (virtual_heading, real_heading))
    # A run that got as far as its restart changed the building's Asterisk,
    # whether its files changed or not.
    changed = bool(report.get("changed")) or "put_back" in report or bool(mended) \
        or tool.get("status") == 0
    if report.get("passed"):
        return {"done": True, "changed": changed,
                "line": "%s: done%s%s" % (host, "".join("; " + n for n in notes or []), lists)}
    if tool.get("status") != 0:
        if tool.get("status") is None:
            why = "kt-dahua-set %s" % tool.get("failure", "did not finish")
        else:
            why = "kt-dahua-set failed (%s): %s" % (
                tool.get("status"), " ".join((tool.get("stderr") or "").split("\n")).strip())
    elif report.get("expectation_faults"):
        why = "the door station is not the building's: " + "; ".join(report["expectation_faults"])
    else:
        why = "the building did not work after the run (%s)" % _faults(report.get("look"))
    put_back = report.get("put_back")
    after = _after_put_back(put_back, host) if put_back else "Asterisk and its files are as they were"
    return {"done": False, "changed": changed, "line": "%s: FAILED, %s%s; %s%s" % (
        host, prefix, why, after, lists)}


def kt_dahua_set_status(result):
    """The guard's status report, parsed, or {} where there is none."""
    return report_of(result) or {}


def kt_dahua_set_look_verdict(status, host):
    """{done, line} for a rollout without a run: whether the building works
    as it stands, and any run that no rollout saw to its end."""
    if not status:
        return {"done": False, "line": "%s: FAILED, kt-dahua-set-guard could not look at the"
                " building" % host}
    look = status.get("look") or {}
    notes = []
    unfinished = _unfinished(status)
    if unfinished:
        notes.append(unfinished)
    if status.get("known_good") and not look.get("working"):
        notes.append("the building does not work (%s)" % _faults(look))
    elif not look.get("active") or not look.get("answers"):
        notes.append("Asterisk is not up (%s)" % _faults(look))
    mark = status.get("unfinished") or {}
    ended_well = mark.get("stage") == "ended" and mark.get("outcome") == "done"
    bad = [n for n in notes if not (ended_well and n == unfinished)]
    if bad:
        return {"done": False, "line": "%s: FAILED, %s" % (host, "; ".join(notes))}
    return {"done": True, "line": "%s: ok%s" % (host, "; " + notes[0] if notes else "")}


def kt_dahua_set_put_back_verdict(result, host):
    """{done, line} for a put-back asked for on demand."""
    report = report_of(result)
    if report is None:
        return {"done": False, "line": "%s: FAILED, %s" % (host, _no_report(result, "put-back"))}
    if "error" in report:
        return {"done": False, "line": "%s: FAILED, not put back: %s" % (host, report["error"])}
    after = _after_put_back(report.get("put_back") or {}, host)
    cleared = report.get("cleared") or {}
    if cleared:
        after = "replaced what stood at %s; %s" % (", ".join(
            "%s (%s)" % (name, found) for name, found in cleared.items()), after)
    if report.get("working"):
        return {"done": True, "line": "%s: put back: %s" % (host, after)}
    return {"done": False, "line": "%s: FAILED, put back: %s" % (host, after)}


def kt_dahua_set_tags(run_tags, skip_tags):
    """Which of the role's parts the operator's --tags and --skip-tags ask for."""
    run_tags, skip_tags = set(run_tags or ["all"]), set(skip_tags or [])
    return {tag: (tag in run_tags or "all" in run_tags) and tag not in skip_tags
            and "all" not in skip_tags
            for tag in ("install", "settings", "run")}


def _package_line(package, deb, allow_downgrade):
    """Whether to install the rolled-out package: (install, refusal)."""
    wanted, installed = package.get("wanted"), package.get("installed")
    order = package.get("order")
    if not installed or order == "newer":
        return True, None
    if order == "older":
        if allow_downgrade:
            return True, None
        return False, ("not installed: %s is older than the installed %s;"
                       " -e kt_dahua_set_allow_downgrade=true installs it" % (wanted, installed))
    if package.get("same_build") is False:
        return False, ("not installed: %s is installed already, from another build of that"
                       " version; a release takes the next release number, a new entry in"
                       " debian/changelog" % wanted)
    return False, None


def _apartments(items):
    return ", ".join(items)


def _would_run_line(preview):
    """What a run would do, from its preview, in words."""
    parts = []
    if preview.get("added"):
        parts.append("add apartments " + _apartments(preview["added"]))
    if preview.get("removed"):
        parts.append("remove " + _apartments(preview["removed"]))
    if not parts:
        parts.append("change " + ", ".join(preview.get("changed") or []))
    return "would %s; restart" % ", ".join(parts)


def kt_dahua_set_plan(look, asked=None):
    """What to do on a building, from the guard's look report (parsed) and
    what the operator asked for: {install, look_again, run, args, put_back,
    line, done}. A line means the verdict is known without running."""
    look = look or {}
    asked = asked or {}
    plan = {"install": False, "look_again": False, "run": False, "put_back": False,
            "args": [], "line": None, "done": True, "notes": []}
    check = bool(asked.get("check_mode"))
    if asked.get("secret_faults"):
        # The guard was not called: its settings could not be made.
        plan.update(line="FAILED, not looked at: " + "; ".join(asked["secret_faults"]),
                    done=False)
        return plan
    if not look:
        # No guard on the host yet: the package first, then a look.
        if not asked.get("install", True):
            plan.update(line="FAILED, kt-dahua-set is not installed, and --tags leaves out install",
                        done=False)
            return plan
        plan["install"] = not check
        plan["look_again"] = not check
        if check:
            would = ["would install %s" % asked.get("deb_version", "the package")]
            if asked.get("settings", True):
                would.append("would write its settings")
            if asked.get("run"):
                would.append("would run it (no preview before the package is installed)")
            plan.update(line="; ".join(would))
        return plan

    if look.get("lock") == "busy":
        # Another rollout, a run by hand or a preview holds the host: the
        # guard waited for it, changed nothing, and saw what it could.
        health = look.get("look")
        seen = ("; the building works" if health.get("working") else
                "; the building does not work (%s)" % _faults(health)) if health else ""
        plan.update(line="BUSY, not looked at: %s%s" % (look.get("error"), seen), done=False)
        return plan
    if look.get("lock") == "unusable":
        plan.update(line="FAILED, not looked at: %s" % look.get("error"), done=False)
        return plan
    if asked.get("installed"):
        plan["notes"].append("installed %s" % asked["installed"])
    package = look.get("package") or {}
    if asked.get("install", True):
        install, refusal = _package_line(package, asked.get("deb"), asked.get("allow_downgrade"))
        if refusal:
            plan.update(line="FAILED, " + refusal, done=False)
            return plan
        if install:
            if check:
                plan["notes"].append("would install %s" % package.get("wanted"))
            else:
                plan.update(install=True, look_again=True)
                return plan
    settings = look.get("settings") or {}
    if settings.get("error"):
        plan.update(line="FAILED, the settings could not be written: " + settings["error"],
                    done=False)
        return plan
    if settings.get("changed"):
        plan["notes"].append("would write the settings" if check else "settings written")

    unhealthy = _unhealthy(look)

    if asked.get("put_back"):
        plan["put_back"] = not check
        if check:
            plan["line"] = "would put the known-good files back"
        return plan
    if not asked.get("run"):
        verdict = kt_dahua_set_look_verdict(look, "")
        plan.update(line=verdict["line"][len(": "):], done=verdict["done"])
        if plan["notes"] and plan["done"]:
            plan["line"] += "; " + "; ".join(plan["notes"])
        return plan

    preview = look.get("preview")
    if preview is None:
        plan.update(line="FAILED, no preview: %s" % look.get("preview_error", "none made"),
                    done=False)
        return plan
    if preview.get("status") != 0:
        why = preview.get("failure") or ""
        if preview.get("status") is None:
            line = "FAILED, kt-dahua-set %s" % why
        else:
            line = "FAILED, kt-dahua-set failed (%s): %s" % (
                preview["status"], " ".join(why.split("\n")).strip())
        plan.update(line=("would fail: " + line[len("FAILED, "):]) if check else
                    line + "; Asterisk and its files are as they were", done=check)
        return plan
    lists = _lists(preview, asked.get("headings", ("", "")))
    if preview.get("expectation_faults"):
        faults = "; ".join(preview["expectation_faults"])
        plan.update(line=("would refuse to run: the door station is not the building's: " + faults
                          if check else "FAILED, not run: the door station is not the building's: "
                          + faults + "; Asterisk and its files are as they were") + lists,
                    done=check)
        return plan
    change = bool(preview.get("would_change"))
    if check:
        said = _would_run_line(preview) if change else (
            "would run to mend the building" if unhealthy else "would change nothing")
        plan.update(line="; ".join(plan["notes"] + [said]) + lists)
        return plan
    if change or asked.get("force_run") or unhealthy:
        plan["run"] = True
        plan["args"] = kt_dahua_set_run_plan(look, asked.get("expect"))["args"] + (
            ["--force"] if asked.get("force_run") else [])
        return plan
    plan.update(line="; ".join(["unchanged"] + plan["notes"]) + lists)
    return plan


def kt_dahua_set_plan_report(plan, host):
    """The building's report where the plan knows the verdict without a run,
    an install or a put-back; {} where one of those is still to come."""
    if not plan or plan.get("line") is None or plan.get("run") or plan.get("put_back") \
            or plan.get("install"):
        return {}
    return {"done": plan["done"], "line": "%s: %s" % (host, plan["line"])}


def kt_dahua_set_batch_verdicts(batch, hostvars):
    """The verdicts of a batch's hosts, to be kept beside those of the
    batches before: only these hosts' variables are read."""
    return {host: (hostvars.get(host, {}) or {}).get("kt_dahua_set_report") or {}
            for host in batch}


def kt_dahua_set_summary(hosts, verdicts, active):
    """Every host of the play, a line each: its verdict, or that it could not
    be reached (or failed before its verdict), or that the rollout stopped
    before its batch; `active` are the hosts that have not failed."""
    lines = []
    active = set(active or [])
    for host in hosts:
        report = (verdicts or {}).get(host)
        if report:
            lines.append(report["line"])
        elif host not in active:
            lines.append("%s: UNREACHABLE, or stopped before its verdict" % host)
        else:
            lines.append("%s: not attempted: the rollout stopped before its batch" % host)
    return lines


def kt_dahua_set_expect_args(expect):
    """The guard's arguments for what the inventory expects of the building."""
    expect = expect or {}
    args = []
    for key, flag in (("virtual", "--expect-virtual"), ("real", "--expect-real")):
        if key in expect and expect[key] is not None:
            args += [flag, ",".join(str(int(n)) for n in expect[key])]
    if expect.get("count") is not None:
        args += ["--expect-count", str(int(expect["count"]))]
    if expect.get("realm") is not None:
        args += ["--expect-realm", str(expect["realm"])]
    return args


def _raw(variables, name):
    value = variables
    for part in name.split("."):
        if not isinstance(value, dict) or part not in value:
            return _UNSET
        value = value[part]
    return value


def _secret_fault(variables, name, required):
    """Why the secret's variable, as the inventory wrote it (not templated),
    cannot be templated safely; None where it can. Its value is never part
    of the answer: a template of a variable that is not set might be the
    password itself."""
    value, via, seen = _raw(variables, name), name, {name}
    if value is _UNSET or (value is None and required):
        return "%s is required and not set" % name if required else None
    while True:
        # !unsafe values are never templated, and only text is.
        if hasattr(value, "__UNSAFE__") or not isinstance(value, str) \
                or not any(mark in value for mark in _JINJA):
            return None
        reference = _REFERENCE.match(value)
        target = reference.group(1) if reference else None
        if target is None or target in seen or _raw(variables, target) is _UNSET:
            where = name if via == name else "%s (which %s refers to)" % (via, name)
            return ("%s holds what Jinja would read as a template; write the value as"
                    " !unsafe '...' so that it is taken as it is" % where)
        value, via = _raw(variables, target), target
        seen.add(target)


def kt_dahua_set_secret_faults(variables):
    """What is wrong with the secrets' variables, read from Ansible's `vars`
    before anything templates them: a password holding Jinja's delimiters
    would otherwise be templated, and Ansible quotes the failing template,
    the password, in its error. Names only, never a value."""
    variables = variables or {}
    return [fault for fault in (_secret_fault(variables, name, required)
                                for name, _, required in SECRETS) if fault]


def _settings_of(text):
    try:
        parsed = json.loads(text)
    except (TypeError, ValueError):
        return None
    return parsed if isinstance(parsed, dict) else None


def _secrets_diff(before_file, after_text):
    """Which secrets the settings change, by name; None where the file as it
    was is not known. before_file is slurp's result on the host."""
    after = _settings_of(after_text) or {}
    if not isinstance(before_file, dict) or before_file.get("skipped"):
        return None
    if "content" in before_file:
        before = _settings_of(base64.b64decode(before_file["content"]).decode("utf-8", "replace"))
    else:
        before = {}  # no file yet
    lines = []
    for variable, member, _ in SECRETS:
        if before is None:
            if member in after:
                lines.append("%s: changed (a secret, %s; not shown)" % (member, variable))
        elif before.get(member) != after.get(member):
            how = "set" if member not in before else \
                "removed" if member not in after else "changed"
            lines.append("%s: %s (a secret, %s; not shown)" % (member, how, variable))
    return lines


def kt_dahua_set_settings_diff(settings, before_file=None, after_text=None):
    """The settings' members that are no secret, as they were and would be,
    and the secrets that change, by name alone."""
    before, after = settings.get("before") or {}, settings.get("after") or {}
    lines = ["%s: %s -> %s" % (key, json.dumps(before.get(key)), json.dumps(after.get(key)))
             for key in ("kta_uid", "ip_intercom") if before.get(key) != after.get(key)]
    secrets = _secrets_diff(before_file, after_text)
    if secrets is None:
        secrets = [] if lines else ["a secret changes (which one is not known; not shown)"]
    return lines + secrets


class FilterModule:
    def filters(self):
        return {
            "kt_dahua_set_plan": kt_dahua_set_plan,
            "kt_dahua_set_plan_report": kt_dahua_set_plan_report,
            "kt_dahua_set_tags": kt_dahua_set_tags,
            "kt_dahua_set_expect_args": kt_dahua_set_expect_args,
            "kt_dahua_set_settings_diff": kt_dahua_set_settings_diff,
            "kt_dahua_set_secret_faults": kt_dahua_set_secret_faults,
            "kt_dahua_set_summary": kt_dahua_set_summary,
            "kt_dahua_set_batch_verdicts": kt_dahua_set_batch_verdicts,
            "kt_dahua_set_verdict": kt_dahua_set_verdict,
            "kt_dahua_set_status": kt_dahua_set_status,
            "kt_dahua_set_look_verdict": kt_dahua_set_look_verdict,
            "kt_dahua_set_put_back_verdict": kt_dahua_set_put_back_verdict,
        }
