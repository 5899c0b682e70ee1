"""A host program that forks around its calls into the module.

    python forking_host.py WAY BEFORE CASES CALLS

CASES is a folder of inputs (circuit.json: the random gates of each call and
the read-outs' tolerances; *.npy: their dense references). BEFORE says what
the parent calls before it forks: "nothing", "calls" (every call of CALLS, a
comma-separated list, on the thread that then forks), "job" (one
asynchronous job, whose teams start on the backend's worker) or "running"
(such a job, still running as the parent forks). WAY is how the child comes
and calls:

  fork    os.fork
  thread  os.fork from a thread that never called the module
  nested  a child of os.fork calls, then forks again; its child calls
  pool    a fork pool of two workers (multiprocessing), every call twice
  popen   subprocess.Popen's preexec_fn, before the program it starts

    python forking_host.py echo CASES

prints the echo's outcome, run once here.

Each process that calls prints one line of JSON: who it is, how it ended
(the exit status of a child) and each call's outcome, "ok" or what went
wrong; the shots of a seeded run are a digest, equal in every process. A
child that takes longer than LIMIT seconds ends and says so.
"""
import hashlib
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np

import VelorinLib as vl
from dense_reference import record

LIMIT = 60
# The parent's backend: an inherited one starts a worker of the child's own.
BACKEND = vl.BackendV2()
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running


def load(cases):
    with open(os.path.join(cases, "circuit.json")) as file:
        gates = json.load(file)
    references = {name: np.load(os.path.join(cases, f"{name}.npy"))
                  for name in ("probabilities", "density")}
    return gates, references


def circuit(ops, n, clbits=0):
    qc = vl.QuantumCircuit(n, clbits) if clbits else vl.QuantumCircuit(n)
    record(qc, ops)
    return qc


def close_to(values, expected, atol):
    error = float(np.max(np.abs(np.asarray(values) - expected)))
    return "ok" if error <= atol else f"off by {error:.3g}"


def probabilities(gates, references):
    # 2^20 entries: the read-out's loops start a team.
    qc = circuit(gates["probabilities"], 20)
    values = vl.BackendV2().run(qc, mode="sync").result().get_probabilities()
    return close_to(values, references["probabilities"], gates["tolerances"]["probabilities"])


def density(gates, references):
    # A read-out first, then a matrix whose rows start a team.
    result = vl.BackendV2().run(circuit(gates["density"], 10), mode="sync").result()
    result.get_probabilities()
    return close_to(result.get_densitymatrix(), references["density"], gates["tolerances"]["density"])


def shots(gates, references):
    # Replayed from a measurement halfway, on the engine's own threads.
    first, second = gates["shots"]
    qc = circuit(first, 12, 12)
    qc.measure(0, 0)
    record(qc, second)
    qc.measure(range(12), range(12))
    memory = BACKEND._run_seeded(qc, [gates["seed"]], shots=300, mode="sync",
                                 quiet=True).result().get_memory()
    return hashlib.sha256(" ".join(memory).encode()).hexdigest()[:16]


ECHO_QUBITS = 18


def echo_circuit(gates):
    # Forward then back: splits and products of a thousand rows and more,
    # which the BLAS library's pool shares; every shot reads zeros.
    forward = circuit(gates["echo"], ECHO_QUBITS, ECHO_QUBITS)
    qc = vl.QuantumCircuit(ECHO_QUBITS, ECHO_QUBITS)
    qc.compose(forward, inplace=True)
    qc.compose(forward.inverse(), inplace=True)
    qc.measure(range(ECHO_QUBITS), range(ECHO_QUBITS))
    return qc


def echoed(counts):
    return "ok" if counts == {"0" * ECHO_QUBITS: 4} else f"counts {counts}"


def echo_run(gates, backend, **options):
    # Seeded: whether a shot lands on what the drops leave beside the zeros
    # is settled, for these gates, before any process forks.
    return backend._run_seeded(echo_circuit(gates), [gates["seed"]], shots=4, **options)


def echo(gates, references):
    return echoed(echo_run(gates, vl.BackendV2(), mode="sync").result().get_counts())


