"""velorin_dask.expectation_values: a sweep on a local cluster against local
reads and a dense reference, the observable refused before anything is
submitted, and the bookkeeping of values on a fake cluster."""
import fractions
import pickle

import numpy as np
import pytest

import VelorinLib as vl
from conftest import fresh_seeds
from dense_reference import random_circuit, record, reference_state

distributed = pytest.importorskip("distributed")
import velorin_dask  # noqa: E402
from velorin_dask import _work  # noqa: E402
from test_dask_work import FakeCluster, drive  # noqa: E402

pytestmark = pytest.mark.python_side

PAULIS = {
    "I": np.eye(2),
    "X": np.array([[0, 1], [1, 0]]),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.diag([1, -1]),
}


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
        host="127.0.0.1",
    ) as cluster, distributed.Client(cluster) as active:
        yield active


def local_run(circuit):
    return vl.BackendV2().run(circuit, shots=1, mode="sync", quiet=True).result()


def sweep(rng, widths):
    """Random circuits, long-range gates among them, and their dense states."""
    circuits, states = [], []
    for n in widths:
        ops = random_circuit(rng, n, depth=int(rng.integers(10, 40)))
        qc = vl.QuantumCircuit(n)
        record(qc, ops)
        circuits.append(qc)
        states.append(reference_state(n, ops))
    return circuits, states


def sparse_terms(rng, width, count, complex_coefficients):
    terms = []
    for _ in range(count):
        size = int(rng.integers(1, min(width, 3) + 1))
        qubits = [int(q) for q in rng.choice(width, size=size, replace=False)]
        paulis = "".join(rng.choice(list("XYZ"), size=size))
        coefficient = float(rng.normal())
        if complex_coefficients:
            coefficient = complex(coefficient, float(rng.normal()))
        terms.append((paulis, qubits, coefficient))
    return terms


def as_strings(terms, width):
    """The same terms as (Pauli string, coefficient) pairs, highest qubit first."""
    pairs = []
    for paulis, qubits, coefficient in terms:
        text = ["I"] * width
        for pauli, qubit in zip(paulis, qubits):
            text[width - 1 - qubit] = pauli
        pairs.append(("".join(text), coefficient))
    return pairs


def dense_value(psi, terms):
    n = int(np.log2(psi.size))
    total = 0j
    for paulis, qubits, coefficient in terms:
        # Bit q of an index is qubit q: the tensor's first axis is the highest qubit.
        acted = psi.reshape([2] * n)
        for pauli, qubit in zip(paulis, qubits):
            axis = n - 1 - qubit
            acted = np.moveaxis(np.tensordot(PAULIS[pauli], acted, axes=(1, axis)), 0, axis)
        total += coefficient * np.vdot(psi, acted.reshape(-1))
    return total


@pytest.mark.parametrize("form", ["sparse, mixed widths", "strings", "complex", "one string"])
@pytest.mark.parametrize("seed", fresh_seeds(1, "dask expectation sweep"))
def test_a_sweep_of_12_circuits_equals_the_local_values(client, form, seed):
    rng = np.random.default_rng(seed)
    widths = [int(w) for w in rng.integers(4, 10, size=12)] if form == "sparse, mixed widths" else [7] * 12
    circuits, states = sweep(rng, widths)
    terms = sparse_terms(rng, min(widths), 12, form == "complex")
    if form == "strings":
        observable = as_strings(terms, 7)
    elif form == "one string":
        observable = "XYZIIZX"
        terms = [("XYZZX", [6, 5, 4, 1, 0], 1.0)]
    else:
        observable = terms
    values = velorin_dask.expectation_values(circuits, observable, client=client)
    assert len(values) == 12
    for index, (circuit, value, psi) in enumerate(zip(circuits, values, states)):
        here = local_run(circuit)
        local = here.get_expectation_value(observable)
        assert type(value) is type(local) is (complex if form == "complex" else float), index
        assert value == local, index
        # The read's own bound covers what truncation dropped.
        _, bound = here.get_expectation_value(observable, bound=True)
        exact = dense_value(psi, terms)
        if form != "complex":
            assert abs(exact.imag) < 1e-12
            exact = exact.real
        assert abs(value - exact) <= bound + 1e-9, (index, value, exact, bound)


