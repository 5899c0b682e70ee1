"""The tests' checks of counts (dense_reference) on counts drawn with numpy:
sound counts pass, in every key form the tests use, and counts with one fault
of one or two qubits fail. tools/counts_power.py measures both at each test's
own shots; the table beside the check gives its results.
"""
import itertools

import numpy as np
import pytest

from conftest import fresh_seeds
from dense_reference import (assert_counts_follow, assert_counts_likely,
                             assert_distinct_outcomes_likely)

DRAWS = 40


def coins(chances):
    """Independent qubits, qubit q reading 1 with chances[q]: the
    probabilities of the basis states, bit q of an index being qubit q."""
    probabilities = np.ones(1)
    for chance in chances:
        probabilities = np.concatenate([probabilities * (1 - chance), probabilities * chance])
    return probabilities


def drawn(probabilities, shots, rng, key=lambda index, n: format(index, f"0{n}b")):
    n = len(probabilities).bit_length() - 1
    counts = rng.multinomial(shots, probabilities / probabilities.sum())
    return {key(index, n): int(count) for index, count in enumerate(counts) if count}


def swapped(probabilities, a, b):
    n = len(probabilities).bit_length() - 1
    out = np.zeros_like(probabilities)
    for index, p in enumerate(probabilities):
        bit_a, bit_b = (index >> a) & 1, (index >> b) & 1
        out[index ^ ((bit_a ^ bit_b) << a) ^ ((bit_a ^ bit_b) << b)] += p
    assert len(out) == 2 ** n
    return out


# No two chances closer than 0.15.
SKEWED = [0.1, 0.9, 0.25, 0.75, 0.4, 0.6]


@pytest.mark.parametrize("name,probabilities,shots", [
    ("8 fair coins", coins([0.5] * 8), 60000),
    ("skewed coins", coins(SKEWED), 2000),
    ("a GHZ state", np.array([0.5] + [0.0] * 30 + [0.5]), 10000),
    ("one outcome", np.array([0.0, 1.0, 0.0, 0.0]), 50),
])
def test_sound_counts_pass(name, probabilities, shots):
    # Each check fails a sound run with a chance below 1e-12, whatever it draws.
    rng = np.random.default_rng(fresh_seeds(1, f"sound {name}")[0])
    for _ in range(DRAWS):
        assert_counts_follow(drawn(probabilities, shots, rng), probabilities, shots)


def test_sound_counts_pass_in_every_key_form():
    """Integers (bit j the j-th listed qubit) and tuples of qubit values, -1
    for a qubit never measured, as the distribution and condition tests key
    them."""
    rng = np.random.default_rng(fresh_seeds(1, "key forms")[0])
    probabilities = coins(SKEWED[:4])
    as_tuple = lambda index, n: tuple((index >> q) & 1 for q in range(n)) + (-1,)
    by_index = dict(enumerate(probabilities))
    by_tuple = {as_tuple(index, 4): p for index, p in by_index.items()}
    for _ in range(DRAWS):
        assert_counts_likely(drawn(probabilities, 3000, rng, lambda index, n: index), by_index, 3000)
        assert_counts_likely(drawn(probabilities, 3000, rng, as_tuple), by_tuple, 3000)


@pytest.mark.parametrize("coin", [0, 3, 7])
def test_one_coin_at_055_of_eight_fails(coin):
    # At 60 000 shots, the coin's count of ones moves by 24 standard
    # deviations, where the bound asks for about 8.3: a draw passes with a
    # chance far below 1e-40. Before places were checked, coins 0 to 3 were
    # hidden in bands of 16 outcomes that each held both of their values.
    rng = np.random.default_rng(fresh_seeds(1, f"biased coin {coin}")[0])
    chances = [0.5] * 8
    chances[coin] = 0.55
    biased = coins(chances)
    for _ in range(DRAWS):
        with pytest.raises(AssertionError, match=f"place {7 - coin} = "):
            assert_counts_follow(drawn(biased, 60000, rng), [1 / 256] * 256, 60000)


@pytest.mark.parametrize("a,b", list(itertools.combinations(range(len(SKEWED)), 2)))
def test_a_swapped_pair_of_skewed_coins_fails(a, b):
    # Each of the two places' counts of ones moves by at least 0.15 of the
    # shots, over 19 standard deviations at 4000 shots, where the bound asks
    # for about 8.2: a draw passes with a chance far below 1e-20.
    rng = np.random.default_rng(fresh_seeds(1, f"swapped {a} {b}")[0])
    probabilities = coins(SKEWED)
    faulty = swapped(probabilities, a, b)
    for _ in range(DRAWS):
        with pytest.raises(AssertionError, match="unlikely counts"):
            assert_counts_follow(drawn(faulty, 4000, rng), probabilities, 4000)


def test_an_impossible_outcome_or_a_lost_shot_always_fails():
    probabilities = {"00": 0.5, "11": 0.5}
    with pytest.raises(AssertionError, match="impossible outcome '01'"):
        assert_counts_likely({"00": 500, "11": 499, "01": 1}, probabilities, 1000)
    with pytest.raises(AssertionError):
        assert_counts_likely({"00": 500, "11": 499}, probabilities, 1000)


# How many distinct outcomes shots hold -----------------------------------------------------------

SPREAD = coins([0.5] * 12 + [0.2, 0.7, 0.9, 0.35, 0.5, 0.6])  # 18 qubits, some skewed


@pytest.mark.parametrize("name,probabilities,shots", [
    ("18 spread qubits", SPREAD, 10000),
    ("20 fair coins", coins([0.5] * 20), 60000),
    ("8 fair coins", coins([0.5] * 8), 2000),
    ("a GHZ state", np.array([0.5] + [0.0] * 30 + [0.5]), 100),
])
def test_independent_shots_hold_the_distinct_outcomes_they_should(name, probabilities, shots):
    rng = np.random.default_rng(fresh_seeds(1, f"distinct {name}")[0])
    for _ in range(DRAWS):
        drawn_shots = rng.choice(len(probabilities), size=shots, p=probabilities)
        assert_distinct_outcomes_likely(len(np.unique(drawn_shots)), probabilities, shots)


@pytest.mark.parametrize("blocks,repeated", [(8, [(1, 0)]), (16, [(1, 0), (3, 2)]), (5, [(4, 3)])])
def test_shots_that_repeat_others_hold_too_few_distinct_outcomes(blocks, repeated):
    # Shots drawn in equal blocks, some a copy of another: of 10000 shots of
    # 18 spread qubits, one block in eight, or two in sixteen, repeating another.
    rng = np.random.default_rng(fresh_seeds(1, f"repeated {blocks}")[0])
    shots = 10000
    for _ in range(DRAWS):
        parts = np.array_split(rng.choice(len(SPREAD), size=shots, p=SPREAD), blocks)
        for copy, original in repeated:
            parts[copy] = parts[original][:len(parts[copy])]
        distinct = len(np.unique(np.concatenate(parts)))
        with pytest.raises(AssertionError, match="distinct outcomes"):
            assert_distinct_outcomes_likely(distinct, SPREAD, shots)
