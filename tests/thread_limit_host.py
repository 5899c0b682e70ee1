"""A host whose threads run short just before its first read-out.

    python thread_limit_host.py HOW SPARE CASES

CASES is a folder of inputs (circuit.json: the gates of a 20-qubit circuit
and the read-out's tolerance; probabilities.npy: its dense reference). HOW
says what bounds the threads once the module is imported and the circuit
built, no team of the module's started yet:

  cgroup  the pids cgroup at THREAD_CGROUP, which this process joins, its
          pids.max set to the threads it has then and SPARE more
  cap     the preloaded library at THREAD_CAP refuses pthread_create past
          SPARE more threads than run then

SPARE "none" sets no bound. A host thread that never called the module then
runs the circuit and reads out its probabilities READS times; then the bound
is lifted, and fresh host threads read out again until the module's teams
are as wide as with no bound, or WIDEN_WITHIN seconds have passed.

Prints one line of JSON: each read-out's outcome, "ok" or how far it was
off, and how many helpers of the module's loops ran beside it ("velorin-team"
threads), for the read-outs under the bound and the
last one after it; with the cap, the times of its refusals. A host that takes
longer than LIMIT seconds ends by its alarm.
"""
import ctypes
import json
import os
import signal
import sys
import threading
import time

import numpy as np

import VelorinLib as vl
from dense_reference import record
from shared_runtime_host import team_threads

LIMIT = 120
READS = 4
WIDEN_WITHIN = 10


def in_a_fresh_thread(work):
    """work() on a host thread of its own; what it returned or raised."""
    said = {}

    def run():
        try:
            said["value"] = work()
        except BaseException as error:  # noqa: B902 -- reported, whatever it is
            said["value"] = repr(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return said["value"]


class Cgroup:
    def __init__(self, folder):
        self.folder = folder

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as file:
            file.write(text)

    def bound(self, spare):
        self.write("cgroup.procs", str(os.getpid()))
        self.write("pids.max", str(len(os.listdir("/proc/self/task")) + spare))

    def lift(self):
        self.write("pids.max", "max")

    def refusals(self):
        return []


class Cap:
    def __init__(self, library):
        self.library = ctypes.CDLL(library)

    def bound(self, spare):
        self.library.thread_cap(spare)

    def lift(self):
        self.library.thread_cap(-1)

    def refusals(self):
        times = (ctypes.c_double * 256)()
        count = self.library.refusal_times(times, 256)
        return list(times[:count])


def main(how, spare, cases):
    with open(os.path.join(cases, "circuit.json")) as file:
        gates = json.load(file)
    expected = np.load(os.path.join(cases, "probabilities.npy"))
    qc = vl.QuantumCircuit(20)
    record(qc, gates["probabilities"])
    backend = vl.BackendV2()

    def read_out():
        values = backend.run(qc, mode="sync").result().get_probabilities()
        error = float(np.max(np.abs(np.asarray(values) - expected)))
        outcome = "ok" if error <= gates["tolerance"] else f"off by {error:.3g}"
        return [outcome, team_threads()]

    bound = Cgroup(os.environ["THREAD_CGROUP"]) if how == "cgroup" else Cap(os.environ["THREAD_CAP"])
    said = {"teams before": team_threads()}
    if spare != "none":
        bound.bound(int(spare))
    said["under"] = in_a_fresh_thread(lambda: [read_out() for _ in range(READS)])
    bound.lift()
    until = time.monotonic() + WIDEN_WITHIN
    while True:
        said["after"] = in_a_fresh_thread(read_out)
        if said["after"][1] >= int(os.environ.get("WIDTH", "0")) or time.monotonic() > until:
            break
        time.sleep(0.05)
    said["refusals"] = bound.refusals()
    print(json.dumps(said), flush=True)


if __name__ == "__main__":
    signal.alarm(LIMIT)
    main(*sys.argv[1:])
