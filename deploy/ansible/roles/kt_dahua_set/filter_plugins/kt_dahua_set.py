"""The role's decisions, as filters: what a rollout does on a building, and
what it says of it. kt-dahua-set-guard does the work on each PBX host (look,
keep, run, check, put back, under the host's lock) and reports in JSON,
through the role's module (library/kt_dahua_set_guard.py), which also says
whether the host changed; these functions read those reports. Plain Python,
so that they are tested without Ansible (tests/fleet/test_decisions.py)."""

import json
import re

# The settings' secrets' variables, and whether each is required.
SECRETS = (("kt_dahua_set_kta_pwd", True), ("kt_dahua_set_password_intercom", True),
           ("kt_dahua_set_apartment_password", False),
           ("kt_dahua_set_pjsip_auth_password", False))
# What Ansible's templating takes for the start of a template.
_JINJA = ("{{", "{%", "{#")
# The one template a secret's variable may be: another variable, by name.
_REFERENCE = re.compile(r"^\{\{ *([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*) *\}\}$")
_UNSET = object()


def report_of(result):
    """The guard's report from the module's registered result; None when
    there is none (the guard did not run, or died)."""
    if not isinstance(result, dict) or result.get("skipped"):
        return None
    report = result.get("report")
    return report if isinstance(report, dict) else None


def _no_report(result, what):
    result = result if isinstance(result, dict) else {}
    if result.get("report_error"):
        return "kt-dahua-set-guard %s gave no report that could be taken: %s" % (
            what, result["report_error"])
    err = " ".join((result.get("stderr") or "").split("\n")).strip()
    rc = result.get("exit_status")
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


def run_args(look, expect=None):
    """The guard's arguments for a run, from its look report (parsed) and
    what the inventory expects of the building."""
    known_good = bool(look.get("known_good"))
    args = ["--put-back-from", "known-good" if known_good else "before"]
    if known_good and _unhealthy(look):
        # The last files it worked on go back before anything else.
        args.append("--mend-first")
    return args + kt_dahua_set_expect_args(expect)


def _lists(tool, headings):
    parts = []
    for heading, key in zip(headings, ("virtual", "real")):
        if key in (tool or {}):
            parts.append(" | %s [%s]" % (heading, ", ".join(str(n) for n in tool[key])))
    return "".join(parts)


def _faults(look):
    return ", ".join((look or {}).get("faults") or [])


def _after_put_back(put_back):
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
    """{done, line} for a building's run, from the guard's run report;
    `notes`, what the rollout did before it (an install, the settings), go
    into a done building's line."""
    report = report_of(result)
    if report is None:
        return {"done": False, "line": "%s: FAILED, %s" % (host, _no_report(result, "run"))}
    if report.get("lock") == "busy" or "error" in report:
        return {"done": False, "line": "%s: FAILED, not run: %s" % (host, report.get("error"))}
    prefix = ""
    mended = report.get("mended")
    if mended:
        prefix = ("the known-good files were put back first; "
                  if mended.get("done") and (mended.get("look") or {}).get("working")
                  else "first %s; " % _after_put_back(mended))
    if report.get("nothing_left"):
        return {"done": True, "line": "%s: unchanged: %s" % (host, report.get("reason"))}
    if not report.get("ran"):
        return {"done": False,
                "line": "%s: FAILED, %snot run: %s" % (host, prefix, report.get("reason"))}
    tool = report.get("tool") or {}
    lists = _lists(tool, (virtual_heading, real_heading))
    if report.get("passed"):
        return {"done": True,
                "line": "%s: done%s%s" % (host, "".join("; " + n for n in notes or []), lists),
                "realm": tool.get("realm")}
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
    after = _after_put_back(put_back) if put_back else "Asterisk and its files are as they were"
    return {"done": False, "line": "%s: FAILED, %s%s; %s%s" % (
        host, prefix, why, after, lists)}


def kt_dahua_set_status(result):
    """The guard's status report, parsed, or {} where there is none; a
    report too large to take is no missing guard, and says so."""
    if isinstance(result, dict) and result.get("report_error"):
        return {"report_error": result["report_error"]}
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
    after = _after_put_back(report.get("put_back") or {})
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


def _package_line(package, allow_downgrade):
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


