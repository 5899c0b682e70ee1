"""Seeded and fresh random streams of runs.

`BackendV2._run_seeded` is `run` with the run's streams seeded from the
caller's words: equal words give equal shots, whatever the threads the engine
finds, and other words other shots. Runs without words take fresh entropy
every time and never repeat one another.
"""
import json
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import VelorinLib as vl

WORDS = [0x9E3779B9, 0, 4294967295, 12345]
UNREAD = ("run() ignores the keyword '%s'; the keywords it reads are shots, mode, quiet, "
          "performance and file")


def terminal_circuit(n=12):
    """Ends in measurements: the one-sweep sampler draws its shots."""
    rng = np.random.default_rng(3)
    qc = vl.QuantumCircuit(n, n)
    for q in range(n):
        qc.h(q)
        qc.ry(float(rng.uniform(0, np.pi)), q)
    for q in range(n - 1):
        qc.cx(q, q + 1)
        qc.rz(float(rng.uniform(0, np.pi)), q + 1)
    qc.measure_all()
    return qc


def mid_circuit(n=10):
    """A measure, a gate conditioned on it and more gates: shots replay."""
    qc = vl.QuantumCircuit(n, n)
    for q in range(n):
        qc.h(q)
    qc.measure(0, 0)
    qc.x(1).c_if(0, 1)
    for q in range(1, n - 1):
        qc.cx(q, q + 1)
        qc.ry(0.7 + 0.1 * q, q)
    qc.measure_all()
    return qc


CIRCUITS = {"terminal": terminal_circuit, "mid-circuit": mid_circuit}
# A backend dropped while jobs wait cancels them, so async runs use this one.
BACKEND = vl.BackendV2()


def seeded(circuit, words, **options):
    # Progress lines run each shot whole, on other streams than replays: the
    # process-wide printing setting that an earlier test left must not decide.
    options.setdefault("quiet", True)
    job = BACKEND._run_seeded(circuit, words, **options)
    job.wait_for_final_state(120, 0, lambda *args: None)
    assert job.status() == vl.JobStatus.DONE
    return job.result()


@pytest.mark.parametrize("name", sorted(CIRCUITS))
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_equal_words_give_equal_shots(name, mode):
    qc = CIRCUITS[name]()
    first = seeded(qc, WORDS, shots=3000, mode=mode)
    again = seeded(qc, list(WORDS), shots=3000, mode=mode)
    assert len(first.get_memory()) == 3000
    assert first.get_memory() == again.get_memory()
    assert first.get_counts() == again.get_counts()
    # Words as any sequence of ints: a tuple, numpy's unsigned words.
    as_array = seeded(qc, np.array(WORDS, dtype=np.uint32), shots=3000, mode=mode)
    assert as_array.get_memory() == first.get_memory()
    assert seeded(qc, tuple(WORDS), shots=3000, mode=mode).get_memory() == first.get_memory()


@pytest.mark.parametrize("name", sorted(CIRCUITS))
def test_other_words_give_other_shots(name):
    qc = CIRCUITS[name]()
    base = seeded(qc, WORDS, shots=500).get_memory()
    # 500 shots of several fair bits each agree by chance far below 1e-9.
    for other in (WORDS[:-1], WORDS + [0], [WORDS[0] ^ 1] + WORDS[1:], [7]):
        assert seeded(qc, other, shots=500).get_memory() != base
    # Unseeded runs take fresh words.
    fresh = vl.BackendV2()
    assert fresh.run(qc, shots=500, mode="sync").result().get_memory() != base


CHILD = """
    import json, os, sys
    if {cpus} is not None:
        os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:{cpus}]))
    sys.path[:0] = {path!r}
    import VelorinLib as vl
    sys.path[:0] = [{tests!r}]
    from test_seeding import CIRCUITS, WORDS
    out = {{}}
    for name, make in sorted(CIRCUITS.items()):
        job = vl.BackendV2()._run_seeded(make(), WORDS, shots=3000, mode="sync", quiet=True)
        out[name] = job.result().get_memory()
    print(json.dumps(out))
"""


