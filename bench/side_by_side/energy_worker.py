"""Times a run plus the Ising energy of one workload in this process and
prints one JSON line.

usage: energy_worker.py velorin|quimb WORKLOAD
Both sides drop, at each split, the Schmidt values whose square is at most
1e-8: ours in the performance mode without a bond cap ("Liberal"), quimb's
CircuitMPS with the cutoff 1e-4 on the values themselves ("abs"). A small
circuit goes through the same path first, so that what a process does once
(loading compiled kernels, starting threads) is not timed. The time covers
recording the circuit, the run and the energy; quimb's is its circuit (the
run) and the faster of its two expectation read-outs of an MPS: all terms at
once (compute_local_expectation) or one term at a time on the circuit
(local_expectation, which moves the canonical centre in place).
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from worker import quimb_circuit, velorin_circuit  # noqa: E402
from workloads import ENERGY_WORKLOADS, brickwork, ising_terms  # noqa: E402

DROPPED = 1e-8
WARM_UP = brickwork(6, 4)


def velorin_energy(n, gates):
    import VelorinLib as vl

    terms = [(paulis, list(qubits), coefficient) for paulis, qubits, coefficient in ising_terms(n)]
    backend = vl.BackendV2()

    start = time.perf_counter()
    qc = velorin_circuit(vl, n, gates)
    result = backend.run(qc, shots=1, mode="sync", quiet=True, performance="Liberal").result()
    ran = time.perf_counter()
    value = complex(result.get_expectation_value(terms))
    done = time.perf_counter()
    _, bound = result.get_expectation_value(terms, bound=True)
    return {"seconds": done - start, "run": ran - start, "read": done - ran, "energy": [value.real, value.imag],
            "bound": bound, "max_bond": max(result.get_bond_dimensions(), default=1)}


def quimb_energy(n, gates):
    import numpy as np
    import quimb.tensor as qtn

    z, x = np.diag([1.0, -1.0]), np.array([[0.0, 1.0], [1.0, 0.0]])
    paulis = {"ZZ": np.kron(z, z), "X": x}
    terms = {(qubits if len(qubits) > 1 else qubits[0]): coefficient * paulis[names]
             for names, qubits, coefficient in ising_terms(n)}

    start = time.perf_counter()
    circ = quimb_circuit(qtn.CircuitMPS(n, cutoff=DROPPED ** 0.5, gate_opts={"cutoff_mode": "abs"}), gates)
    ran = time.perf_counter()
    together = circ.psi.compute_local_expectation(terms)
    between = time.perf_counter()
    one_by_one = sum(circ.local_expectation(operator, where) for where, operator in terms.items())
    done = time.perf_counter()
    value = complex(together)
    read = min(between - ran, done - between)
    return {"seconds": (ran - start) + read, "run": ran - start, "read": read,
            "energy": [value.real, value.imag], "other_read": abs(complex(one_by_one) - value),
            "bound": None, "max_bond": circ.psi.max_bond(), "fidelity_estimate": float(circ.fidelity_estimate())}


def main():
    which, workload = sys.argv[1], sys.argv[2]
    measure = velorin_energy if which == "velorin" else quimb_energy
    measure(*WARM_UP)
    n, gates = ENERGY_WORKLOADS[workload]()
    print(json.dumps(measure(n, gates)))


if __name__ == "__main__":
    main()