def job(gates, references):
    running = BACKEND.run(circuit(gates["probabilities"], 20), shots=1)
    running.wait_for_final_state(LIMIT, 0, lambda *args: None)
    if running.error_message() is not None:
        return running.error_message()
    return close_to(running.result().get_probabilities(), references["probabilities"],
                    gates["tolerances"]["probabilities"])


CALLS = {"probabilities": probabilities, "density": density, "shots": shots, "echo": echo,
         "job": job}


def outcomes(names, gates, references):
    return {name: CALLS[name](gates, references) for name in names}


def say(who, status, result):
    print(json.dumps({"who": who, "status": status, "outcomes": result}), flush=True)


def status_of(wait_status):
    return os.waitstatus_to_exitcode(wait_status)


def in_child(names, gates, references, write):
    """The child's part: its outcomes to `write`, within the time limit."""
    signal.alarm(LIMIT)
    try:
        text = json.dumps(outcomes(names, gates, references))
    except BaseException as error:  # noqa: B902 -- reported, whatever it is
        text = json.dumps({"error": repr(error)})
    os.write(write, text.encode())
    signal.alarm(0)


def read_all(read):
    chunks = []
    while chunk := os.read(read, 65536):
        chunks.append(chunk)
    os.close(read)
    return json.loads(b"".join(chunks) or b"null")


def fork_and_call(names, gates, references, depth=1):
    """Forks `depth` times, each child calling, then forking the next, and
    returns the last child's exit status and outcomes (where they agree with
    every other child's)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        if depth > 1:
            signal.alarm(LIMIT)
            mine = outcomes(names, gates, references)
            status, result = fork_and_call(names, gates, references, depth - 1)
            os.write(write, json.dumps(result if result == mine else [mine, result]).encode())
            os._exit(status)
        in_child(names, gates, references, write)
        os._exit(0)
    os.close(write)
    result = read_all(read)
    _, wait_status = os.waitpid(pid, 0)
    return status_of(wait_status), result


def fork_from_a_thread(names, gates, references):
    ended = []
    thread = threading.Thread(target=lambda: ended.append(fork_and_call(names, gates, references)))
    thread.start()
    thread.join()
    return ended[0]


def pool_worker(name):
    # A fork pool's worker: the inputs came with the fork.
    return name, CALLS[name](GATES, REFERENCES)


def through_a_pool(names, gates, references):
    with multiprocessing.get_context("fork").Pool(2) as pool:
        try:
            done = pool.map_async(pool_worker, list(names) * 2).get(LIMIT)
        except multiprocessing.TimeoutError:
            return "timeout", None
    result = {}
    for name, outcome in done:
        # Both workers' outcomes of a call must agree.
        result[name] = outcome if result.get(name, outcome) == outcome else "workers differ"
    return 0, result


def through_preexec(names, gates, references):
    read, write = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", "pass"],
                             preexec_fn=lambda: in_child(names, gates, references, write))
    os.close(write)
    result = read_all(read)
    return child.wait(LIMIT), result


WAYS = {"fork": fork_and_call, "thread": fork_from_a_thread,
        "nested": lambda *args: fork_and_call(*args, depth=2), "pool": through_a_pool,
        "popen": through_preexec}

if __name__ == "__main__" and sys.argv[1] == "echo":
    print(echo(load(sys.argv[2])[0], None))
elif __name__ == "__main__":
    way, before, cases, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(",")
    GATES, REFERENCES = load(cases)
    if before == "calls":
        say("parent", 0, outcomes(names, GATES, REFERENCES))
    elif before == "job":
        say("parent job", 0, outcomes(["job"], GATES, REFERENCES))
    elif before == "running":
        # The fork comes while the backend's worker splits.
        backend = vl.BackendV2()
        running = echo_run(GATES, backend)
        while running.status() != vl.JobStatus.RUNNING:
            time.sleep(0.001)
    status, result = WAYS[way](names, GATES, REFERENCES)
    if before == "running":
        running.wait_for_final_state(LIMIT, 0, lambda *args: None)
        say("parent job", 0, {"job": running.error_message() or echoed(running.result().get_counts())})
    say("child", status, result)
    if before != "calls":
        say("parent", 0, outcomes(names, GATES, REFERENCES))