@pytest.mark.parametrize("observable,late", [
    ("XZQ", False),
    ("XZ", False),
    ([], False),
    ([("ZZ", [0, 0], 1.0)], False),
    ([("ZZ", [0], 1.0)], False),
    ([("Z", [0], "one")], False),
    ([("Z", [0], float("nan"))], False),
    ([("ZZZZ", 1.0)], False),
    # Fits the first circuit (3 qubits), not the fourth (2 qubits).
    ([("Z", [2], 1.0)], True),
    (5, False),
    (iter([("ZZZ", 1.0)]), False),
])
def test_a_bad_observable_raises_the_local_error_before_anything_is_submitted(client, observable, late):
    circuits = [vl.QuantumCircuit(3)] * 3 + [vl.QuantumCircuit(2)] * 2
    for circuit in circuits:
        circuit.h(0)
    refusing = circuits[3] if late else circuits[0]
    with pytest.raises((TypeError, ValueError, RuntimeError)) as local:
        local_run(refusing).get_expectation_value(observable)
    transitions = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter)
    with pytest.raises(type(local.value)) as there:
        velorin_dask.expectation_values(circuits, observable, client=client)
    assert type(there.value) is type(local.value)
    assert str(there.value) == ("circuit 3: " if late else "") + str(local.value)
    assert there.value.__context__ is None or there.value.__context__ is there.value.__cause__
    assert client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter) == transitions


@pytest.mark.parametrize("circuits,kwargs,error,text", [
    (vl.QuantumCircuit(2), {}, TypeError, "circuits must be a sequence of QuantumCircuit; for one"),
    ([vl.QuantumCircuit(2), "qc"], {}, TypeError, "circuit 1: a QuantumCircuit is required"),
    ([vl.QuantumCircuit(2)], {"performance": "fast"}, RuntimeError, 'Invalid input for "mode".'),
    ([vl.QuantumCircuit(2)], {"timeout": -1}, ValueError, "timeout must be >= 0 seconds"),
])
def test_bad_arguments_raise_as_in_run(client, circuits, kwargs, error, text):
    with pytest.raises(error, match="^" + text.replace("(", r"\(").replace(".", r"\.")):
        velorin_dask.expectation_values(circuits, "ZZ", client=client, **kwargs)


class Half:
    """A number of the caller's own, which a worker could not load."""

    def __float__(self):
        return 0.5


def test_coefficients_and_qubits_of_any_number_type_read_as_here(client):
    circuits = [vl.QuantumCircuit(2) for _ in range(3)]
    for index, circuit in enumerate(circuits):
        circuit.ry(0.3 * index, 1)
    observable = [("Z", [np.int64(1)], fractions.Fraction(3, 2)), ("X", (True + 0,), np.float32(1.0)),
                  ("ZZ", [0, 1], complex(2, 0)), ("Z", [0], Half())]
    values = velorin_dask.expectation_values(iter(circuits), observable, client=client)
    assert values == [local_run(circuit).get_expectation_value(observable) for circuit in circuits]
    assert all(type(value) is float for value in values)
    assert values == pytest.approx([3.5 * np.cos(0.3 * i) + np.sin(0.3 * i) + 0.5 for i in range(3)], abs=1e-12)
    assert velorin_dask.expectation_values([], "Z", client=client) == []


def test_a_failing_circuit_raises_its_own_error_with_its_index(client):
    bad = vl.QuantumCircuit(2)
    bad.rx(float("nan"), 0)
    circuits = [vl.QuantumCircuit(2)] * 4 + [bad]
    with pytest.raises(RuntimeError) as info:
        velorin_dask.expectation_values(circuits, "ZZ", client=client)
    assert str(info.value) == "circuit 4: Invalid Parameter passed to the gate instruction."


@pytest.mark.parametrize("seed", fresh_seeds(2, "fake expectation values"))
def test_values_come_back_in_order_from_tasks_cut_short(seed, monkeypatch):
    rng = np.random.default_rng(seed)
    # Every task ends after its first circuit: the rest goes out again.
    monkeypatch.setattr(_work, "TASK_BUDGET", 0.0)
    count = int(rng.integers(10, 40))
    circuits = []
    for index in range(count):
        qc = vl.QuantumCircuit(6)
        for q in range(6):
            if index >> q & 1:
                qc.x(q)
        circuits.append(qc)
    observable = [("Z", [q], float(2**q)) for q in range(6)]
    work = drive(FakeCluster(rng, threads=int(rng.integers(1, 4))),
                 _work.Expectations(circuits, pickle.dumps(observable), None))
    # Qubit q in 1 turns its term from +2**q to -2**q.
    assert work.results == [63.0 - 2 * (index % 64) for index in range(count)]


@pytest.mark.parametrize("progress,shown", [(True, True), (False, False)])
def test_progress_bar(client, capfd, progress, shown):
    velorin_dask.expectation_values([vl.QuantumCircuit(2)] * 3, "ZZ", client=client, progress=progress)
    assert ("3/3" in capfd.readouterr().err) == shown


def test_the_performance_mode_reaches_the_runs():
    work = _work.Expectations([vl.QuantumCircuit(2)] * 3, pickle.dumps("ZZ"), "no such performance")
    with pytest.raises(RuntimeError, match=r'^circuit [0-2]: Invalid input for "mode"'):
        drive(FakeCluster(np.random.default_rng(0)), work)
