"""For bench/fleet_cost.py --profile: cProfile in ansible-playbook, its own
process and each worker it forks, each written to KT_PROFILE_DIR as it
ends (a worker leaves through os._exit, past atexit). Found through
PYTHONPATH in the rollout's environment alone; other programs are left
as they are."""

import atexit
import cProfile
import os
import sys

if os.path.basename(sys.argv[0]) == "ansible-playbook" and os.environ.get("KT_PROFILE_DIR"):
    _OUT = os.environ["KT_PROFILE_DIR"]
    _profile = [cProfile.Profile()]
    _exit = os._exit

    def _dump(kind):
        _profile[0].disable()
        _profile[0].dump_stats(os.path.join(_OUT, "%s-%d.prof" % (kind, os.getpid())))

    def _in_worker():
        _profile[0].disable()
        _profile[0] = cProfile.Profile()
        _profile[0].enable()

        def leave(code):
            _dump("worker")
            _exit(code)
        os._exit = leave

    _profile[0].enable()
    atexit.register(_dump, "main")
    os.register_at_fork(after_in_child=_in_worker)