def _would_run_line(preview):
    """What a run would do, from its preview, in words."""
    parts = []
    if preview.get("added"):
        parts.append("add apartments " + ", ".join(preview["added"]))
    if preview.get("removed"):
        parts.append("remove " + ", ".join(preview["removed"]))
    if not parts:
        parts.append("change " + ", ".join(preview.get("changed") or []))
    return "would %s; restart" % ", ".join(parts)


def _decide(look, asked):
    """What a rollout does on a building, whatever the mode: (install, notes,
    step). `step` is what follows the package: ("refuse", line), ("look",),
    ("put_back",), ("tool_fails", why), ("not_the_building", faults, lists),
    ("preview", would_change, unhealthy, lists); None before a first look."""
    if asked.get("secret_faults"):
        # The guard was not called: its settings could not be made.
        return False, [], ("refuse", "FAILED, not looked at: " + "; ".join(asked["secret_faults"]))
    if asked.get("station_refusal"):
        return False, [], ("refuse", asked["station_refusal"])
    if look.get("report_error"):
        # A guard is there and looked; what it said could not be taken.
        return False, [], ("refuse", "FAILED, not looked at: the guard's report was too large"
                           " (%s); kt-dahua-set-guard status there tells the building"
                           % look["report_error"])
    if not look:
        # No guard on the host yet: the package first, then a look.
        if not asked.get("install", True):
            return False, [], ("refuse", "FAILED, kt-dahua-set is not installed, and --tags leaves"
                               " out install")
        return True, [], None
    if look.get("lock") == "busy":
        # Another rollout, a run by hand or a preview holds the host: the
        # guard waited for it, changed nothing, and saw what it could.
        health = look.get("look")
        seen = ("; the building works" if health.get("working") else
                "; the building does not work (%s)" % _faults(health)) if health else ""
        return False, [], ("refuse", "BUSY, not looked at: %s%s" % (look.get("error"), seen))
    if look.get("lock") == "unusable":
        return False, [], ("refuse", "FAILED, not looked at: %s" % look.get("error"))
    notes = ["installed %s" % asked["installed"]] if asked.get("installed") else []
    install = False
    if asked.get("install", True):
        install, refusal = _package_line(look.get("package") or {}, asked.get("allow_downgrade"))
        if refusal:
            return False, notes, ("refuse", "FAILED, " + refusal)
    settings = look.get("settings") or {}
    if settings.get("error"):
        return install, notes, ("refuse", "FAILED, the settings could not be written: "
                                + settings["error"])
    if settings.get("withheld"):
        notes.append("withheld")
    elif settings.get("changed"):
        notes.append("settings")
    if asked.get("put_back"):
        return install, notes, ("put_back",)
    if not asked.get("run"):
        return install, notes, ("look",)
    preview = look.get("preview")
    if preview is None:
        return install, notes, ("refuse", "FAILED, no preview: %s"
                                % look.get("preview_error", "none made"))
    if preview.get("status") != 0:
        why = preview.get("failure") or ""
        if preview.get("status") is not None:
            why = "failed (%s): %s" % (preview["status"], " ".join(why.split("\n")).strip())
        return install, notes, ("tool_fails", "kt-dahua-set " + why)
    lists = _lists(preview, asked.get("headings", ("", "")))
    if preview.get("expectation_faults"):
        return install, notes, ("not_the_building", "; ".join(preview["expectation_faults"]),
                                lists)
    return install, notes, ("preview", bool(preview.get("would_change")), _unhealthy(look), lists)


def _settings_note(note, look, written, withheld):
    """A note of _decide's in words: settings the guard held back are never
    said to be written."""
    if note == "settings":
        return written
    if note == "withheld":
        return withheld % (look.get("settings") or {}).get("withheld")
    return note


def _look_line(look, notes):
    """{line, done} of a rollout without a run; what it did goes into a line
    that is no failure."""
    verdict = kt_dahua_set_look_verdict(look, "")
    line = verdict["line"][len(": "):]
    if notes and verdict["done"]:
        line += "; " + "; ".join(notes)
    return {"line": line, "done": verdict["done"]}


