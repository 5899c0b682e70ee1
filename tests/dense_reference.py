"""A small dense state-vector simulator written independently of the engine.

Index convention: bit q of a basis index is qubit q. A two-qubit matrix is
indexed b0 + 2*b1, b0 being the first qubit the gate is given.
"""
import math

import numpy as np

S2 = 1 / np.sqrt(2)
I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.diag([1, -1]).astype(complex)
H = S2 * np.array([[1, 1], [1, -1]], dtype=complex)


def rx(t):
    return np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]])


def ry(t):
    return np.array([[np.cos(t / 2), -np.sin(t / 2)], [np.sin(t / 2), np.cos(t / 2)]], dtype=complex)


def rz(t):
    return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])


def phase(t):
    return np.diag([1, np.exp(1j * t)])


def u(t, p, l):
    return np.array(
        [
            [np.cos(t / 2), -np.exp(1j * l) * np.sin(t / 2)],
            [np.exp(1j * p) * np.sin(t / 2), np.exp(1j * (p + l)) * np.cos(t / 2)],
        ]
    )


def controlled(m):
    """Control is the first qubit (b0)."""
    out = np.eye(4, dtype=complex)
    for j in range(2):
        for k in range(2):
            out[1 + 2 * j, 1 + 2 * k] = m[j, k]
    return out


def pair(a, b):
    """a acts on the first qubit (b0), b on the second (b1)."""
    return np.kron(b, a)


def expm_herm(generator, t):
    w, v = np.linalg.eigh(generator)
    return v @ np.diag(np.exp(-0.5j * t * w)) @ v.conj().T


SWAP = np.eye(4, dtype=complex)[[0, 2, 1, 3]]

# name -> (number of qubits, number of angles, matrix from angles)
GATES = {
    "h": (1, 0, lambda: H),
    "x": (1, 0, lambda: X),
    "y": (1, 0, lambda: Y),
    "z": (1, 0, lambda: Z),
    "s": (1, 0, lambda: phase(np.pi / 2)),
    "sdg": (1, 0, lambda: phase(-np.pi / 2)),
    "t": (1, 0, lambda: phase(np.pi / 4)),
    "tdg": (1, 0, lambda: phase(-np.pi / 4)),
    "sx": (1, 0, lambda: 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])),
    "rx": (1, 1, rx),
    "ry": (1, 1, ry),
    "rz": (1, 1, rz),
    "p": (1, 1, phase),
    "u": (1, 3, u),
    "cx": (2, 0, lambda: controlled(X)),
    "cy": (2, 0, lambda: controlled(Y)),
    "cz": (2, 0, lambda: controlled(Z)),
    "ch": (2, 0, lambda: controlled(H)),
    "cp": (2, 1, lambda t: controlled(phase(t))),
    "crx": (2, 1, lambda t: controlled(rx(t))),
    "cry": (2, 1, lambda t: controlled(ry(t))),
    "crz": (2, 1, lambda t: controlled(rz(t))),
    "swap": (2, 0, lambda: SWAP),
    "rxx": (2, 1, lambda t: expm_herm(pair(X, X), t)),
    "ryy": (2, 1, lambda t: expm_herm(pair(Y, Y), t)),
    "rzz": (2, 1, lambda t: expm_herm(pair(Z, Z), t)),
}


class DenseState:
    def __init__(self, n):
        self.n = n
        self.psi = np.zeros([2] * n, dtype=complex)
        self.psi[(0,) * n] = 1

    def axis(self, q):
        return self.n - 1 - q

    def apply(self, matrix, qubits):
        k = len(qubits)
        tensor = np.asarray(matrix).reshape([2] * (2 * k))
        # matrix axes: outputs then inputs, the last listed qubit most significant
        in_axes = list(range(2 * k - 1, k - 1, -1))
        psi_axes = [self.axis(q) for q in qubits]
        out = np.tensordot(tensor, self.psi, axes=(in_axes, psi_axes))
        self.psi = np.moveaxis(out, list(range(k - 1, -1, -1)), psi_axes)

    def vector(self):
        return self.psi.reshape(-1)


def random_circuit(rng, n, depth):
    """A list of (name, angles, qubits), with far-apart and reversed pairs."""
    names = sorted(GATES)
    ops = []
    for _ in range(depth):
        name = names[rng.integers(len(names))]
        arity, n_angles, _ = GATES[name]
        if arity == 2 and n < 2:
            continue
        qubits = [int(q) for q in rng.choice(n, size=arity, replace=False)]
        angles = [float(a) for a in rng.uniform(-np.pi, np.pi, size=n_angles)]
        ops.append((name, angles, qubits))
    return ops


