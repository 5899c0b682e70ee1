"""How often the tests' checks of counts catch a faulty distribution at each
test's own shots, and how often they fail sound draws (the table beside the
check in tests/dense_reference.py).

    python tools/counts_power.py record calls.pickle     runs the tests that check counts,
                                                         keeping each check's reference and shots
    python tools/counts_power.py measure calls.pickle [--draws N] [--check other/dense_reference.py]

`measure` draws counts with numpy from each reference, and from it with one
fault put in: two qubits' values swapped; the chance of reading 1 of one
qubit that varies moved by 0.05, what the others read with it kept (a qubit
that never varies cannot drift so: its other value is impossible, and a shot
there fails every check); one diagonal gate dropped, or the first phase of
one u gate where a circuit has no other (where the test's reference comes
from a list of gates); one shot lost. Swaps and dropped phases count only
where they change the distribution. A draw stands for one run of a test:
every check the test makes, each under the fault; the run is caught when any
of them fails. Parametrized tests take their cases in turn.
"""
import argparse
import collections
import functools
import itertools
import pathlib
import pickle
import sys
import types

import numpy as np

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
sys.path.insert(0, str(TESTS))

USAGES = [
    "test_distribution.py",
    "test_runtime.py::test_entangled_counts",
    "test_runtime.py::test_ghz_of_100_qubits",
    "test_optimizer.py::test_counts_of_a_superposition_follow_the_dense_probabilities",
    "test_optimizer.py::test_a_second_search_keeps_the_first",
    "test_qasm_writer.py",
    "test_register_conditions.py::test_random_placements_run_like_the_reference",
    "test_dask.py::test_measured_counts_follow_the_local_distribution",
    "test_dask.py::test_sample_ghz20_million_shots",
    "test_dask.py::test_sample_chunks_draw_independent_shots",
    "test_dask.py::test_a_seed_gives_the_same_counts_on_any_cluster",
    "test_dask.py::test_seeds_past_the_text_limit_give_their_own_repeatable_counts",
    "test_dask.py::test_tasks_cut_short_hand_back_the_rest",
]


class Recorder:
    """A pytest plugin: every check of counts is kept, not made."""

    def __init__(self):
        self.calls = collections.defaultdict(list)
        self.test = None

    def pytest_configure(self, config):
        import dense_reference

        def keep(counts, probabilities, shots):
            self.calls[self.test].append((dict(probabilities), shots))
        dense_reference.assert_counts_likely = keep

    def pytest_runtest_setup(self, item):
        self.test = item.nodeid


def record(path):
    import pytest

    recorder = Recorder()
    status = pytest.main(["-q", "-p", "no:cacheprovider", "-W", "ignore::UserWarning",
                          "--rootdir", str(TESTS), *[str(TESTS / u) for u in USAGES]],
                         plugins=[recorder])
    calls = {test: found for test, found in recorder.calls.items() if found}
    with open(path, "wb") as out:
        pickle.dump(calls, out)
    print(f"{len(calls)} tests, {sum(map(len, calls.values()))} checks; pytest status {status}")


# Outcomes as lists of qubit values, whatever form the test keys them in -------------------------

def width_of(keys):
    return max(int(k).bit_length() for k in keys) if all(isinstance(k, (int, np.integer)) for k in keys) else None


def values(key, width):
    if width is not None:
        return [(int(key) >> j) & 1 for j in range(width)]
    return [int(v) for v in key]


def rekeyed(vals, like, width):
    if width is not None:
        return sum(v << j for j, v in enumerate(vals))
    if isinstance(like, str):
        return "".join(str(v) for v in vals)
    return tuple(vals)


def places(distribution, width):
    """The places that read 0 or 1 in every possible outcome."""
    rows = [values(k, width) for k, p in distribution.items() if p > 0]
    return [i for i in range(len(rows[0])) if all(r[i] in (0, 1) for r in rows)]


def swapped(distribution, pair):
    width = width_of(distribution)
    out = collections.Counter()
    for key, p in distribution.items():
        vals = values(key, width)
        vals[pair[0]], vals[pair[1]] = vals[pair[1]], vals[pair[0]]
        out[rekeyed(vals, key, width)] += p
    return dict(out)


def changed(distribution, other):
    """Whether two distributions differ by more than rounding."""
    keys = set(distribution) | set(other)
    return sum(abs(distribution.get(k, 0.0) - other.get(k, 0.0)) for k in keys) > 1e-9


def swaps(distribution):
    """The distributions of every swap of two places that changes it."""
    width = width_of(distribution)
    found = (swapped(distribution, pair) for pair in itertools.combinations(places(distribution, width), 2))
    return [other for other in found if changed(distribution, other)]