def _acted(look, asked, install, notes, step):
    """The plan of a rollout that does what _decide says."""
    plan = {"install": install, "look_again": install, "run": False, "put_back": False,
            "args": [], "line": None, "done": True,
            "notes": [_settings_note(n, look, "settings written", "settings not written: %s")
                      for n in notes]}
    kind = step[0] if step else None
    if install:
        pass  # the rest is decided by the look after the install
    elif kind == "refuse":
        plan.update(line=step[1], done=False)
    elif kind == "put_back":
        plan["put_back"] = True
    elif kind == "look":
        plan.update(_look_line(look, plan["notes"]))
    elif kind == "tool_fails":
        plan.update(line="FAILED, %s; Asterisk and its files are as they were" % step[1],
                    done=False)
    elif kind == "not_the_building":
        # That building's alone: no batch stops for it (refused.yml fails it).
        plan.update(line="FAILED, not run: the door station is not the building's: %s; Asterisk"
                    " and its files are as they were%s" % step[1:], done=False,
                    refused_station=True)
    elif step[1] or step[2] or asked.get("force_run"):
        plan.update(run=True, args=run_args(look, asked.get("expect"))
                    + (["--force"] if asked.get("force_run") else []))
    else:
        plan["line"] = "; ".join(["unchanged"] + plan["notes"]) + step[3]
        # The station this sync found is the building's: the register's word.
        plan["realm"] = (look.get("preview") or {}).get("realm")
    return plan


def _would(look, asked, install, notes, step):
    """The plan of a rollout in check mode: nothing done, what would be said."""
    plan = {"install": False, "look_again": False, "run": False, "put_back": False,
            "args": [], "line": None, "done": True, "notes": []}
    kind = step[0] if step else None
    if kind == "refuse":
        plan.update(line=step[1], done=False)
        return plan
    if not look:
        would = ["would install %s" % asked.get("deb_version", "the package")]
        if asked.get("settings", True):
            would.append("would write its settings")
        if asked.get("run"):
            would.append("would run it (no preview before the package is installed)")
        plan["line"] = "; ".join(would)
        return plan
    plan["notes"] = (["would install %s" % (look.get("package") or {}).get("wanted")]
                     if install else []) + [
        _settings_note(n, look, "would write the settings", "would not write the settings: %s")
        for n in notes]
    if kind == "put_back":
        plan["line"] = "would put the known-good files back"
    elif kind == "look":
        plan.update(_look_line(look, plan["notes"]))
    elif kind == "tool_fails":
        plan["line"] = "would fail: " + step[1]
    elif kind == "not_the_building":
        plan["line"] = "would refuse to run: the door station is not the building's: %s%s" \
            % step[1:]
    else:
        _, change, unhealthy, lists = step
        preview = look.get("preview") or {}
        said = _would_run_line(preview) if change else (
            "would run to mend the building" if unhealthy else "would change nothing")
        plan["line"] = "; ".join(plan["notes"] + [said]) + lists
    return plan


def kt_dahua_set_plan(look, asked=None):
    """What to do on a building, from the guard's look report (parsed) and
    what the operator asked for: {install, look_again, run, args, put_back,
    line, done, notes}. A line means the verdict is known without running;
    in check mode nothing is to be done, and the line says what would be."""
    look, asked = look or {}, asked or {}
    decided = _decide(look, asked)
    return (_would if asked.get("check_mode") else _acted)(look, asked, *decided)


def kt_dahua_set_plan_report(plan, host):
    """The building's report where the plan knows the verdict without a run,
    an install or a put-back; {} where one of those is still to come."""
    if not plan or plan.get("line") is None or plan.get("run") or plan.get("put_back") \
            or plan.get("install"):
        return {}
    report = {"done": plan["done"], "line": "%s: %s" % (host, plan["line"])}
    for key in ("realm", "refused_station"):
        if plan.get(key):
            report[key] = plan[key]
    return report


def _with_note(line, note):
    """A summary line with a note of what the rollout did, before its lists."""
    head, bar, lists = line.partition(" | ")
    return "%s; %s%s%s" % (head, note, bar, lists)


def kt_dahua_set_metrics_note(report, on, unit, check_mode, switched=None):
    """The building's report with what became of its metrics' timer, where
    it was switched (switched: the task's result, changed) or, without the
    unit, could not be."""
    if not report or "line" not in report or (unit and not (switched or {}).get("changed")):
        return report
    state = "on" if on else "off"
    if unit:
        note = ("would turn the metrics %s" if check_mode else "metrics turned %s") % state
    elif not on:
        return report
    elif check_mode:
        note = "would turn the metrics on once the package is installed"
    else:
        note = "metrics not turned on: the package is not installed"
    return dict(report, line=_with_note(report["line"], note))