def reference_state(n, ops):
    state = DenseState(n)
    for name, angles, qubits in ops:
        state.apply(GATES[name][2](*angles), qubits)
    return state.vector()


def record(circuit, ops):
    for name, angles, qubits in ops:
        getattr(circuit, name)(*angles, *qubits)


# The engine splits the pair of qubits of every two-qubit gate and drops the
# Schmidt values across that cut whose square is at or below DROPPED.
DROPPED = 1e-8
# Schmidt values at or below this are rounding left where the exact value is 0.
ROUNDING = 1e-12


def operator_rank(matrix):
    """How many times a two-qubit gate may multiply the Schmidt rank across its pair."""
    split = np.asarray(matrix).reshape(2, 2, 2, 2).transpose(1, 3, 0, 2).reshape(4, 4)
    return int(np.sum(np.linalg.svd(split, compute_uv=False) > 1e-12))


def schmidt_values(psi, cut, rank):
    """The largest `rank` Schmidt values of a state across the cut below qubit
    `cut`, where the state's rank there is at most `rank`; above 8 values and
    a short side, from the state's range found by a sketch, whose values are
    at most the state's and equal to them down to rounding."""
    n = len(psi).bit_length() - 1
    matrix = psi.reshape(2 ** (n - cut), 2 ** cut)
    if rank + 8 >= min(matrix.shape):
        return np.linalg.svd(matrix, compute_uv=False)[:rank]
    rng = np.random.default_rng(0)
    probe = rng.standard_normal((2 ** cut, rank + 8)) + 1j * rng.standard_normal((2 ** cut, rank + 8))
    basis, _ = np.linalg.qr(matrix @ probe)
    # The projection's values are those of its short factor.
    _, short = np.linalg.qr((basis.conj().T @ matrix).conj().T)
    return np.linalg.svd(short, compute_uv=False)[:rank]


def drop_rule_drift(n, ops, either_way=False):
    """The exact state of a circuit whose two-qubit gates act on neighbours
    (the engine splits each pair where it stands), and how far at most the
    engine's state ends from it: None where a Schmidt value across a split is
    neither kept for certain nor rounding, unless `either_way`, where such a
    value counts as dropped (kept, it moves nothing). Dropping values of total
    square w and rescaling moves a state by at most sqrt(2 w), and the gates
    that follow keep distances; a read-out of probabilities or of the density
    matrix moves by at most twice what the state moves."""
    state = DenseState(n)
    ranks = [1] * n
    drift = 0.0
    for name, angles, qubits in ops:
        matrix = GATES[name][2](*angles)
        state.apply(matrix, qubits)
        if len(qubits) == 1:
            continue
        cut = max(qubits)
        assert abs(qubits[0] - qubits[1]) == 1, "a gate on qubits apart moves them first"
        ranks[cut] = min(ranks[cut] * operator_rank(matrix), 2 ** cut, 2 ** (n - cut))
        values = schmidt_values(state.vector(), cut, ranks[cut])
        unsure = (values > ROUNDING) & (values ** 2 <= 2 * DROPPED)
        if np.any(unsure) and not either_way:
            return state.vector(), None
        drift += math.sqrt(2 * float(np.sum(values[(values <= ROUNDING) | unsure] ** 2)))
    return state.vector(), drift


def brickwork_ops(rng, n, depth):
    ops = []
    for layer in range(depth):
        ops += [("u", [float(a) for a in rng.uniform(-np.pi, np.pi, 3)], [q]) for q in range(n)]
        ops += [("cx", [], [q, q + 1]) for q in range(layer % 2, n - 1, 2)]
    return ops


# The engine's rounding over these circuits, read-outs included.
ROUNDING_OF_A_RUN = 1e-12


def clear_brickwork(rng, n, depth):
    """A brickwork whose every split drops nothing but rounding, as checked on
    its exact state, which it returns with the distance the read-outs keep to it."""
    for _ in range(50):
        ops = brickwork_ops(rng, n, depth)
        state, drift = drop_rule_drift(n, ops)
        if drift is not None:
            return ops, state, ROUNDING_OF_A_RUN + 2 * drift
    raise AssertionError(f"no brickwork on {n} qubits clear of the drop rule in 50 draws")