def memory_in_child(cpus):
    here = os.path.dirname(os.path.abspath(__file__))
    body = textwrap.dedent(CHILD.format(cpus=cpus, path=sys.path, tests=here))
    done = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True,
                          timeout=300, cwd=here, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs two cores to differ in threads")
def test_equal_words_give_equal_shots_on_one_core_and_on_all():
    # One core: the engine draws on one thread; all cores: on several, as
    # many as are free at that moment.
    alone = memory_in_child(1)
    together = memory_in_child(None)
    assert sorted(alone) == sorted(CIRCUITS)
    for name in CIRCUITS:
        assert len(alone[name]) == 3000
        assert alone[name] == together[name], name
    here = {name: seeded(make(), WORDS, shots=3000, mode="sync").get_memory()
            for name, make in CIRCUITS.items()}
    assert here == together


def test_fresh_runs_never_repeat():
    # 64 fair bits a run: two equal runs among these would take streams that
    # repeat (by chance: about 1e-13).
    qc = vl.QuantumCircuit(16, 16)
    for q in range(16):
        qc.h(q)
    qc.measure_all()
    backend = vl.BackendV2()
    seen = {tuple(backend.run(qc, shots=4, mode="sync").result().get_memory())
            for _ in range(2000)}
    assert len(seen) == 2000


def test_run_still_warns_of_a_seed():
    qc = terminal_circuit(3)
    with pytest.warns(UserWarning) as caught:
        job = vl.BackendV2().run(qc, shots=5, seed=1, mode="sync")
    assert [str(w.message) for w in caught] == [UNREAD % "seed"]
    assert sum(job.result().get_counts().values()) == 5


def test_seeded_runs_read_the_options_of_run():
    qc = terminal_circuit(3)
    with pytest.warns(UserWarning) as caught:
        result = seeded(qc, [1], shots=7, seed=1, performance="HighestAccuracy")
    assert [str(w.message) for w in caught] == [UNREAD % "seed"]
    assert len(result.get_memory()) == 7
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        job = vl.BackendV2()._run_seeded(run_input=qc, entropy=[1], shots=2, mode="sync",
                                         quiet=True, file="")
    assert job.status() == vl.JobStatus.DONE
    with pytest.raises(RuntimeError, match='Invalid input for "shots"'):
        vl.BackendV2()._run_seeded(qc, [1], shots=2.5)
    with pytest.raises(TypeError, match="QuantumCircuit is required"):
        vl.BackendV2()._run_seeded(None, [1])


@pytest.mark.parametrize(
    "entropy,error,text",
    [
        ([], ValueError, "1 to 64 ints, not 0"),
        (list(range(65)), ValueError, "1 to 64 ints, not 65"),
        ([-1], ValueError, r"entropy\[0\] must lie in \[0, 2\*\*32\), not -1"),
        ([1, 2**32], ValueError, r"entropy\[1\] must lie in \[0, 2\*\*32\), not 4294967296"),
        ([2**70], ValueError, r"entropy\[0\] must lie"),
        ([1.0], TypeError, r"entropy\[0\] must be an int, not float"),
        ([True], TypeError, r"entropy\[0\] must be an int, not bool"),
        ([1, "2"], TypeError, r"entropy\[1\] must be an int, not str"),
        (5, TypeError, "sequence of ints .* not int"),
        ("1234", TypeError, "not str"),
        (b"1234", TypeError, "not bytes"),
        ({1, 2}, TypeError, "not set"),
        (None, TypeError, "not NoneType"),
    ],
)
def test_entropy_errors(entropy, error, text):
    qc = terminal_circuit(2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # refused before any option is read
        with pytest.raises(error, match=text):
            vl.BackendV2()._run_seeded(qc, entropy, shots=9, bogus=1)
    # The circuit kept its single shot: the refused run stored no option.
    assert len(vl.BackendV2().run(qc, mode="sync").result().get_memory()) == 1


def test_entropy_is_required():
    with pytest.raises(TypeError):
        vl.BackendV2()._run_seeded(terminal_circuit(2))
