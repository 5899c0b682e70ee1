"""Read-outs of a state however large: amplitudes, Pauli expectation values,
bonds and entanglement per cut, and what truncation cost with its bound.

Small states are checked against an independent dense simulation, large ones
against closed forms; a run that drops Schmidt values must stay within the
bound it reports."""
import math
import pathlib
import pickle
import struct

import numpy as np
import pytest

import VelorinLib as vl
from conftest import fresh_seeds
from dense_reference import GATES, random_circuit, record, reference_state

def run(qc):
    return vl.BackendV2().run(qc, shots=1, mode="sync").result()


def on_qubit(psi, n, q):
    """The state as (higher qubits, qubit q, lower qubits)."""
    return psi.reshape(2 ** (n - 1 - q), 2, 2 ** q)


def apply_pauli(psi, n, pauli, q):
    v = on_qubit(psi, n, q)
    if pauli == "X":
        v = v[:, ::-1, :]
    elif pauli == "Y":
        v = v[:, ::-1, :] * np.array([-1j, 1j])[None, :, None]
    elif pauli == "Z":
        v = v * np.array([1, -1])[None, :, None]
    return v.reshape(-1)


def dense_term(psi, n, paulis, qubits):
    """<psi| P |psi> for Paulis[k] on qubits[k], from the dense state."""
    out = psi
    for p, q in zip(paulis, qubits):
        out = apply_pauli(out, n, p, q)
    return np.sum(psi.conj() * out)  # numpy's vdot is far slower here


def dense_run(n, ops, psi=None):
    """The state after `ops` (one- and two-qubit gates of dense_reference's table)."""
    if psi is None:
        psi = np.zeros(2 ** n, dtype=complex)
        psi[0] = 1
    for name, angles, qubits in ops:
        matrix = np.asarray(GATES[name][2](*angles))
        if len(qubits) == 1:
            v = on_qubit(psi, n, qubits[0])
            psi = np.einsum("ij,ajb->aib", matrix, v).reshape(-1)
            continue
        a, b = qubits
        hi, lo = max(a, b), min(a, b)
        v = psi.reshape(2 ** (n - 1 - hi), 2, 2 ** (hi - lo - 1), 2, 2 ** lo)
        # Matrix index b0 + 2 b1 for (first, second) qubit: as a tensor (b1', b0', b1, b0).
        t = matrix.reshape(2, 2, 2, 2)
        if a == hi:  # the first qubit is the higher one
            t = t.transpose(1, 0, 3, 2)
        psi = np.einsum("ijkl,akblc->aibjc", t, v).reshape(-1)
    return psi


def dense_value(psi, n, terms):
    return sum(c * dense_term(psi, n, paulis, qubits) for paulis, qubits, c in terms)


def full_string(n, paulis, qubits):
    """The same term as one Pauli string over all qubits, highest qubit first."""
    chars = ["I"] * n
    for p, q in zip(paulis, qubits):
        chars[n - 1 - q] = p
    return "".join(chars)


def random_terms(rng, n, count, complex_coefficients):
    terms = []
    for _ in range(count):
        k = int(rng.integers(1, n + 1))
        qubits = [int(q) for q in rng.choice(n, size=k, replace=False)]
        paulis = "".join(rng.choice(list("IXYZ"), size=k))
        c = complex(rng.normal(), rng.normal()) if complex_coefficients else float(rng.normal())
        terms.append((paulis, qubits, c))
    return terms


def dense_entropies(psi, n, order):
    """Entropy in bits across each cut of the chain, its qubits in `order`."""
    tensor = psi.reshape([2] * n)
    chain = np.transpose(tensor, [n - 1 - q for q in order]).reshape(-1)
    out = []
    for k in range(n - 1):
        s = np.linalg.svd(chain.reshape(2 ** (k + 1), -1), compute_uv=False)
        p = s ** 2 / np.sum(s ** 2)
        p = p[p > 0]
        out.append(float(-np.sum(p * np.log2(p))))
    return np.array(out)


