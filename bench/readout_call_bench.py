"""The cost of one read-out call of a small register, side by side, through
the Python API.

For 8 to 12 qubits of a brickwork, the probabilities and the state vector
(and the density matrix up to 10 qubits), each read CALLS (200) times back
to back; in a fresh
process of this build and, when BENCH_BASELINE_DIR names the folder of a
reference build (`make bench BASELINE=<commit>`), of that build,
alternately, BENCH_REPEATS (3) times. Printed: the best of the repeats of
each call's median time, in microseconds, and this build's over the
reference's.
"""
import json
import math
import os
import statistics
import sys
import time

from timing import load_average, random_brickwork, run_worker

QUBITS = (8, 10, 12)
READ_OUTS = ("get_probabilities", "get_statevector", "get_densitymatrix")


def worker(calls):
    import VelorinLib as vl

    figures = {}
    for n in QUBITS:
        qc = random_brickwork(vl, n, 6, 2026 + n)
        result = vl.BackendV2().run(qc, mode="sync", quiet=True).result()
        for read_out in READ_OUTS:
            if read_out == "get_densitymatrix" and n > 10:
                continue
            call = getattr(result, read_out)
            call()
            times = []
            for _ in range(calls):
                start = time.perf_counter()
                call()
                times.append(time.perf_counter() - start)
            figures[f"{n} {read_out}"] = statistics.median(times)
    print(json.dumps(figures))


def main():
    calls = int(os.environ.get("BENCH_CALLS", "200"))
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    baseline = os.environ.get("BENCH_BASELINE_DIR", "")
    print(f"one read-out call, best of {repeats} medians of {calls}, microseconds; "
          f"load average {load_average()}"
          + (f"; reference: {baseline}" if baseline else "; no reference build (BASELINE=...)"))
    builds = [("this", None)] + ([("reference", baseline)] if baseline else [])
    best = {name: {} for name, _ in builds}
    for _ in range(repeats):
        for name, path in builds:
            figures = run_worker(__file__, path, calls) or {}
            for key, seconds in figures.items():
                best[name][key] = min(seconds, best[name].get(key, math.inf))
    print(f"{'read-out':<24} {'this':>9} {'reference':>10} {'ratio':>6}")
    for key, seconds in best["this"].items():
        other = best.get("reference", {}).get(key)
        print(f"{key:<24} {seconds * 1e6:9.1f} "
              + (f"{other * 1e6:10.1f} {seconds / other:6.2f}" if other else f"{'-':>10} {'-':>6}"),
              flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]))
    else:
        main()
