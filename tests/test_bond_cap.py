"""The bond cap of a run's performance mode: a bond that reaches it keeps exactly
that many Schmidt values, the largest, rescaled to a norm of 1, as the dense
state's own Schmidt decomposition across that cut says."""
import functools

import numpy as np
import pytest

import VelorinLib as vl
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
    ops = paired_ops(np.random.default_rng(seed))
    state = DenseState(N)
    for name, angles, qubits in ops[len(PADDING):]:  # the padding leaves |0...0> as it is
        state.apply(GATES[name][2](*angles), qubits)
    # Rows: the qubits above the cut; columns: those below.
    u, s, vh = np.linalg.svd(state.vector().reshape(2 ** (N - HALF), 2 ** HALF),
                             full_matrices=False)
    return ops, u, s, vh


def truncated_probabilities(u, s, vh, keep):
    """Outcome probabilities of the state cut to its `keep` largest Schmidt values."""
    kept = (u[:, :keep] * s[:keep]) @ vh[:keep]
    return np.abs(kept.reshape(-1)) ** 2 / np.sum(s[:keep] ** 2)


@pytest.mark.parametrize("performance,cap", [("HighestEfficiency", 512), ("BalancedAccuracy", 1024)])
def test_a_bond_at_its_cap_keeps_exactly_the_cap(performance, cap):
    ops, u, s, vh = paired_state(5)
    # The state's middle cut holds 1024 values, all above the drop rule, and
    # the cap's last kept value stands clear of the first dropped one.
    assert len(s) == 1024 and s[-1] ** 2 > 100 * DROPPED
    if cap < len(s):
        assert s[cap - 1] > 1.02 * s[cap]
    expected = truncated_probabilities(u, s, vh, cap)
    # One value fewer or more than the cap moves some outcome well past the tolerance.
    for other in (cap - 1, cap + 1):
        if other <= len(s):
            assert np.max(np.abs(truncated_probabilities(u, s, vh, other) - expected)) > 1e-6

    qc = vl.QuantumCircuit(N)
    record(qc, ops)
    result = vl.BackendV2().run(qc, shots=1, mode="sync", performance=performance).result()
    probabilities = np.asarray(result.get_probabilities())
    np.testing.assert_allclose(probabilities, expected, rtol=0, atol=1e-10)
