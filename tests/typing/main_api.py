"""A program over the main API that the type checker must accept (make test-stubs)."""
import copy
import os
import pathlib
import pickle
from typing import Dict, List

import VelorinLib as vl

qr = vl.QuantumRegister(2, "q")
cr = vl.ClassicalRegister(2, "c")
qc = vl.QuantumCircuit(qr, cr, name="bell")
qc.h(0)
qc.cx(0, 1).c_if(cr, 1)
qc.u(0.1, 0.2, 0.3, 1)
qc.mcx([0], 1)
qc.measure(0, 0)
qc.measure_all()
inverse: vl.QuantumCircuit = qc.inverse()
ops: Dict[str, int] = qc.count_ops()
text: str = qc.qasm()
size: int = qc.size() + qc.depth()
twin: vl.QuantumCircuit = pickle.loads(pickle.dumps(qc))
again: vl.QuantumCircuit = copy.deepcopy(qc)

backend = vl.BackendV2()
job: vl.JobV1 = backend.run(qc, shots=100, mode="sync", performance="HighestAccuracy")
status: vl.JobStatus = job.status()
result: vl.Result = job.result()
counts: Dict[str, int] = result.get_counts()
memory: List[str] = result.get_memory()
probabilities: List[float] = result.get_probabilities()
state: List[complex] = vl.BackendV2().run(vl.QuantumCircuit(1), 1, True).result().get_statevector()
vl.job_monitor(job, 0, True)
print(len(counts), len(memory), len(probabilities), len(state), status, size, ops, text[:0])


def write_and_read(folder: pathlib.Path) -> vl.QuantumCircuit:
    """File names as open() takes them."""
    qc.qasm(filename=folder / "bell.qasm")
    qc.draw(filename=os.fsencode(folder / "bell.txt"))
    vl.BackendV2().run(qc, 10, True, 3, True, folder / "shots.txt")
    vl.qasm2().load(str(folder / "bell.qasm"))
    return vl.QuantumCircuit.from_qasm_file(folder / "bell.qasm")


def large_readouts(result: vl.Result) -> float:
    """The read-outs of a large state, in the forms they take."""
    energy = result.get_expectation_value([("ZZ", [0, 1], 1.0), ("IX", 0.7)])
    sparse = result.get_expectation_value([("Z", range(1), 2)], bound=True)
    one = result.get_expectation_value("XZ")
    amplitudes: List[complex] = result.get_amplitudes(["01", 3])
    entropies: List[float] = result.get_entanglement_entropy()
    bonds: List[int] = result.get_bond_dimensions()
    order: List[int] = result.get_chain_order()
    print(energy, sparse, one, amplitudes, entropies, bonds, order)
    return result.get_discarded_weight() + result.get_fidelity_estimate()