def random_product_state(circuit, rng):
    """Puts every qubit of the circuit in a random state; returns the dense twin."""
    state = DenseState(circuit.num_qubits)
    for q in range(circuit.num_qubits):
        angles = [float(a) for a in rng.uniform(-np.pi, np.pi, size=3)]
        circuit.u(*angles, q)
        state.apply(GATES["u"][2](*angles), [q])
    return state


def assert_readouts_match(result, expected, atol, fidelity):
    """Every read-out of a run's result against the dense state it should hold."""
    state = np.array(result.get_statevector())
    assert abs(np.vdot(expected, state)) ** 2 > fidelity
    np.testing.assert_allclose(state, expected, atol=atol)
    np.testing.assert_allclose(result.get_probabilities(), np.abs(expected) ** 2, atol=atol)
    n = len(expected).bit_length() - 1
    np.testing.assert_allclose(result.get_unitary(), expected[:n], atol=atol)  # first n amplitudes
    rho = np.array(result.get_densitymatrix())
    np.testing.assert_allclose(rho, np.outer(expected, expected.conj()), atol=atol)


def branch_outcomes(n, program):
    """Probability of each final tuple of last measured values, one per qubit (-1: never
    measured), following every measurement outcome. A program is a list of (name, qubits,
    condition): name a gate of GATES, "measure", or "group" whose qubits entry is a program
    run whole under one test. A condition is None, ("bit", q, v) or ("reg", [q per bit], v);
    a q of None or outside the qubits is never measured."""

    def holds(condition, seen):
        if condition is None:
            return True
        kind, where, value = condition
        if kind == "bit":
            return where is not None and 0 <= where < n and seen[where] == value
        ones = [k for k, q in enumerate(where) if q is not None and 0 <= q < n and seen[q] == 1]
        return sum(1 << k for k in ones) == value

    def run(program, branches):
        for name, qubits, condition in program:
            out = []
            for p, psi, seen in branches:
                if not holds(condition, seen):
                    out.append((p, psi, seen))
                elif name == "group":
                    out.extend(run(qubits, [(p, psi, seen)]))
                elif name == "measure":
                    q = qubits[0]
                    for bit in (0, 1):
                        kept = psi.copy()
                        index = [slice(None)] * n
                        index[n - 1 - q] = 1 - bit
                        kept[tuple(index)] = 0
                        weight = float(np.sum(np.abs(kept) ** 2))
                        if weight > 1e-12:
                            out.append((p * weight, kept / np.sqrt(weight),
                                        seen[:q] + (bit,) + seen[q + 1:]))
                else:
                    state = DenseState(n)
                    state.psi = psi
                    state.apply(GATES[name][2](), qubits)
                    out.append((p, state.psi, seen))
            branches = out
        return branches

    start = DenseState(n).psi
    outcomes = {}
    for p, _, seen in run(program, [(1.0, start, (-1,) * n)]):
        outcomes[seen] = outcomes.get(seen, 0.0) + p
    return outcomes


# What each test's checks of counts catch at its own shots (tools/counts_power.py):
# of 200 runs drawn with numpy, how many fail. Sound: drawn from the reference;
# each check fails such a run with a chance below FALSE_FAILURE. Swap: two
# qubits' values swapped. Bias: one qubit that varies reads 1 with a chance
# moved by 0.05, what the others read with it kept (a GHZ state splits 55/45);
# never a qubit that always reads one value, whose drift would put shots on an
# impossible outcome, which every check fails. Phase: one diagonal gate dropped
# from the circuit (from the chain's u gates, the first phase of one), where
# that changes what the test measures. Lost: one shot missing. A fraction where
# only some runs hold a check the fault changes; "-" where it changes none.
#   sound  swap     bias     phase   lost  checks x shots  test
#   test_distribution.py
#   0      163/164  139/188  70/96   200   1 x 4000/8000   shots_follow_the_born_distribution
#   0      188      75       72/100  200   1 x 4000/8000   replayed_mid_circuit_shots_follow_the_branch_distribution
#   0      200      200      -       200   2 x 10000       two_runs_side_by_side_sample_one_distribution
#   0      200      200      198     200   12/14 x 10000   many_shots_of_an_entangled_chain_follow_the_born_distribution
#   test_runtime.py
#   0      -        199      -       200   1 x 10000       entangled_counts
#   0      -        199      -       200   1 x 10000       ghz_of_100_qubits
#   test_optimizer.py
#   0      200      48       58      200   1 x 4000        counts_of_a_superposition_follow_the_dense_probabilities
#   0      200      192      145     200   1 x 10000       a_second_search_keeps_the_first
#   test_qasm_writer.py
#   0      200      200      -       200   2 x 10000       composites_with_measures_resets_and_conditions_are_written_inline
#   0      200      144      -       200   2 x 4000        a_conditioned_composite_written_inline_conditions_each_line
#   0      198      68       -       200   2 x 2000        random_register_names_read_back_as_the_same_circuit
#   0      199      64       -       200   2 x 4000        random_circuits_with_measures_and_conditions_round_trip
#   test_register_conditions.py
#   0      187/187  160/161  -       200   5/6 x 2000 and  random_placements_run_like_the_reference
#                                          their sum
#   test_dask.py
#   0      200      200      200     200   20 x 10000      measured_counts_follow_the_local_distribution
#   0      -        200      -       200   1 x 1000000     sample_ghz20_million_shots
#   0      -        200      -       200   1 x 60000       sample_chunks_draw_independent_shots
#   0      200      200      136     200   1 x 51234       a_seed_gives_the_same_counts_on_any_cluster
#   0      -        200      -       200   1 x 20007       seeds_past_the_text_limit_give_their_own_repeatable_counts
#   0      -        200      -       200   1 x 70123       tasks_cut_short_hand_back_the_rest
# Check by check, the cluster's 20 circuits catch a dropped phase gate 2477 times
# in 3000, and the chain's sets of qubits a dropped phase 820 times in 2600: each
# set sees the faults near it.

