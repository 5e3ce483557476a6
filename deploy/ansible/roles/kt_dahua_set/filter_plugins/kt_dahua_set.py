"""The role's decisions, as filters: how a building is run, and what a
rollout says of it. kt-dahua-set-guard does the work on each PBX host (keep,
run, check, put back, under the host's lock) and reports in JSON; these
functions read those reports. Plain Python, so that they are tested without
Ansible (tests/fleet/test_decisions.py)."""

import json

GUARD = "/usr/sbin/kt-dahua-set-guard"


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


def kt_dahua_set_plan(status, expect=None):
    """How to run the building, from the guard's status report (parsed) and
    what the inventory expects of it: the guard's arguments."""
    status = status or {}
    expect = expect or {}
    known_good = bool(status.get("known_good"))
    working = bool((status.get("look") or {}).get("working"))
    mark = status.get("unfinished") or {}
    # A run that was stopped half-way, or a building that does not work on
    # what it has: the last files it worked on go back before anything else;
    # unless another rollout is at work there, whose lock the run waits for.
    mend = known_good and status.get("lock") != "held" and (
        mark.get("stage") == "running" or not working)
    args = ["--put-back-from", "known-good" if known_good else "before"]
    if mend:
        args.append("--mend-first")
    for key, flag in (("virtual", "--expect-virtual"), ("real", "--expect-real")):
        if key in expect and expect[key] is not None:
            args += [flag, ",".join(str(int(n)) for n in expect[key])]
    if expect.get("count") is not None:
        args += ["--expect-count", str(int(expect["count"]))]
    if expect.get("realm") is not None:
        args += ["--expect-realm", str(expect["realm"])]
    return {"args": args, "mend_first": mend}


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


def kt_dahua_set_verdict(result, host, virtual_heading, real_heading):
    """{done, changed, line} for a building's run, from the guard's run report."""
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
    if not report.get("ran"):
        return {"done": False, "changed": bool(mended),
                "line": "%s: FAILED, %snot run: %s" % (host, prefix, report.get("reason"))}
    tool = report.get("tool") or {}
    lists = _lists(tool, (virtual_heading, real_heading))
    changed = bool(report.get("changed")) or "put_back" in report or bool(mended)
    if report.get("passed"):
        return {"done": True, "changed": changed, "line": "%s: done%s" % (host, lists)}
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
    if report.get("working"):
        return {"done": True, "line": "%s: put back: %s" % (host, after)}
    return {"done": False, "line": "%s: FAILED, put back: %s" % (host, after)}


class FilterModule:
    def filters(self):
        return {
            "kt_dahua_set_plan": kt_dahua_set_plan,
            "kt_dahua_set_verdict": kt_dahua_set_verdict,
            "kt_dahua_set_status": kt_dahua_set_status,
            "kt_dahua_set_look_verdict": kt_dahua_set_look_verdict,
            "kt_dahua_set_put_back_verdict": kt_dahua_set_put_back_verdict,
        }