def varying(distribution, width):
    """The places that read 0 in some possible outcomes and 1 in others."""
    rows = [values(k, width) for k, p in distribution.items() if p > 0]
    return [i for i in places(distribution, width) if len({r[i] for r in rows}) == 2]


def biased(distribution, rng, by=0.05):
    """A qubit that varies reads 1 with a chance moved by `by`: the outcomes
    where it reads each value scaled alike, so that what the others read with
    it stays (in a GHZ state, a 55/45 split). A qubit that never varies is no
    place for this fault: moving it would put shots on an impossible outcome,
    which every check fails at once."""
    width = width_of(distribution)
    place = int(rng.choice(varying(distribution, width)))
    ones = sum(p for k, p in distribution.items() if values(k, width)[place] == 1)
    up = ones + by <= 1 and (ones - by < 0 or rng.random() < 0.5)
    target = ones + by if up else ones - by
    out = collections.Counter()
    for key, p in distribution.items():
        ratio = target / ones if values(key, width)[place] == 1 else (1 - target) / (1 - ones)
        out[key] += p * ratio
    return dict(out)


def drawn(distribution, shots, rng):
    keys = list(distribution)
    p = np.clip(np.array([distribution[k] for k in keys], dtype=float), 0, None)
    counts = rng.multinomial(shots, p / p.sum())
    return {k: int(c) for k, c in zip(keys, counts) if c}


def one_lost(counts, rng):
    keys = [k for k, c in counts.items() for _ in range(c)]
    lost = keys[int(rng.integers(len(keys)))]
    out = dict(counts)
    out[lost] -= 1
    return out


# Dropped phase gates, where a test's reference comes from a list of gates -----------------------

DIAGONAL = {"z", "s", "sdg", "t", "tdg", "p", "rz", "cz", "cp", "crz", "rzz"}


def without(ops, index):
    return ops[:index] + ops[index + 1:]


def phase_variants(test):
    """For each check of the test, the distributions with one of its
    diagonal gates dropped (keyed as the test keys them), or None."""
    name, _, params = test.partition("[")
    if name.endswith("test_measured_counts_follow_the_local_distribution"):
        import test_dask
        return [ops_variants(*test_dask.random_ops(seed), formatted) for seed in range(100, 120)]
    if name.endswith("test_a_seed_gives_the_same_counts_on_any_cluster"):
        import test_dask
        return [ops_variants(*test_dask.random_ops(7), formatted)]
    if name.endswith("test_counts_of_a_superposition_follow_the_dense_probabilities"):
        import test_optimizer
        ops = test_optimizer.long_range_ops(np.random.default_rng(9), 6, depth=30)
        return [ops_variants(6, ops, formatted, test_optimizer.dense)]
    if name.endswith("test_a_second_search_keeps_the_first"):
        import test_optimizer
        ops = test_optimizer.long_range_ops(np.random.default_rng(4), 7, depth=30)
        return [ops_variants(7, ops, formatted, test_optimizer.dense)]
    if name.endswith("test_shots_follow_the_born_distribution"):
        import test_distribution as td
        seed, n, subset, _ = params.rstrip("]").split("-")
        seed, n = int(seed), int(n)
        rng = np.random.default_rng(1400 + seed)
        ops = td.random_circuit(rng, n, 4 * n)
        measured = list(range(n))
        if subset == "subset":
            size = int(rng.integers(1, n)) if n > 1 else 1
            measured = [int(q) for q in rng.choice(n, size=size, replace=False)]
        return [ops_variants(n, ops, lambda psi: dict(enumerate(td.marginal(psi, n, measured))))]
    if name.endswith("test_replayed_mid_circuit_shots_follow_the_branch_distribution"):
        import test_distribution as td
        seed, n, reset_first = params.rstrip("]").split("-", 2)
        rng = np.random.default_rng(1600 + int(seed))
        n = int(n)
        program = td.mid_circuit_program(rng, n, reset_first == "reset-first")
        final = [int(q) for q in rng.choice(n, size=min(n, 4), replace=False)]
        return [program_variants(n, program, final)]
    if name.endswith("test_many_shots_of_an_entangled_chain_follow_the_born_distribution"):
        import test_distribution as td
        seed, n, depth = (int(v) for v in params.rstrip("]").split("-"))
        ops = td.brickwork_ops(np.random.default_rng(2900 + seed), n, depth)
        sets = td.chain_marginals(n)

        # A u gate is rz(phi) ry(theta) rz(lambda): drop its first phase. Each
        # faulty state gives the marginals of every check at once.
        @functools.lru_cache(maxsize=None)
        def marginals(i):
            name, (theta, phi, _), qubits = ops[i]
            psi = td.reference_state(n, ops[:i] + [(name, [theta, phi, 0.0], qubits)] + ops[i + 1:])
            return [dict(enumerate(td.marginal(psi, n, measured))) for measured in sets]

        found = [i for i, op in enumerate(ops) if op[0] == "u"]
        return [[lambda i=i, j=j: marginals(i)[j] for i in found] for j in range(len(sets))]
    if name.endswith("test_two_runs_side_by_side_sample_one_distribution"):
        import test_distribution as td
        program = td.mid_circuit_program(np.random.default_rng(1700), 6, False)
        return [program_variants(6, program, list(range(6)))] * 2
    return None