# Each check of counts fails a sound run with a chance below this, whatever
# it draws: one union bound over every event it tests.
FALSE_FAILURE = 1e-12
# Pooled outcomes: bands of about 1/BANDS of the probability each.
BANDS = 16


def binary_divergence(q, p):
    """KL(q || p) of two coins, infinite where q gives what p cannot."""
    total = 0.0
    for a, b in ((q, p), (1 - q, 1 - p)):
        if a > 0:
            total += math.inf if b <= 0 else a * math.log(a / b)
    return total


def unlikely(count, p, shots, bound):
    """A binomial count k lies at least t = shots * KL(k / shots || p) from its
    mean with a chance at most 2 exp(-t) (Chernoff, either side)."""
    return shots * binary_divergence(count / shots, min(max(p, 0.0), 1.0)) > bound


def qubit_values(outcomes):
    """One row per outcome, one column per place: the characters of a bit
    string (as their codes), the values of a tuple, or the bits of an integer
    (bit j in column j). Rows of unequal length are padded with a value no
    place reads."""
    if all(isinstance(o, (int, np.integer)) for o in outcomes):
        width = max(int(o).bit_length() for o in outcomes)
        bits = (np.array([int(o) for o in outcomes], dtype=object)[:, None] >> np.arange(width)) & 1
        return bits.astype(np.int64)
    rows = [[ord(v) for v in o] if isinstance(o, str) else [int(v) for v in o] for o in outcomes]
    width = max(len(row) for row in rows)
    return np.array([row + [-(2 ** 40)] * (width - len(row)) for row in rows], dtype=np.int64)


def counted_events(outcomes, probabilities):
    """The events a check of counts tests, as (name, indices into
    `outcomes`), each event once (an event and its complement are one):
    - each outcome;
    - bands of outcomes pooled by probability, likeliest first, each about
      1/BANDS of it: probability moved between likely and unlikely outcomes
      shows there though no one outcome's count does;
    - each band split by the value of each place (qubit or bit): where
      probabilities tie, no order of the tied outcomes keeps every place at
      one value within each band, and probability moved from one value of a
      place to the other within a band leaves the band's count as it was;
    - each place's values, and each pair of places': a fault of one qubit (a
      bias, a swap with another) moves these by many more deviations than it
      moves any one outcome, since each pools many outcomes."""
    k = len(outcomes)
    seen, events = set(), []
    strings = all(isinstance(o, str) for o in outcomes)

    def shown(value):
        return chr(value) if strings else int(value)

    def add(name, members):
        if len(members) in (0, k):
            return
        side = members if members[0] else np.setdiff1d(np.arange(k), members)
        key = side.tobytes()
        if key not in seen:
            seen.add(key)
            events.append((name, members))

    for i, outcome in enumerate(outcomes):
        add(f"outcome {outcome!r}", np.array([i]))
    table = qubit_values(outcomes)
    # Places that read alike in every outcome make the same events.
    _, first = np.unique(table, axis=1, return_index=True)
    places = sorted(int(c) for c in first)
    band = np.empty(k, dtype=int)
    below = 0.0
    for i in sorted(range(k), key=lambda i: -probabilities[i]):
        band[i] = min(int(below * BANDS), BANDS - 1)
        below += probabilities[i]
    for b in range(BANDS):
        add(f"band {b}", np.flatnonzero(band == b))
    for b in range(BANDS):
        for c in places:
            for value in np.unique(table[band == b, c]):
                add(f"band {b}, place {c} = {shown(value)!r}",
                    np.flatnonzero((band == b) & (table[:, c] == value)))
    for c in places:
        for value in np.unique(table[:, c]):
            add(f"place {c} = {shown(value)!r}", np.flatnonzero(table[:, c] == value))
    for x, c in enumerate(places):
        for d in places[x + 1:]:
            for u, v in np.unique(table[:, [c, d]], axis=0):
                add(f"places {c}, {d} = {shown(u)!r}, {shown(v)!r}",
                    np.flatnonzero((table[:, c] == u) & (table[:, d] == v)))
    return events


