"""A host under a limit on tasks with room to spare, whose splits are large
enough for the BLAS library to work on several threads.

    python blas_limit_host.py CGROUP

Joins the pids cgroup CGROUP ("none": no limit), its pids.max set to the
tasks it has and 64 more, then runs a small circuit and a large one, each
followed by a wait until the module's idle helpers have ended. Prints one
line of JSON: the tasks of the process after each, and the large run's
largest bond.
"""
import json
import os
import signal
import sys
import time

import numpy as np

import VelorinLib as vl

IDLE_HELPERS_END = 3.6  # seconds: idle helpers end after three


def tasks():
    return len(os.listdir("/proc/self/task"))


def brickwork(n, depth):
    rng = np.random.default_rng(7)
    qc = vl.QuantumCircuit(n)
    for layer in range(depth):
        for q in range(n):
            qc.ry(float(rng.uniform(0, 3)), q)
            qc.rz(float(rng.uniform(0, 3)), q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    return qc


def settled_after(qc):
    result = vl.BackendV2().run(qc, shots=1, mode="sync", performance="Liberal").result()
    time.sleep(IDLE_HELPERS_END)
    return tasks(), max(result.get_bond_dimensions())


def main():
    signal.alarm(120)
    if sys.argv[1] != "none":
        with open(os.path.join(sys.argv[1], "cgroup.procs"), "w") as file:
            file.write(str(os.getpid()))
        with open(os.path.join(sys.argv[1], "pids.max"), "w") as file:
            file.write(str(tasks() + 64))
    small, _ = settled_after(brickwork(6, 4))
    large, bond = settled_after(brickwork(18, 24))
    print(json.dumps({"small": small, "large": large, "bond": bond}))


if __name__ == "__main__":
    main()
