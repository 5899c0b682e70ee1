"""Read-outs of a state however large: amplitudes, Pauli expectation values,
bonds and entanglement per cut, and what truncation cost with its bound.

Small states are checked against an independent dense simulation, large ones
against closed forms; a run that drops Schmidt values must stay within the
bound it reports."""
import math
import pickle

import numpy as np
import pytest

import VelorinLib as vl
from conftest import fresh_seeds
from dense_reference import DenseState, GATES, I2, X, Y, Z, random_circuit, record, reference_state

PAULI = {"I": I2, "X": X, "Y": Y, "Z": Z}


def run(qc):
    return vl.BackendV2().run(qc, shots=1, mode="sync").result()


def dense_term(psi, n, paulis, qubits):
    """<psi| P |psi> for Paulis[k] on qubits[k], from the dense state."""
    out = psi.reshape([2] * n)
    for p, q in zip(paulis, qubits):
        axis = n - 1 - q
        out = np.moveaxis(np.tensordot(PAULI[p], out, axes=([1], [axis])), 0, axis)
    return np.vdot(psi, out.reshape(-1))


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
