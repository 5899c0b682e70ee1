"""Shared timing helper of the Python benchmarks."""
import json
import math
import os
import random
import subprocess
import sys
import time


def best_of(repeats, run):
    """The shortest of `repeats` timed calls of `run`, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def load_average():
    """The system's load averages over 1, 5 and 15 minutes, as one text."""
    return " ".join(f"{load:.2f}" for load in os.getloadavg())


def run_worker(script, pythonpath, *args):
    """`script --worker args` in a process of its own, with the module
    found first at `pythonpath` where one is given: the JSON its last line
    prints, or None (its errors shown) where it failed."""
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, os.path.abspath(script), "--worker", *map(str, args)],
                         env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.stderr.write(out.stderr[-2000:])
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def random_brickwork(vl, n, layers, seed):
    """`layers` layers of random u gates, each followed by CX on alternating
    neighbours, the same for the same seed."""
    qc = vl.QuantumCircuit(n)
    rng = random.Random(seed)
    for layer in range(layers):
        for q in range(n):
            qc.u(*(rng.uniform(-math.pi, math.pi) for _ in range(3)), q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    return qc