def kt_dahua_set_batch_verdicts(batch, hostvars):
    """The verdicts of a batch's hosts, to be kept beside those of the
    batches before: only these hosts' variables are read."""
    return {host: (hostvars.get(host, {}) or {}).get("kt_dahua_set_report") or {}
            for host in batch}


def kt_dahua_set_batch_stops(batch, verdicts, share=20):
    """Whether more than `share` % of the batch failed, a building whose
    door station was refused aside (one with no verdict, unreachable,
    counts): site.yml's max_fail_percentage then ends the rollout."""
    failed = 0
    for host in batch or []:
        verdict = (verdicts or {}).get(host) or {}
        failed += not verdict.get("done") and not verdict.get("refused_station")
    return failed * 100 > share * len(batch or [])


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


def _accepted(accept):
    """The names kt_dahua_set_accept_station gives (host names or realms):
    (names, fault). A list, or a text of names between commas; a bare yes
    accepts nothing and says so."""
    if accept is None or accept == [] or accept == "" or accept is False:
        return set(), None
    if isinstance(accept, bool) or str(accept).strip().lower() in ("true", "yes", "1", "on"):
        return set(), ("kt_dahua_set_accept_station names what to accept, the buildings (their"
                       " host names) or a door station's realm, never a bare yes")
    items = accept if isinstance(accept, (list, tuple)) else str(accept).split(",")
    return {str(item).strip() for item in items if str(item).strip()}, None


def _holder(entries, realm, host):
    """The other building the register gives the realm to, if any."""
    for other, entry in sorted((entries or {}).items()):
        if other != host and (entry or {}).get("realm") == realm:
            return other
    return None


def kt_dahua_set_station_plan(host, entries, accept=None, expect=None, register=""):
    """How the building's door station is checked before anything of it
    changes, from the fleet's register (entries: {host: {realm, recorded}})
    and what the operator accepts: {args, hold, accept, registered, refuse}.
    A building the register knows is held to its realm by the guard itself
    (args); one it does not know, or one whose station is accepted by name,
    is first looked at changing nothing (hold), and its station checked
    against the register and the other hosts of the rollout before a second
    look does anything. refuse: the building's line where nothing is to be
    looked at."""
    names, fault = _accepted(accept)
    plan = {"args": [], "hold": False, "accept": host in names, "registered": None,
            "refuse": None}
    if fault:
        plan["refuse"] = "FAILED, not looked at: " + fault
        return plan
    entries = entries or {}
    registered = (entries.get(host) or {}).get("realm")
    wanted = (expect or {}).get("realm")
    plan["registered"] = registered
    if wanted is not None and registered is not None and wanted != registered:
        plan["refuse"] = ("FAILED, not looked at: the inventory names the door station %s"
                          " (kt_dahua_set_expect.realm), where the fleet's register %s gives"
                          " this building %s" % (json.dumps(wanted), register,
                                                 json.dumps(registered)))
        return plan
    if wanted is not None and _holder(entries, wanted, host):
        plan["refuse"] = ("FAILED, not looked at: the door station the inventory names, %s, is"
                          " %s's in the fleet's register %s"
                          % (json.dumps(wanted), _holder(entries, wanted, host), register))
        return plan
    if registered is None or plan["accept"]:
        plan["hold"] = True
        return plan
    plan["args"] = ["--registered-realm", registered]
    # A realm accepted by name, where no other building holds it.
    for realm in sorted(names):
        if realm != registered and not _holder(entries, realm, host):
            plan["args"] += ["--accept-realm", realm]
    return plan


