"""A host with OpenMP code of its own, on the runtime the module uses, that
forks after its own teams and after the module's.

    python shared_runtime_host.py LIBRARY BEFORE CASES

LIBRARY is the host's OpenMP library (host_team, in_a_team), CASES the
inputs of forking_host.py. BEFORE says what ran on the forking thread just
before the fork:

  module  the module's read-outs, whose loops start teams
  host    a team of the host's
  beside  the module's read-outs, while another thread of the host runs
          teams of its own as the fork comes
  inside  a team of the host's, from whose first thread the fork comes
  import  a team of the host's, the module not imported yet: the child
          imports it

The child runs the module's read-outs, forks a grandchild that does the
same, then runs a team of the host's where the forking thread had started
none before the fork (elsewhere the runtime would wait for that team's
threads, which the child does not have: the host's code must not). Each process prints one line of
JSON: who it is, each call's outcome ("ok" or what went wrong; the host's
team also says how many threads took part; "teams", how many threads of the
module's teams the process has after its read-outs) and how the child it
forked ended. The parent calls everything again once its child has ended. A
child that takes longer than LIMIT seconds ends by its alarm.
"""
import ctypes
import json
import os
import signal
import sys
import threading
import warnings

LIMIT = 60  # forking_host.py's, which imports the module
TERMS = 1_000_000
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running


def host_team():
    threads = ctypes.c_int(0)
    total = LIBRARY.host_team(TERMS, ctypes.byref(threads))
    return ["ok" if total == TERMS * (TERMS + 1) // 2 else f"sum {total}", threads.value]


def team_threads():
    """Threads of this process that the module's team threads started, or
    that started them."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read().strip() == "velorin-team"
        except OSError:
            pass  # ended meanwhile
    return count


def calls(with_host):
    # Imported here: the "import" host's parent forks before it.
    from forking_host import density, load, probabilities

    gates, references = load(CASES)
    outcomes = {"host": host_team()} if with_host else {}
    outcomes["probabilities"] = probabilities(gates, references)
    outcomes["density"] = density(gates, references)
    outcomes["teams"] = team_threads()
    return outcomes


def say(who, outcomes, child_status):
    print(json.dumps({"who": who, "outcomes": outcomes, "child": child_status}), flush=True)


def fork_and_call(with_host, names):
    """Forks a child that calls and forks again, down `names`; the child's
    exit status."""
    pid = os.fork()
    if pid == 0:
        signal.alarm(LIMIT)
        try:
            outcomes = calls(False)
            status = fork_and_call(with_host, names[1:]) if len(names) > 1 else None
            if with_host:
                outcomes["host"] = host_team()
            say(names[0], outcomes, status)
        except BaseException as error:  # noqa: B902 -- reported, whatever it is
            say(names[0], {"error": repr(error)}, None)
        os._exit(0)
    _, wait_status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(wait_status)


def in_a_team():
    ended = []
    inside = ctypes.CFUNCTYPE(None)(lambda: ended.append(fork_and_call(False, FAMILY)))
    LIBRARY.in_a_team(inside)
    return ended[0]


def beside_a_team():
    calls(False)
    stop = threading.Event()

    def teams():
        while not stop.is_set():
            host_team()

    thread = threading.Thread(target=teams)
    thread.start()
    try:
        return fork_and_call(True, FAMILY)
    finally:
        stop.set()
        thread.join()


FAMILY = ["child", "grandchild"]

if __name__ == "__main__":
    library, before, CASES = sys.argv[1:4]
    LIBRARY = ctypes.CDLL(library)
    LIBRARY.host_team.restype = ctypes.c_double
    LIBRARY.host_team.argtypes = [ctypes.c_long, ctypes.POINTER(ctypes.c_int)]
    if before == "module":
        calls(False)
    elif before in ("host", "import"):
        host_team()
    if before == "inside":
        status = in_a_team()
    elif before == "beside":
        status = beside_a_team()
    else:
        status = fork_and_call(before in ("module", "beside"), FAMILY)
    say("parent", calls(True), status)
