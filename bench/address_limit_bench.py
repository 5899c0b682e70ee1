"""Runs under an address-space limit against runs without one, side by side.

Batch systems and clusters often set `ulimit -v` for every job; a limit far
beyond what a run maps must not slow it down. For each workload and limit
(BENCH_LIMITS_GIB, "64,8"), processes with the limit set before the module
loads alternate with processes without one, BENCH_ROUNDS (3) of each; every
process times BENCH_REPEATS (3) synchronous runs (of the small splits, 20
runs each time) and keeps the best; BENCH_WORKLOADS (names, comma-separated)
picks workloads. Printed:
the best time of each side and the ratio limited / unlimited of the bests,
with the spread of the ratios round by round. When BENCH_BASELINE_DIR names
the folder of a reference build (`make bench BASELINE=<commit>`), its ratios
are printed beside.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "side_by_side"))
from workloads import brickwork  # noqa: E402

from timing import load_average  # noqa: E402

# name: (qubits, depth, runs timed together). Brickworks of depth 10 keep
# every bond at 32 or below: many small splits, side by side on the gate
# layers' team, each a call into the BLAS library.
WORKLOADS = {"brickwork 30x16": (30, 16, 1), "brickwork 40x16": (40, 16, 1),
             "small splits 96x10": (96, 10, 20)}


def worker(limit, name, repeats):
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    import VelorinLib as vl

    qubits, depth, runs = WORKLOADS[name]
    n, gates = brickwork(qubits, depth)
    qc = vl.QuantumCircuit(n)
    for gate, qubits, params in gates:
        getattr(qc, gate)(*params, *qubits)
    qc.measure_all()
    backend = vl.BackendV2()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(runs):
            job = backend.run(qc, shots=1, mode="sync")
            assert job.done()
        best = min(best, time.perf_counter() - start)
    print(json.dumps({"best": best}))


def run_worker(limit, name, repeats, pythonpath):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--worker", str(limit), name, str(repeats)],
        env=env, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        sys.stderr.write(out.stderr[-2000:])
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])["best"]


def compare(limit, name, rounds, repeats, pythonpath):
    """Best limited and unlimited times and the ratios round by round."""
    limited, unlimited, ratios = [], [], []
    for _ in range(rounds):
        with_limit = run_worker(limit, name, repeats, pythonpath)
        without = run_worker(0, name, repeats, pythonpath)
        if with_limit is None or without is None:
            return None
        limited.append(with_limit)
        unlimited.append(without)
        ratios.append(with_limit / without)
    return min(limited), min(unlimited), ratios


def fmt(outcome):
    if outcome is None:
        return f"{'failed':>40}"
    limited, unlimited, ratios = outcome
    return (f"{limited:8.3f} {unlimited:8.3f} {limited / unlimited:6.2f}x"
            f" ({min(ratios):.2f}-{max(ratios):.2f})")


def main():
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    limits = [float(g) for g in os.environ.get("BENCH_LIMITS_GIB", "64,8").split(",") if g.strip()]
    baseline = os.environ.get("BENCH_BASELINE_DIR", "")
    print(f"address-space limit against none, best of {repeats} runs in each of {rounds} "
          f"processes a side, seconds; load average {load_average()}"
          + (f"; reference: {baseline}" if baseline else ""))
    header = f"{'workload':<18} {'limit':>6} {'limited':>8} {'none':>8} {'ratio':>7} {'(rounds)':>11}"
    if baseline:
        header += f" | {'reference: limited, none, ratio (rounds)':>40}"
    print(header)
    picked = [name.strip() for name in os.environ.get("BENCH_WORKLOADS", "").split(",") if name.strip()]
    for name in picked or WORKLOADS:
        for gib in limits:
            limit = int(gib * 2**30)
            line = f"{name:<18} {gib:>4g}GB {fmt(compare(limit, name, rounds, repeats, None))}"
            if baseline:
                line += f" | {fmt(compare(limit, name, rounds, repeats, baseline))}"
            print(line, flush=True)
    print(f"load average at the end {load_average()}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    else:
        main()