def kt_dahua_set_station_check(host, look, plan, entries, others, seen=None, register=""):
    """A held building's door station, as its first look (changing nothing)
    found it, against the fleet's register, the other hosts of this batch
    (others: {host: realm they showed}) and those seen before in this
    rollout (seen: {realm: host}): {refuse: line} or {realm, args} for the
    look that may then change the building. In check mode the refusal is
    what would be (the look itself changed nothing)."""
    preview = (look or {}).get("preview")
    if not preview or preview.get("status") != 0:
        return {}  # the look's own verdict says what failed
    realm = preview.get("realm")
    if realm is None:
        return {"refuse": "FAILED, not run: the door station showed no realm, so it cannot be"
                " told from another building's; Asterisk and its files are as they were"}
    holder = _holder(entries, realm, host)
    if holder:
        return {"refuse": "FAILED, not run: the door station is %s's: its realm %s is recorded"
                " for %s in the fleet's register %s (%s); Asterisk and its files are as they were"
                % (holder, json.dumps(realm), holder, register,
                   (entries[holder] or {}).get("recorded", "?"))}
    twins = sorted(h for h, r in (others or {}).items() if h != host and r == realm)
    earlier = (seen or {}).get(realm)
    if earlier and earlier != host:
        twins = sorted(set(twins) | {earlier})
    if twins:
        return {"refuse": "FAILED, not run: the door station is also %s's in this rollout (realm"
                " %s): no building gets it until the inventory says whose it is; Asterisk and its"
                " files are as they were" % (", ".join(twins), json.dumps(realm))}
    args = ["--accept-station"] if plan.get("accept") else []
    # Where the host has no record of its own, the second look holds the
    # station to what the first one saw: it cannot change in between.
    if not (look or {}).get("station") or plan.get("accept"):
        args = ["--registered-realm", realm] + args
    return {"realm": realm, "args": args}


def kt_dahua_set_held_realms(batch, hostvars):
    """{host: realm} of the batch's held buildings whose first look found
    their station out."""
    realms = {}
    for host in batch:
        facts = hostvars.get(host, {}) or {}
        if not (facts.get("_kt_dahua_set_station") or {}).get("hold"):
            continue
        preview = (kt_dahua_set_status(facts.get("_kt_dahua_set_look")) or {}).get("preview") or {}
        if preview.get("status") == 0 and preview.get("realm") is not None:
            realms[host] = preview["realm"]
    return realms


def kt_dahua_set_register_record(batch, hostvars, entries):
    """{host: realm} of the batch's buildings whose sync passed and whose
    register line is missing or accepted anew: what the register records."""
    record = {}
    for host in batch:
        facts = hostvars.get(host, {}) or {}
        realm = (facts.get("kt_dahua_set_report") or {}).get("realm")
        if realm and ((entries or {}).get(host) or {}).get("realm") != realm:
            record[host] = realm
    return record


def kt_dahua_set_station_note(report, old, new, check_mode):
    """The building's report with its register line's news."""
    if not report or "line" not in report:
        return report
    if old:
        note = "%sstation accepted: %s \u2192 %s" % ("would be " if check_mode else "", old, new)
    else:
        note = "%s: %s" % ("would record station" if check_mode else "station recorded", new)
    return dict(report, line=_with_note(report["line"], note))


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
                                for name, required in SECRETS) if fault]


class FilterModule:
    def filters(self):
        return {
            "kt_dahua_set_plan": kt_dahua_set_plan,
            "kt_dahua_set_plan_report": kt_dahua_set_plan_report,
            "kt_dahua_set_metrics_note": kt_dahua_set_metrics_note,
            "kt_dahua_set_station_plan": kt_dahua_set_station_plan,
            "kt_dahua_set_station_check": kt_dahua_set_station_check,
            "kt_dahua_set_register_record": kt_dahua_set_register_record,
            "kt_dahua_set_held_realms": kt_dahua_set_held_realms,
            "kt_dahua_set_station_note": kt_dahua_set_station_note,
            "kt_dahua_set_tags": kt_dahua_set_tags,
            "kt_dahua_set_expect_args": kt_dahua_set_expect_args,
            "kt_dahua_set_secret_faults": kt_dahua_set_secret_faults,
            "kt_dahua_set_summary": kt_dahua_set_summary,
            "kt_dahua_set_batch_stops": kt_dahua_set_batch_stops,
            "kt_dahua_set_batch_verdicts": kt_dahua_set_batch_verdicts,
            "kt_dahua_set_verdict": kt_dahua_set_verdict,
            "kt_dahua_set_status": kt_dahua_set_status,
            "kt_dahua_set_look_verdict": kt_dahua_set_look_verdict,
            "kt_dahua_set_put_back_verdict": kt_dahua_set_put_back_verdict,
        }
