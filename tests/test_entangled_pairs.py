"""Two-qubit gates of every kind that may double a bond, in a brickwork that
grows the chain's bonds, against the dense state: the engine splits a pair
whose gate one qubit controls through the gate's factors (where the middle
bond is narrower than its neighbours, as while the bonds grow), and every
other pair whole."""
import numpy as np
import pytest

import VelorinLib as vl
from conftest import fresh_seeds, sweep_beyond
from dense_reference import GATES, ROUNDING_OF_A_RUN, drop_rule_drift, operator_rank, record

N = 12
DEPTH = 10


def rank_two(name):
    arity, n_angles, matrix = GATES[name]
    return arity == 2 and operator_rank(matrix(*[0.3] * n_angles)) == 2


RANK_TWO = sorted(name for name in GATES if rank_two(name))


def mixed_brickwork(rng):
    """Random one-qubit gates, then on each pair of the layer a random kind of
    RANK_TWO in a random orientation."""
    ops = []
    for layer in range(DEPTH):
        ops += [("u", [float(a) for a in rng.uniform(-np.pi, np.pi, 3)], [q]) for q in range(N)]
        for q in range(layer % 2, N - 1, 2):
            name = str(rng.choice(RANK_TWO))
            # Angles far from 0, so that each gate entangles its pair well.
            angles = [float(a) for a in rng.uniform(np.pi / 2, 3 * np.pi / 2, size=GATES[name][1])]
            ops.append((name, angles, [q, q + 1] if rng.random() < 0.5 else [q + 1, q]))
    return ops


def test_the_kinds_cover_controls_on_either_side_and_others():
    assert {"cx", "cy", "cz", "ch", "cp", "crx", "cry", "crz", "rzz", "rxx", "ryy"} <= set(RANK_TWO)


@pytest.mark.parametrize("seed", sweep_beyond(fresh_seeds(16, "entangled pairs"), 3))
def test_a_brickwork_of_every_bond_doubling_kind_reads_as_the_dense_state(seed):
    rng = np.random.default_rng(seed)
    ops = mixed_brickwork(rng)
    # A controlled rotation by a small angle makes a small Schmidt value,
    # which the engine may drop or keep: either is within the drift.
    expected, drift = drop_rule_drift(N, ops, either_way=True)
    qc = vl.QuantumCircuit(N)
    record(qc, ops)
    result = vl.BackendV2().run(qc, shots=1, mode="sync", quiet=True).result()
    np.testing.assert_allclose(np.array(result.get_statevector()), expected,
                               atol=ROUNDING_OF_A_RUN + drift)