def unlikely_counts(counts, probabilities, shots):
    """The events (see counted_events) whose counts of `shots` shots are
    unlikely under `probabilities` ({outcome: probability}, outcomes missing
    from it being impossible), each with its count and probability; the bound
    is set so that all of them together fail a sound run with a chance below
    FALSE_FAILURE. A count of an impossible outcome is always unlikely."""
    found = {f"impossible outcome {o!r}": (c, 0.0) for o, c in counts.items()
             if c and probabilities.get(o, 0.0) <= 0}
    outcomes = [o for o, p in probabilities.items() if p > 0]
    if found or not outcomes:
        return found
    p = np.array([float(probabilities[o]) for o in outcomes])
    c = np.array([counts.get(o, 0) for o in outcomes])
    events = counted_events(outcomes, p)
    bound = math.log(2 * max(len(events), 1) / FALSE_FAILURE)
    for name, members in events:
        count, chance = int(c[members].sum()), float(p[members].sum())
        if unlikely(count, chance, shots, bound):
            found[name] = (count, chance)
    return found


def assert_counts_likely(counts, probabilities, shots):
    """Counts likely under `probabilities`: outcome by outcome, pooled by
    probability, and qubit by qubit."""
    assert sum(counts.values()) == shots
    found = unlikely_counts(counts, probabilities, shots)
    assert not found, f"unlikely counts (event: (count, probability)): {found}"


def distinct_outcomes_range(probabilities, shots):
    """The bounds that the number D of distinct outcomes among `shots`
    independent draws from `probabilities` (an array) stays within but with a
    chance below FALSE_FAILURE, around its mean mu = sum(1 - (1 - p)^shots).
    Two bounds hold, and each side takes the tighter: one shot moves D by at
    most 1, so P(|D - mu| >= t) <= exp(-2 t^2 / shots) on either side
    (McDiarmid); and which outcomes occur are negatively associated events
    (balls thrown into bins), so Chernoff's bounds hold for their count as for
    independent ones: P(D <= mu - t) <= exp(-t^2 / (2 mu)), and
    P(D >= mu + t) <= exp(-t^2 / (3 mu)) for t <= mu. Shots that repeat
    others' draws leave D far below: each repeated shot takes one distinct
    outcome away but where it had met another by chance."""
    p = np.asarray(probabilities, dtype=float)
    p = p[p > 0]
    mu = float(np.sum(-np.expm1(shots * np.log1p(-np.minimum(p, 1.0)))))
    bound = math.log(2 / FALSE_FAILURE)
    spread = math.sqrt(shots * bound / 2)
    return (mu - min(spread, math.sqrt(2 * mu * bound)),
            mu + min(spread, math.sqrt(3 * mu * bound)))


def assert_distinct_outcomes_likely(distinct, probabilities, shots):
    """As many distinct outcomes among `shots` as independent draws give."""
    low, high = distinct_outcomes_range(probabilities, shots)
    assert low <= distinct <= high, (
        f"{distinct} distinct outcomes in {shots} shots; independent shots give "
        f"{low:.0f} to {high:.0f}")


def assert_counts_follow(counts, probabilities, shots):
    """Counts keyed by bit strings, highest qubit first, likely under the
    probabilities of the basis states."""
    n = len(probabilities).bit_length() - 1
    assert_counts_likely(counts, {format(index, f"0{n}b"): p for index, p in enumerate(probabilities)},
                         shots)
