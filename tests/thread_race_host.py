"""A host whose room for threads others take while the module reads out.

    python thread_race_host.py HOW SPARE CASES

CASES is the folder of thread_limit_host.py. The process joins the pids
cgroup at THREAD_CGROUP; RACE is the library of test_thread_limits.py
(churn_start, churn_stop, lower_after). HOW says who takes the room:

  churn   a native thread of the host keeps starting threads that live
          10-200 us and joining them, from before the first read-out to
          after the last, with SPARE threads to spare as it starts; two
          host threads read out for CHURN_SECONDS
  lower   the limit is lowered to SPARE threads to spare DELAY_US
          microseconds after the first read-out's probabilities are asked
          for, while its loops start their helpers
  idle    the limit leaves SPARE threads to spare, which a read-out's
          helpers take; once they have been idle a while, the host starts
          a thread of its own
  forks   a fork pool of FORKS workers, each with a backend of its own,
          shares SPARE threads to spare, set once they run; they read out
          4 * FORKS times in all

Prints one line of JSON: each read-out's outcome, "ok" or how far it was
off, or what went wrong. A host that takes longer than LIMIT seconds ends by
its alarm; a pool that does not answer within POOL_WAIT seconds says so.
"""
import ctypes
import json
import multiprocessing
import os
import signal
import sys
import threading
import time

import numpy as np

import VelorinLib as vl
from dense_reference import record
from shared_runtime_host import team_threads

LIMIT = 100
READS = 3
POOL_WAIT = 60
CHURN_SECONDS = 1.5
IDLE_WAIT = 6


class Reader:
    """The module's read-outs of the 20-qubit circuit of CASES."""

    def __init__(self, cases):
        with open(os.path.join(cases, "circuit.json")) as file:
            gates = json.load(file)
        self.tolerance = gates["tolerance"]
        self.expected = np.load(os.path.join(cases, "probabilities.npy"))
        self.circuit = vl.QuantumCircuit(20)
        record(self.circuit, gates["probabilities"])
        self.backend = vl.BackendV2()

    def read_out(self, before_probabilities=None):
        result = self.backend.run(self.circuit, mode="sync").result()
        if before_probabilities is not None:
            before_probabilities()
        error = float(np.max(np.abs(np.asarray(result.get_probabilities()) - self.expected)))
        return "ok" if error <= self.tolerance else f"off by {error:.3g}"


def pids_max(spare):
    return str(len(os.listdir("/proc/self/task")) + spare)


def write(folder, name, text):
    with open(os.path.join(folder, name), "w") as file:
        file.write(text)


READER = None


def pool_worker(cases, ready):
    """Each worker's own backend, its worker thread started before the limit."""
    global READER
    READER = Reader(cases)
    ready.wait()


def pooled_read_out(_):
    try:
        return READER.read_out()
    except Exception as error:  # noqa: BLE001 -- reported, whatever it is
        return repr(error)


def main(how, spare, cases):
    global READER
    spare = int(spare)
    cgroup = os.environ["THREAD_CGROUP"]
    race = ctypes.CDLL(os.environ["RACE"])
    READER = Reader(cases)
    second = Reader(cases) if how == "churn" else None
    write(cgroup, "cgroup.procs", str(os.getpid()))
    said = {}
    if how == "churn":
        # Refused helpers are tried again after a pause: read out across a
        # few, from two host threads at once (started first), each with
        # helpers of its own.
        go = threading.Event()
        said["outcomes"] = []

        def reads(reader):
            go.wait()
            until = time.monotonic() + CHURN_SECONDS
            outcomes = [reader.read_out() for _ in range(READS)]
            while time.monotonic() < until:
                outcomes.append(reader.read_out())
            said["outcomes"] += outcomes

        readers = [threading.Thread(target=reads, args=(reader,)) for reader in (READER, second)]
        for reader in readers:
            reader.start()
        write(cgroup, "pids.max", pids_max(spare))
        race.churn_start(int(os.environ.get("SEED", "1")))
        time.sleep(0.02)  # churning already as the first loop starts its helpers
        go.set()
        for reader in readers:
            reader.join()
        counts = (ctypes.c_long * 2)()
        race.churn_stop(counts)
        said["churned"] = list(counts)
    elif how == "lower":
        path = os.path.join(cgroup, "pids.max").encode()
        delay = int(os.environ["DELAY_US"])
        said["outcomes"] = [READER.read_out(lambda: race.lower_after(path, spare, delay))]
        said["outcomes"] += [READER.read_out() for _ in range(READS - 1)]
    elif how == "idle":
        write(cgroup, "pids.max", pids_max(spare))
        said["outcomes"] = [READER.read_out() for _ in range(READS)]
        until = time.monotonic() + IDLE_WAIT
        while team_threads() > 0 and time.monotonic() < until:
            time.sleep(0.05)
        try:
            thread = threading.Thread(target=lambda: None)
            thread.start()
            thread.join()
            said["host thread"] = "started"
        except RuntimeError as error:
            said["host thread"] = str(error)
    elif how == "forks":
        READER.read_out()  # the parent's helpers run as it forks
        context = multiprocessing.get_context("fork")
        forks = int(os.environ.get("FORKS", "4"))
        ready = context.Barrier(forks + 1)
        pool = context.Pool(forks, pool_worker, (cases, ready))
        try:
            ready.wait(POOL_WAIT)
            with open(os.path.join(cgroup, "pids.current")) as file:
                write(cgroup, "pids.max", str(int(file.read()) + spare))
            waiting = pool.map_async(pooled_read_out, range(4 * forks))
            try:
                said["outcomes"] = waiting.get(POOL_WAIT)
            except multiprocessing.TimeoutError:
                said["outcomes"] = [f"no answer within {POOL_WAIT} s"]
        finally:
            write(cgroup, "pids.max", "max")
            pool.terminate()
    write(cgroup, "pids.max", "max")
    print(json.dumps(said), flush=True)


if __name__ == "__main__":
    signal.alarm(LIMIT)
    main(*sys.argv[1:])
