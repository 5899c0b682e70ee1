"""Run plus energy, side by side with quimb's MPS circuits (BENCH_QUIMB_PYTHON).

For each workload, a run and its transverse-field Ising energy, sum Z_i Z_(i+1)
+ 0.7 sum X_i, each side with its own expectation read-out at the same
truncation (see side_by_side/energy_worker.py), each measurement in a fresh
process, the two sides interleaved; median of BENCH_REPEATS (5). Printed:
the seconds of each side, how many times longer quimb took, and whether that
is the 10 times we hold ourselves to; each side's run and read apart; then the two energies, their
difference, our read's bound on its error from what truncation dropped, and
the largest bond of each side's state.

Both sides get BENCH_THREADS threads (1 by default) for OpenMP and their BLAS:
quimb with every core's BLAS threads on a busy machine can take minutes for
what takes a second on one. BENCH_ONLY=a,b keeps the workloads whose names
contain one of the texts.
"""
import json
import os
import statistics
import subprocess
import sys

from timing import load_average

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "side_by_side"))
from workloads import ENERGY_WORKLOADS  # noqa: E402

WORKER = os.path.join(HERE, "side_by_side", "energy_worker.py")
TIMEOUT = float(os.environ.get("BENCH_QUIMB_TIMEOUT", "120"))
# Ours takes at most this share of quimb's time on every workload.
TARGET_SHARE = 0.1


THREAD_SETTINGS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS")


def measure(python, which, workload, threads):
    env = dict(os.environ, **{name: threads for name in THREAD_SETTINGS})
    try:
        out = subprocess.run([python, WORKER, which, workload], env=env, capture_output=True, text=True,
                             timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        sys.stderr.write(out.stderr[-2000:])
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    quimb = os.environ.get("BENCH_QUIMB_PYTHON", "")
    if not quimb or not os.path.exists(quimb):
        print("energy side by side: quimb not installed (BENCH_QUIMB_PYTHON), skipped")
        return
    repeats = int(os.environ.get("BENCH_REPEATS", "5"))
    threads = os.environ.get("BENCH_THREADS", "1")
    only = [t.strip() for t in os.environ.get("BENCH_ONLY", "").split(",") if t.strip()]
    names = [name for name in ENERGY_WORKLOADS if not only or any(t in name for t in only)]
    print(f"run plus Ising energy, seconds, median of {repeats}, each in its own process, interleaved, "
          f"{threads} thread(s) a side; load {load_average()}")
    print(f"{'workload':<18} {'ours':>8} {'quimb':>8} {'quimb/ours':>11}  {'run + energy (ours | quimb)':>31}  "
          f"{'energy (ours)':>18} {'|difference|':>12} {'our bound':>10} {'bonds':>9}")
    for name in names:
        runs = {"velorin": [], "quimb": []}
        for _ in range(repeats):
            runs["velorin"].append(measure(sys.executable, "velorin", name, threads))
            runs["quimb"].append(measure(quimb, "quimb", name, threads))
        if not all(runs["velorin"]) or not all(runs["quimb"]):
            print(f"{name:<18} failed")
            continue
        ours = statistics.median(r["seconds"] for r in runs["velorin"])
        theirs = statistics.median(r["seconds"] for r in runs["quimb"])
        mine, peer = runs["velorin"][0], runs["quimb"][0]
        energy = complex(*mine["energy"])
        difference = abs(energy - complex(*peer["energy"]))
        bound = mine["bound"]
        verdict = "ok" if ours <= TARGET_SHARE * theirs else "SLOW"
        # Each side lies within about our bound of the exact energy: both drop the same values.
        agree = "agree" if difference <= 2 * bound + 1e-9 else "DIFFER"
        parts = " | ".join(f"{statistics.median(r['run'] for r in runs[side]):.4f} + "
                           f"{statistics.median(r['read'] for r in runs[side]):.4f}" for side in runs)
        print(f"{name:<18} {ours:8.4f} {theirs:8.4f} {theirs / ours:9.1f}x {verdict:<4} {parts:>31}  "
              f"{energy.real:18.12f} {difference:12.2e} {bound:10.2e} {mine['max_bond']:>4}/{peer['max_bond']:<4} "
              f"{agree}", flush=True)


if __name__ == "__main__":
    main()
