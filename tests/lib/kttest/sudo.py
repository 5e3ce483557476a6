"""The stand-in for sudo that the tool's `sudo systemctl restart asterisk`
reaches in a test: a shell script first on PATH that logs each call's
arguments, a line a call, then does what the test asks of it."""

import os
import shlex


def install(bin_dir, then, log=None):
    """Writes bin_dir/sudo, which appends its arguments to `log` (if given),
    then runs the shell text `then`."""
    script = "#!/bin/sh\n"
    if log is not None:
        script += "printf '%%s\\n' \"$*\" >> %s\n" % shlex.quote(log)
    path = os.path.join(bin_dir, "sudo")
    with open(path, "w") as f:
        f.write(script + then)
    os.chmod(path, 0o755)
    return path


def calls(log):
    """The arguments of each call so far, in order."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [line.rstrip("\n") for line in f]