def clear_run(rng, n):
    """A random circuit (gates between qubits far apart among them) whose run
    drops nothing, with its exact dense state."""
    for _ in range(50):
        ops = random_circuit(rng, n, 4 * n)
        qc = vl.QuantumCircuit(n)
        record(qc, ops)
        result = run(qc)
        if result.get_discarded_weight() == 0.0:
            return ops, result, reference_state(n, ops)
    raise AssertionError("no random circuit that drops nothing in 50 draws")


@pytest.mark.parametrize("seed", fresh_seeds(6, "dense readouts"))
def test_readouts_match_the_dense_state(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 13))
    ops, result, psi = clear_run(rng, n)

    # Amplitudes: bit strings highest qubit first, ints with bit q = qubit q.
    indices = [int(i) for i in rng.choice(2 ** n, size=min(2 ** n, 40), replace=False)]
    states = [format(i, f"0{n}b") if k % 2 else i for k, i in enumerate(indices)]
    np.testing.assert_allclose(result.get_amplitudes(states), psi[indices], rtol=0, atol=1e-9)

    # The same terms in the three forms give the same value as the dense state.
    terms = random_terms(rng, n, 8, complex_coefficients=False)
    expected = dense_value(psi, n, terms).real
    pairs = [(full_string(n, p, q), c) for p, q, c in terms]
    for observable in (terms, pairs):
        value = result.get_expectation_value(observable)
        assert isinstance(value, float)
        assert value == pytest.approx(expected, abs=1e-6)
    for paulis, qubits, c in terms[:3]:
        one = result.get_expectation_value(full_string(n, paulis, qubits))
        assert one == pytest.approx(dense_term(psi, n, paulis, qubits).real, abs=1e-6)

    complex_terms = random_terms(rng, n, 5, complex_coefficients=True)
    value = result.get_expectation_value(complex_terms)
    assert isinstance(value, complex)
    assert value == pytest.approx(dense_value(psi, n, complex_terms), abs=1e-6)

    order = result.get_chain_order()
    assert sorted(order) == list(range(n))
    entropies = np.array(result.get_entanglement_entropy())
    np.testing.assert_allclose(entropies, dense_entropies(psi, n, order), rtol=0, atol=1e-6)
    assert len(result.get_bond_dimensions()) == n - 1
    # Nothing dropped: no bound, and the full fidelity.
    assert result.get_expectation_value(terms, bound=True)[1] == 0.0
    assert result.get_fidelity_estimate() == 1.0


def ghz(n):
    qc = vl.QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    return qc


