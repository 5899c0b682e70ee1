"""Qubits, bits and angles given as the module takes them: any integer, any
number, and any sequence of them, numpy's arrays too (make test-stubs checks
the types; test_stub_lines.py runs the lines)."""
import numpy as np

import VelorinLib as vl


def build() -> vl.QuantumCircuit:
    qubits = vl.QuantumRegister(np.int64(4), "q")
    qc = vl.QuantumCircuit(qubits, vl.ClassicalRegister(4, "c"))
    pair = vl.QuantumCircuit(2, name="pair")
    pair.cx(0, 1)
    qc.h((0, 1))
    qc.barrier((0, 1, 2))
    qc.compose(pair, qubits=(2, 3), inplace=True)
    qc.mcx(range(3), 3)
    qc.measure(range(2))
    qc.cx(np.int64(0), np.int64(1))
    qc.h([0, 1])
    qc.measure(2, 2)
    # And the like.
    qc.cx(np.int32(1), 2).c_if(np.uint8(0), np.int64(1))
    qc.measure(range(2, 4), (2, 3))
    qc.append(pair.to_gate(), (1, 2), ())
    qc.mcx((0, 1), np.int16(2), ancilla_qubits=())
    qc.delay(np.int64(5), (0, 3))
    qc.reset(range(1))
    qc.compose(pair, qubits=range(2), clbits=(), front=True, inplace=True)
    qc.x(qubits[np.int64(1)])
    qc.to_gate(param_vector=(0.5, 1))
    # numpy's floats for angles, its arrays for lists.
    qc.cp(np.float32(0.5), 0, 1)
    qc.mcx(np.array([0, 1]), 2)
    return qc


def counts(qc: vl.QuantumCircuit) -> dict[str, int]:
    result = vl.BackendV2().run(qc, np.int64(8), True).result()
    assert len(result.get_probabilities(np.int64(0))) == 16
    return result.get_counts()