def formatted(psi):
    n = len(psi).bit_length() - 1
    return {format(i, f"0{n}b"): float(p) for i, p in enumerate(np.abs(psi) ** 2)}


def ops_variants(n, ops, keyed, state=None):
    import dense_reference
    state = state or dense_reference.reference_state
    found = [i for i, op in enumerate(ops) if op[0] in DIAGONAL]
    return [lambda i=i: keyed(state(n, without(ops, i))) for i in found]


def program_variants(n, program, final):
    import test_distribution as td
    found = [i for i, op in enumerate(program) if op[0] == "gate" and op[1] in DIAGONAL]
    return [lambda i=i: td.branch_distribution(n, without(program, i), final) for i in found]


# Measuring ----------------------------------------------------------------------------------------

FAULTS = ["sound", "swapped pair", "one qubit 5% off", "dropped phase", "lost shot"]


class Faults:
    """The faulty distributions of each check, made once."""

    def __init__(self, calls):
        self.calls = calls
        self.made = {}

    def choices(self, fault, test):
        """For each check of the test, the distributions to draw from under
        the fault (None: any, made at random on each draw); an empty list
        where the fault changes nothing the check sees."""
        if (fault, test) not in self.made:
            checks = self.calls[test]
            if fault == "swapped pair":
                found = [swaps(distribution) for distribution, _ in checks]
            elif fault == "dropped phase":
                variants = phase_variants(test) or [[] for _ in checks]
                found = [[other for other in (v() for v in made) if changed(distribution, other)]
                         for made, (distribution, _) in zip(variants, checks)]
            elif fault == "one qubit 5% off":
                found = [None if varying(distribution, width_of(distribution)) else []
                         for distribution, _ in checks]
            else:
                found = [None for _ in checks]
            self.made[(fault, test)] = found
        return self.made[(fault, test)]


def measure(path, draws, only, check):
    import dense_reference

    if check:
        dense_reference = types.ModuleType("other_check")
        exec(compile(pathlib.Path(check).read_text(), check, "exec"), dense_reference.__dict__)

    with open(path, "rb") as source:
        calls = pickle.load(source)
    faults = Faults(calls)
    groups = collections.defaultdict(list)
    for test in calls:
        groups[test.split("::")[-1].partition("[")[0]].append(test)
    rng = np.random.default_rng(2026)
    print("| test | checks x shots | " + " | ".join(FAULTS) + " |")
    print("|---|---|" + "---|" * len(FAULTS))
    for usage, tests in groups.items():
        if only and only not in usage:
            continue
        row = []
        for fault in FAULTS:
            caught = done = failed = made = 0
            for draw in range(draws):
                test = tests[draw % len(tests)]
                any_made = any_failed = False
                for (distribution, shots), choice in zip(calls[test], faults.choices(fault, test)):
                    if choice == []:
                        continue
                    if choice is not None:
                        source = choice[int(rng.integers(len(choice)))]
                    elif fault == "one qubit 5% off":
                        source = biased(distribution, rng)
                    else:
                        source = distribution
                    counts = drawn(source, shots, rng)
                    if fault == "lost shot":
                        counts = one_lost(counts, rng)
                    made += 1
                    any_made = True
                    try:
                        dense_reference.assert_counts_likely(counts, distribution, shots)
                    except AssertionError:
                        failed += 1
                        any_failed = True
                done += any_made
                caught += any_failed
            cell = f"{caught}/{done}" if done else "n/a"
            if done and made > done:
                cell += f" ({failed}/{made} checks)"
            row.append(cell)
        sizes = sorted({(len(calls[t]), calls[t][0][1]) for t in tests})
        shape = ", ".join(f"{k} x {s}" for k, s in sizes[:2]) + (" ..." if len(sizes) > 2 else "")
        print(f"| {usage} ({len(tests)} cases) | {shape} | " + " | ".join(row) + " |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["record", "measure"])
    parser.add_argument("path")
    parser.add_argument("--draws", type=int, default=200)
    parser.add_argument("--only", default="", help="usages whose name holds this")
    parser.add_argument("--check", help="another dense_reference.py to measure, as an earlier one")
    args = parser.parse_args()
    if args.action == "record":
        record(args.path)
    else:
        measure(args.path, args.draws, args.only, args.check)


if __name__ == "__main__":
    main()