@pytest.mark.parametrize("n", [60, 100])
def test_ghz_in_closed_form(n):
    result = run(ghz(n))
    half = 1 / math.sqrt(2)
    one_flipped = "1" + "0" * (n - 1)
    amplitudes = result.get_amplitudes(["0" * n, "1" * n, 0, 2 ** n - 1, one_flipped, 2 ** (n - 1),
                                        1, "01" * (n // 2)])
    np.testing.assert_allclose(amplitudes, [half] * 4 + [0] * 4, rtol=0, atol=1e-12)
    rng = np.random.default_rng(n)
    for _ in range(5):
        i, j = (int(q) for q in rng.choice(n, size=2, replace=False))
        assert result.get_expectation_value([("ZZ", [i, j], 1.0)]) == pytest.approx(1, abs=1e-12)
        assert result.get_expectation_value([("Z", [i], 1.0)]) == pytest.approx(0, abs=1e-12)
        assert result.get_expectation_value([("XX", [i, j], 1.0)]) == pytest.approx(0, abs=1e-12)
    # X on every qubit swaps the two halves; two Ys give -1 against the Xs.
    assert result.get_expectation_value("X" * n) == pytest.approx(1, abs=1e-12)
    assert result.get_expectation_value("YY" + "X" * (n - 2)) == pytest.approx(-1, abs=1e-12)
    np.testing.assert_allclose(result.get_entanglement_entropy(), [1.0] * (n - 1), rtol=0,
                               atol=1e-12)
    assert result.get_bond_dimensions() == [2] * (n - 1)
    assert result.get_chain_order() == list(range(n))
    assert result.get_discarded_weight() == 0.0 and result.get_fidelity_estimate() == 1.0
    assert result.get_expectation_value("X" * n, bound=True) == (pytest.approx(1), 0.0)


def ising(n, field=0.7):
    return [("ZZ", [i, i + 1], 1.0) for i in range(n - 1)] + [("X", [i], field) for i in range(n)]


def test_a_product_of_rotations_in_closed_form():
    n = 100
    rng = np.random.default_rng(7)
    theta = rng.uniform(0, np.pi, n)
    phi = rng.uniform(-np.pi, np.pi, n)
    qc = vl.QuantumCircuit(n)
    for q in range(n):
        qc.u(float(theta[q]), float(phi[q]), 0.0, q)
    result = run(qc)
    # Qubit q points along (sin t cos f, sin t sin f, cos t).
    x, y, z = np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)
    energy = float(np.sum(z[:-1] * z[1:]) + 0.7 * np.sum(x))
    assert result.get_expectation_value(ising(n)) == pytest.approx(energy, abs=1e-9)
    terms = [("XY", [3, 90], 0.5), ("Z", [99], -2.0), ("YZX", [10, 0, 55], 1j)]
    expected = 0.5 * x[3] * y[90] - 2.0 * z[99] + 1j * y[10] * z[0] * x[55]
    value = result.get_expectation_value(terms)
    assert isinstance(value, complex) and value == pytest.approx(expected, abs=1e-9)
    # An amplitude is the product of the qubits' own.
    bits = rng.integers(0, 2, n)
    own = np.where(bits == 1, np.exp(1j * phi) * np.sin(theta / 2), np.cos(theta / 2))
    state = "".join(str(b) for b in bits[::-1])
    assert result.get_amplitudes([state])[0] == pytest.approx(complex(np.prod(own)), abs=1e-12)
    assert result.get_bond_dimensions() == [1] * (n - 1)
    np.testing.assert_allclose(result.get_entanglement_entropy(), 0, atol=1e-12)


def tiny_angle(weight):
    """The ry angle whose qubit, copied by a cx, leaves a Schmidt value of this square."""
    return 2 * math.asin(math.sqrt(weight))


def test_the_truncation_record_follows_the_last_shot():
    """A drop before the first measure is in the checkpoint every shot restores; one after
    it counts once per shot, not once per shot run."""
    before, after = 0.4e-8, 0.7e-8
    qc = vl.QuantumCircuit(5, 1)
    qc.ry(tiny_angle(before), 3)
    qc.cx(3, 4)
    qc.h(0)
    qc.measure(0, 0)
    qc.ry(tiny_angle(after), 1)
    qc.cx(1, 2)
    for shots in (1, 7):
        result = vl.BackendV2().run(qc, shots=shots, mode="sync").result()
        assert result.get_discarded_weight() == pytest.approx(before + after, rel=1e-6)
        assert result.get_fidelity_estimate() == pytest.approx((1 - before) * (1 - after),
                                                               rel=1e-12)
        # Z on qubit 1: exactly 1 - 2 * after with nothing dropped, 1 as held; the bound
        # covers both drops.
        value, bound = result.get_expectation_value([("Z", [1], 1.0)], bound=True)
        assert value == pytest.approx(1.0, abs=1e-12)
        assert abs(value - (1 - 2 * after)) <= bound
        # The measure's outcome has probability 1/2: it may double the distance's square.
        d = 2 * math.sin(math.asin(math.sqrt(before)) / 2)
        measured = 2 * math.asin(d / (2 * math.sqrt(0.5) - d))
        assert bound == pytest.approx(2 * math.sin(measured + math.asin(math.sqrt(after))),
                                      rel=1e-6)


def truncating_ops(rng, n, layers):
    """Entangling layers, then weak couplings whose every split drops a Schmidt value of
    square below the drop rule's: a run that truncates again and again."""
    ops = [("u", [float(a) for a in rng.uniform(-np.pi, np.pi, 3)], [q]) for q in range(n)]
    for start in (0, 1):
        ops += [("cx", [], [q, q + 1]) for q in range(start, n - 1, 2)]
    for _ in range(layers):
        ops += [("rzz", [float(rng.uniform(2e-5, 6e-5))], [q, q + 1]) for q in range(n - 1)]
        ops += [("u", [float(a) for a in rng.uniform(-np.pi, np.pi, 3)], [q]) for q in range(n)]
    return ops


@pytest.mark.parametrize("seed", fresh_seeds(2, "truncation bound"))
def test_the_bound_holds_where_splits_drop_weight(seed):
    """Against the dense state with nothing dropped, through a measure whose outcome the
    dense run takes as the engine took it."""
    rng = np.random.default_rng(seed)
    n = 18
    first, second = truncating_ops(rng, n, 2), truncating_ops(rng, n, 1)[n:]
    measured = int(rng.integers(n))
    qc = vl.QuantumCircuit(n, 1)
    record(qc, first)
    qc.measure(measured, 0)
    record(qc, second)
    result = run(qc)
    outcome = int(result.get_memory()[0])

    psi = on_qubit(dense_run(n, first), n, measured).copy()
    psi[:, 1 - outcome, :] = 0
    psi = dense_run(n, second, psi.reshape(-1) / np.linalg.norm(psi))

    assert result.get_discarded_weight() > 0 and result.get_fidelity_estimate() < 1
    assert 1 - result.get_fidelity_estimate() <= result.get_discarded_weight() * (1 + 1e-6)
    observables = [ising(n), random_terms(rng, 4, 6, complex_coefficients=True),
                   [("Z", [measured], 1.0), ("X", [(measured + 1) % n], 1.0)]]
    errors, beyond_weight = [], []
    for observable in observables:
        value, bound = result.get_expectation_value(observable, bound=True)
        error = abs(value - dense_value(psi, n, [(p, q, c) for p, q, c in observable]))
        assert error <= bound + 1e-9
        errors.append(error)
        norm = sum(abs(c) for _, _, c in observable)
        beyond_weight.append(error / (2 * norm * result.get_discarded_weight()))
    # The run is far from exact: a bound of 0 fails, and so does one that grows with the
    # dropped weight rather than its square root.
    assert max(errors) > 1e-7 and max(beyond_weight) > 2


@pytest.fixture(scope="module")
def bell4():
    """Four qubits: a Bell pair on qubits 0 and 3 (far apart on the chain), 1 and 2 as |0>
    and |1>."""
    qc = vl.QuantumCircuit(4)
    qc.h(0)
    qc.cx(0, 3)
    qc.x(2)
    return run(qc)


BAD_INPUTS = [
    # (read-out, argument, error, words the message holds)
    ("value", "XZI", ValueError, ["'XZI'", "4 characters"]),
    ("value", "XZIYZ", ValueError, ["5"]),
    ("value", "XZIA", ValueError, ["'A'", "I, X, Y, Z"]),
    ("value", "xzii", ValueError, ["'x'"]),
    ("value", [("ZZ", 1.0), ("ZZZZ", 1.0)], ValueError, ["term 0", "('ZZ', 1.0)"]),
    ("value", [("ZZ", [0, 1, 2], 1.0)], ValueError, ["term 0", "2 Paulis for 3 qubits"]),
    ("value", [("Z", [4], 1.0)], ValueError, ["qubit 4", "out of range"]),
    ("value", [("Z", [-1], 1.0)], ValueError, ["qubit -1", "out of range"]),
    ("value", [("Z", [2 ** 70], 1.0)], ValueError, ["out of range"]),
    ("value", [("ZX", [1, 1], 1.0)], ValueError, ["qubit 1 is repeated"]),
    ("value", [("ZQ", [1, 2], 1.0)], ValueError, ["'Q'"]),
    ("value", [("IIZZ", "a")], TypeError, ["coefficient", "not a number"]),
    ("value", [("IIZZ", None)], TypeError, ["coefficient"]),
    ("value", [("Z", [0], [1.0])], TypeError, ["coefficient"]),
    ("value", [("IIZZ", float("nan"))], ValueError, ["not finite"]),
    ("value", [("IIZZ", complex(1, float("inf")))], ValueError, ["not finite"]),
    ("value", [("IIZZ", 1.0), ("Z", 2.0, 3.0, 4.0)], TypeError, ["term 1"]),
    ("value", ["ZZZZ"], TypeError, ["term 0", "'ZZZZ'"]),
    ("value", [("Z", 0, 1.0)], TypeError, ["qubits"]),
    ("value", [("Z", [0.0], 1.0)], TypeError, ["qubits"]),
    ("value", [(3, [0], 1.0)], TypeError, ["Paulis"]),
    ("value", "", ValueError, ["empty"]),
    ("value", [], ValueError, ["no terms"]),
    ("value", None, TypeError, ["NoneType"]),
    ("value", {"Z": 1.0}, TypeError, ["dict"]),
    ("amplitudes", ["0102"], ValueError, ["'0102'", "'0' and '1'"]),
    ("amplitudes", ["010"], ValueError, ["'010'", "4 characters"]),
    ("amplitudes", ["0000", "00000"], ValueError, ["'00000'"]),
    ("amplitudes", [-1], ValueError, ["-1", "negative"]),
    ("amplitudes", [16], ValueError, ["16", "below 2**4"]),
    ("amplitudes", [2 ** 80], ValueError, ["below 2**4"]),
    ("amplitudes", [1.0], TypeError, ["1.0", "float"]),
    ("amplitudes", [None], TypeError, ["None"]),
    ("amplitudes", "0000", TypeError, ["list"]),
]


@pytest.mark.parametrize("readout, argument, error, words", BAD_INPUTS)
def test_bad_input_is_refused_by_name_and_the_result_stays_usable(bell4, readout, argument, error,
                                                                   words):
    call = {"value": bell4.get_expectation_value, "amplitudes": bell4.get_amplitudes}[readout]
    with pytest.raises(error) as raised:
        call(argument)
    for word in words:
        assert word in str(raised.value)
    half = 1 / math.sqrt(2)
    assert bell4.get_amplitudes(["0100", 0b1101]) == [pytest.approx(half), pytest.approx(half)]
    assert bell4.get_expectation_value([("ZZ", [0, 3], 1.0), ("Z", [2], 0.5)]) == pytest.approx(0.5)


def test_numpy_numbers_and_mixed_forms_are_taken(bell4):
    observable = [("XIIX", np.float64(2.0)), ("ZZ", np.array([3, 0]), np.int64(1)),
                  ("Y", (1,), np.complex128(1j))]
    assert bell4.get_expectation_value(observable) == pytest.approx(3.0 + 0j)
    assert bell4.get_amplitudes([np.int64(9)]) == [0j]
    assert bell4.get_amplitudes([]) == []
    assert bell4.get_expectation_value([("IIII", 2.5)]) == 2.5


def test_a_failed_jobs_result_refuses_as_its_other_readouts_do():
    qc = vl.QuantumCircuit(2, 2)
    qc.h(0)
    qc.rx(math.nan, 1)
    qc.measure([0, 1], [0, 1])
    job = vl.BackendV2().run(qc, shots=2, mode="async")
    job.wait_for_final_state(60, 0, lambda *a: None)
    result = job.result()
    assert result.success is False
    with pytest.raises(RuntimeError) as probabilities:
        result.get_probabilities()
    for call in (lambda: result.get_amplitudes(["00"]), lambda: result.get_expectation_value("ZZ"),
                 result.get_bond_dimensions, result.get_entanglement_entropy,
                 result.get_chain_order, result.get_discarded_weight,
                 result.get_fidelity_estimate):
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == str(probabilities.value)


def readouts(result, n):
    observable = [("XY", [0, n - 1], 0.5), ("Z", [1], 1j)]
    return (result.get_amplitudes([0, "1" * n, 5]), result.get_expectation_value(observable),
            result.get_expectation_value(ising(n), bound=True), result.get_bond_dimensions(),
            result.get_entanglement_entropy(), result.get_chain_order(),
            result.get_discarded_weight(), result.get_fidelity_estimate())


def test_pickled_results_read_the_same():
    n = 8
    before = 0.3e-8
    qc = vl.QuantumCircuit(n, 1)
    qc.ry(tiny_angle(before), 2)
    qc.cx(2, 6)  # far apart: the chain is out of order
    qc.h(0)
    qc.cx(0, 5)
    qc.measure(0, 0)
    result = vl.BackendV2().run(qc, shots=3, mode="sync").result()
    assert result.get_chain_order() != list(range(n))
    assert result.get_discarded_weight() > 0
    expected = readouts(result, n)
    for copy in (pickle.loads(pickle.dumps(result)), restore(result.__getstate__())):
        assert readouts(copy, n) == expected


def restore(state):
    result = vl.Result.__new__(vl.Result)
    result.__setstate__(state)
    return result


STORED_FORMS = pathlib.Path(__file__).parent / "serialize"


@pytest.mark.parametrize("name", ["bell_result", "entangled_result"])
def test_results_of_the_first_byte_form_read_all_but_what_truncation_dropped(name):
    data = (STORED_FORMS / name).read_bytes()[1:]  # the first byte picks the fuzzed form
    assert data[4:8] == (1).to_bytes(4, "little")
    for result in (restore(data), pickle.loads(pickle.dumps(restore(data)))):
        n = len(result.get_chain_order())
        state = np.array(result.get_statevector())
        np.testing.assert_allclose(result.get_amplitudes(list(range(2 ** n))), state, atol=1e-12)
        z = result.get_expectation_value([("Z", [0], 1.0)])
        assert z == pytest.approx(float(np.sum(np.abs(state[0::2]) ** 2 - np.abs(state[1::2]) ** 2)))
        for call in (result.get_discarded_weight, result.get_fidelity_estimate,
                     lambda: result.get_expectation_value("Z" * n, bound=True)):
            with pytest.raises(RuntimeError, match="not known for a result restored from an "
                                                   "older stored form"):
                call()


@pytest.mark.parametrize("field, value, words", [
    (0, -1.0, "discarded weight"), (0, math.nan, "discarded weight"),
    (1, 1.5, "fidelity"), (1, -0.1, "fidelity"), (2, 2.0, "angle"), (2, math.nan, "angle"),
])
def test_a_stored_truncation_record_is_checked(bell4, field, value, words):
    data = bytearray(bell4.__getstate__())
    # The record ends the engine's form: a flag, then three doubles.
    at = len(data) - 24 + 8 * field
    data[at:at + 8] = struct.pack("<d", value)
    with pytest.raises(ValueError, match=words):
        restore(bytes(data))


@pytest.mark.parametrize("seed", fresh_seeds(4, "canonical after measures"))
def test_measures_and_resets_leave_a_chain_read_as_canonical(seed):
    """Where nothing was dropped the read-outs take the chain's bonds for its environments;
    a restored copy is read without that shortcut, contracting the environments, and must
    give the same through measures and resets."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 11))
    for _ in range(50):
        qc = vl.QuantumCircuit(n, n)
        for part in range(3):
            record(qc, random_circuit(rng, n, 2 * n))
            if part < 2:
                qubits = [int(q) for q in rng.choice(n, size=2, replace=False)]
                qc.measure(qubits[0], qubits[0])
                qc.reset(qubits[1])
        result = vl.BackendV2().run(qc, shots=3, mode="sync").result()
        if result.get_discarded_weight() == 0.0:
            break
    else:
        raise AssertionError("no circuit that drops nothing in 50 draws")
    copy = pickle.loads(pickle.dumps(result))
    terms = random_terms(rng, n, 8, complex_coefficients=True)
    assert result.get_expectation_value(terms) == pytest.approx(copy.get_expectation_value(terms),
                                                                abs=1e-9)
    np.testing.assert_allclose(result.get_entanglement_entropy(), copy.get_entanglement_entropy(),
                               rtol=0, atol=1e-9)


@pytest.mark.sweep
def test_the_bound_holds_where_the_bond_cap_binds():
    """Twenty qubits whose middle cut needs 1024 Schmidt values, under a cap of 512."""
    from test_bond_cap import N, paired_state
    ops, matrix = paired_state(5)
    psi = dense_run(N, ops[-N:], matrix.reshape(-1))  # the closing rotations
    qc = vl.QuantumCircuit(N)
    record(qc, ops)
    result = vl.BackendV2().run(qc, shots=1, mode="sync", performance="HighestEfficiency").result()
    assert max(result.get_bond_dimensions()) == 512
    assert result.get_discarded_weight() > 1e-3
    rng = np.random.default_rng(5)
    for observable in (ising(N), random_terms(rng, 4, 6, complex_coefficients=True),
                       [("ZZ", [N // 2 - 1, N // 2], 1.0)]):
        value, bound = result.get_expectation_value(observable, bound=True)
        assert abs(value - dense_value(psi, N, observable)) <= bound + 1e-9


def test_results_of_the_second_byte_form_keep_what_truncation_dropped():
    """Three qubits: qubit 2 copied qubit 0 whose ry left a Schmidt value of square 0.5e-8,
    which was dropped; qubit 1 was measured after a Hadamard."""
    data = (STORED_FORMS / "truncated_result").read_bytes()[1:]
    assert data[4:8] == (2).to_bytes(4, "little")
    result = restore(data)
    assert result.get_discarded_weight() == pytest.approx(0.5e-8, rel=1e-9)
    assert result.get_fidelity_estimate() == pytest.approx(1 - 0.5e-8, rel=1e-15)
    value, bound = result.get_expectation_value([("Z", [0], 1.0)], bound=True)
    assert value == pytest.approx(1.0, abs=1e-12)
    # The measure's outcome had probability 1/2.
    d = 2 * math.sin(math.asin(math.sqrt(0.5e-8)) / 2)
    assert bound == pytest.approx(2 * math.sin(2 * math.asin(d / (2 * math.sqrt(0.5) - d))),
                                  rel=1e-9)
    assert pickle.loads(pickle.dumps(result)).__getstate__() == data


def brickwork(rng, n, depth):
    qc = vl.QuantumCircuit(n)
    for layer in range(depth):
        for q in range(n):
            qc.u(*[float(a) for a in rng.uniform(-np.pi, np.pi, 3)], q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    return qc


@pytest.mark.parametrize("seed", fresh_seeds(2, "truncated reads"))
def test_a_truncated_chain_reads_as_the_state_it_holds(seed):
    """Once splits drop weight the read-outs take a canonical copy of the chain: what they
    read is the held state's, whichever of them comes first and however often, and the
    state-vector read-out or a restore leaves them reading the same."""
    rng = np.random.default_rng(seed)
    n = 14
    result = vl.BackendV2().run(brickwork(rng, n, 14), shots=1, mode="sync",
                                performance="Liberal").result()
    assert result.get_discarded_weight() > 0
    assert max(result.get_bond_dimensions()) >= 64  # factors wide enough to be split in blocks
    psi = np.asarray(pickle.loads(pickle.dumps(result)).get_statevector())
    psi /= np.linalg.norm(psi)
    expected_entropies = dense_entropies(psi, n, result.get_chain_order())
    terms = ising(n) + random_terms(rng, n, 12, complex_coefficients=True)
    states = [int(s) for s in rng.integers(0, 2 ** n, 6)]

    def check(r, entropies_first):
        entropies = r.get_entanglement_entropy() if entropies_first else None
        for term in [ising(n), terms, terms]:
            assert abs(r.get_expectation_value(term) - dense_value(psi, n, term)) < 1e-6
        if entropies is None:
            entropies = r.get_entanglement_entropy()
        assert np.allclose(entropies, expected_entropies, atol=1e-6, rtol=0)
        amplitudes = np.asarray(r.get_amplitudes(states))
        phase = amplitudes[0] / abs(amplitudes[0]) / (psi[states[0]] / abs(psi[states[0]]))
        assert np.allclose(amplitudes / np.linalg.norm(amplitudes), phase * psi[states] /
                           np.linalg.norm(psi[states]), atol=1e-9, rtol=0)

    check(result, entropies_first=False)
    restored = pickle.loads(pickle.dumps(result))
    check(restored, entropies_first=True)
    assert restored.get_expectation_value(terms) == result.get_expectation_value(terms)
    result.get_statevector()
    check(result, entropies_first=True)


def test_threads_reading_one_truncated_result_read_the_same():
    """The first read of each thread may be the one that makes the canonical copy."""
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(11)
    n = 12
    result = vl.BackendV2().run(brickwork(rng, n, 12), shots=1, mode="sync",
                                performance="Liberal").result()
    assert result.get_discarded_weight() > 0
    expected = pickle.loads(pickle.dumps(result))
    reads = [lambda r: r.get_expectation_value(ising(n)), lambda r: r.get_entanglement_entropy()]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda k: reads[k % 2](result), range(16)))
    for k, value in enumerate(got):
        assert np.allclose(value, reads[k % 2](expected), atol=1e-12, rtol=0)
