"""A parent's read-out right after a fork against the same read-out in steady
state, through the Python API.

In a fresh process of this build and, when BENCH_BASELINE_DIR names the
folder of a reference build (`make bench BASELINE=<commit>`), of that build,
interleaved: a 20-qubit brickwork's probabilities read BENCH_REPEATS (15)
times back to back, then as many times each right after a fork whose child
exits at once. Printed: the median of each, in seconds, and their ratio.
"""
import json
import os
import statistics
import sys
import time

from timing import load_average, random_brickwork, run_worker

QUBITS = 20


def worker(repeats):
    import VelorinLib as vl

    qc = random_brickwork(vl, QUBITS, 4, 2026)
    result = vl.BackendV2().run(qc, mode="sync", quiet=True).result()

    def timed():
        start = time.perf_counter()
        result.get_probabilities()
        return time.perf_counter() - start

    timed()
    steady = [timed() for _ in range(repeats)]
    after = []
    for _ in range(repeats):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        after.append(timed())
    print(json.dumps({"steady": statistics.median(steady), "after": statistics.median(after)}))


def main():
    repeats = int(os.environ.get("BENCH_REPEATS", "15"))
    baseline = os.environ.get("BENCH_BASELINE_DIR", "")
    print(f"read-outs of {QUBITS} qubits after a fork, medians of {repeats}, seconds; "
          f"load average {load_average()}"
          + (f"; reference: {baseline}" if baseline else "; no reference build (BASELINE=...)"))
    print(f"{'build':<10} {'steady':>8} {'after':>8} {'ratio':>6}")
    for name, path in [("this", None)] + ([("reference", baseline)] if baseline else []):
        runs = run_worker(__file__, path, repeats)
        if runs is None:
            print(f"{name:<10} {'-':>8} {'-':>8} {'-':>6}")
            continue
        print(f"{name:<10} {runs['steady']:8.3f} {runs['after']:8.3f} "
              f"{runs['after'] / runs['steady']:6.2f}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(int(sys.argv[2]))
    else:
        main()
