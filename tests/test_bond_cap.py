"""The bond cap of a run's performance mode: a bond that reaches it keeps exactly
that many Schmidt values, the largest, rescaled to a norm of 1, as the dense
state's own Schmidt decomposition across that cut says."""
import functools

import numpy as np
import pytest

import VelorinLib as vl
from conftest import sweep_beyond
from dense_reference import DROPPED, DenseState, GATES, record

N = 20
HALF = N // 2  # the cut between qubits HALF - 1 and HALF, the chain's middle bond
# Two-qubit distance that lifts the interaction measure past 2000, where the
# first three performance modes set their caps.
PADDING = [("cz", [], [N - 2, N - 1])] * 2000


def paired_ops(rng):
    """Pairs of qubits entangled across the middle with random Schmidt values,
    one pair at a time at the middle bond; every pair but the last moves out
    by swaps of neighbours (qubits k and N - 1 - k) before the next. Every
    two-qubit gate acts on neighbours and, but for the last, leaves at most 512
    values on every bond, each with a square far above the drop rule's; the
    last makes the middle bond need 1024. A random rotation of every qubit
    then spreads the state over all outcomes and leaves every cut's values."""
    ops = list(PADDING)
    for k in range(HALF):
        cos2 = rng.uniform(0.55, 0.8)
        ops += [("ry", [float(2 * np.arccos(np.sqrt(cos2)))], [HALF - 1]),
                ("cx", [], [HALF - 1, HALF])]
        if k < HALF - 1:
            ops += [("swap", [], [q - 1, q]) for q in range(HALF - 1, k, -1)]
            ops += [("swap", [], [q, q + 1]) for q in range(HALF, N - 1 - k)]
    ops += [("u", [float(a) for a in rng.uniform(-np.pi, np.pi, size=3)], [q]) for q in range(N)]
    return ops


@functools.lru_cache(maxsize=None)
def paired_state(seed):
    """The circuit's ops, and its state before the closing rotations as a
    matrix across the middle cut: rows for the qubits above it, columns for
    those below."""
    ops = paired_ops(np.random.default_rng(seed))
    state = DenseState(N)
    for name, angles, qubits in ops[len(PADDING):-N]:  # the padding leaves |0...0> as it is
        state.apply(GATES[name][2](*angles), qubits)
    return ops, state.vector().reshape(2 ** (N - HALF), 2 ** HALF)


def cut_state(ops, matrix, keep):
    """The outcome probabilities of the circuit's state with its `keep` largest
    Schmidt values across the middle cut kept, rescaled to a norm of 1. No row
    or column of the matrix holds two entries: each entry is a Schmidt value
    times a basis state on each side, and the closing rotations, one side's
    or the other's, change no value."""
    entries = matrix.reshape(-1)
    kept = np.zeros_like(entries)
    largest = np.argsort(-np.abs(entries), kind="stable")[:keep]
    kept[largest] = entries[largest] / np.linalg.norm(entries[largest])
    state = DenseState(N)
    state.psi = kept.reshape([2] * N)
    for name, angles, qubits in ops[-N:]:
        state.apply(GATES[name][2](*angles), qubits)
    return np.abs(state.vector()) ** 2


@pytest.mark.parametrize("performance,cap",
                         sweep_beyond([("HighestEfficiency", 512), ("BalancedAccuracy", 1024)], 1))
def test_a_bond_at_its_cap_keeps_exactly_the_cap(performance, cap):
    ops, matrix = paired_state(5)
    nonzero = np.abs(matrix) > 1e-12
    assert nonzero.sum(axis=0).max() == 1 and nonzero.sum(axis=1).max() == 1
    # The middle cut holds 1024 values, all above the drop rule, and the cap's
    # last kept value stands clear of the first dropped one.
    values = np.sort(np.abs(matrix[nonzero]))[::-1]
    assert len(values) == 1024 and values[-1] ** 2 > 100 * DROPPED
    if cap < len(values):
        assert values[cap - 1] > 1.02 * values[cap]
    expected = cut_state(ops, matrix, cap)
    # One value fewer or more than the cap moves some outcome well past the tolerance.
    for other in (cap - 1, cap + 1):
        if other <= len(values):
            assert np.max(np.abs(cut_state(ops, matrix, other) - expected)) > 1e-6

    qc = vl.QuantumCircuit(N)
    record(qc, ops)
    result = vl.BackendV2().run(qc, shots=1, mode="sync", performance=performance).result()
    probabilities = np.asarray(result.get_probabilities())
    np.testing.assert_allclose(probabilities, expected, rtol=0, atol=1e-10)
