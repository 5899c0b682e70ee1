"""velorin_dask on real Dask clusters: local worker processes, the command-line
scheduler and workers, killed workers, interrupts and bad input."""
import asyncio
import collections
import concurrent.futures
import contextlib
import hashlib
import inspect
import json
import logging
import math
import os
import pickle
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest

import VelorinLib as vl
from conftest import fresh_seeds, sigint_at_default
from dense_reference import (assert_counts_follow, assert_counts_likely,
                             assert_distinct_outcomes_likely, random_circuit, record, reference_state)

distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402  (comes with distributed)
import psutil  # noqa: E402  (comes with distributed)

import velorin_dask  # noqa: E402

# Functions of this file run on workers, which cannot import it.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

# Each worker runs circuits with the module's plain synchronous runs and stops,
# which other files test on the sanitized build too.
pytestmark = pytest.mark.python_side

SHOTS_TEXT = 'Invalid input for "shots". Try with an integer > 1.'
PERFORMANCE_TEXT = (
    'Invalid input for "mode". Try one of - "HighestEfficiency", "BalancedAccuracy", '
    '"HighestAccuracy", or , "Automatic".'
)
BAD_GATE_TEXT = "Invalid Parameter passed to the gate instruction."


def local_run(circuit, shots):
    return vl.BackendV2().run(circuit, shots=shots, mode="sync", quiet=True).result()


def ghz(n):
    qc = vl.QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.measure_all()
    return qc


def uniform(n):
    qc = vl.QuantumCircuit(n)
    for q in range(n):
        qc.h(q)
    qc.measure_all()
    return qc


def random_ops(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 8))
    return n, random_circuit(rng, n, depth=int(rng.integers(5, 40)))


def unitary_circuit(seed):
    n, ops = random_ops(seed)
    qc = vl.QuantumCircuit(n)
    record(qc, ops)
    return qc


def slow_circuit(seed, n=12, depth=8, reset=True):
    """A reset first makes every shot rerun the whole circuit."""
    rng = np.random.default_rng(seed)
    qc = vl.QuantumCircuit(n)
    if reset:
        qc.reset(0)
    for layer in range(depth):
        for q in range(n):
            qc.u(*(float(a) for a in rng.uniform(-np.pi, np.pi, 3)), q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    return qc


def scheduler_task_count(client):
    return client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks))


def wait_until(condition, timeout=30.0):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def labelled(index, n):
    """Measures `index` in binary: each result tells which circuit it came from."""
    qc = vl.QuantumCircuit(n)
    for q in range(n):
        if index >> q & 1:
            qc.x(q)
    qc.measure_all()
    return qc


def executing(client):
    """Tasks the workers are running, cancelled ones that still run included."""
    return sum(client.run(lambda dask_worker: dask_worker.state.executing_count).values())


def in_thread(call):
    """Starts `call` in a thread; the outcome dictionary gets "value" or "error"."""
    outcome = {}

    def body():
        try:
            outcome["value"] = call()
        except BaseException as error:  # reported by the test
            outcome["error"] = error

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


def assert_no_stray_context(error):
    """An error of the package carries no context but its cause: a context
    that cannot be pickled turns the error into a bare Exception when it
    crosses Dask, and a stray one misleads whoever reads the traceback."""
    assert error.__context__ is None or error.__context__ is error.__cause__, repr(error.__context__)


def local_cluster(workers=2, threads=1):
    return distributed.LocalCluster(
        n_workers=workers, threads_per_worker=threads, processes=True,
        dashboard_address="127.0.0.1:0", host="127.0.0.1",
    )


def peak_extra_threads(shots=2000):
    """Most threads beyond the caller's that one multi-shot run adds to the
    process: the engine's own, counted while it runs."""
    import VelorinLib

    qc = slow_circuit(3, n=12, depth=4)
    qc.measure_all()
    backend = VelorinLib.BackendV2()
    tasks = "/proc/self/task"
    base = len(os.listdir(tasks))
    peak = [base]
    stop = threading.Event()

    def poll():
        while not stop.is_set():
            peak[0] = max(peak[0], len(os.listdir(tasks)))
            time.sleep(0.0002)

    poller = threading.Thread(target=poll)
    poller.start()
    try:
        backend.run(qc, shots=shots, mode="sync", quiet=True)
    finally:
        stop.set()
        poller.join()
    return peak[0] - base - 1  # the poller itself


def children():
    """Child processes, less multiprocessing's own resource tracker (it ends
    with this interpreter)."""
    found = []
    for process in psutil.Process().children(recursive=True):
        try:
            if "resource_tracker" not in " ".join(process.cmdline()):
                found.append(process)
        except psutil.Error:
            pass
    return found


@pytest.fixture(scope="module", autouse=True)
def no_process_left_behind():
    before = {p.pid for p in children()}
    yield
    gone = wait_until(lambda: not [p for p in children() if p.pid not in before], timeout=20)
    assert gone, [p.cmdline() for p in children()]


@pytest.fixture(scope="module")
def client():
    """Two single-threaded worker processes, the environment left as Dask
    sets it: velorin_dask itself must keep the engine to one thread. The
    client is the active one, so calls without client= use it."""
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
        host="127.0.0.1",
    ) as cluster, distributed.Client(cluster) as active:
        yield active


def test_import_without_dask_names_the_extra():
    blocker = textwrap.dedent(
        """
        import sys

        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("distributed", "dask"):
                    raise ImportError("No module named " + repr(name))

        sys.meta_path.insert(0, Block())
        try:
            import velorin_dask
        except ImportError as error:
            print(error)
        else:
            print("imported")
        """
    )
    out = subprocess.run([sys.executable, "-c", blocker], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "pip install 'VelorinLib[dask]'" in out.stdout


def not_a_client():
    return "tcp://127.0.0.1:1"


@pytest.mark.parametrize(
    "call,kwargs,error,text",
    [
        ("run", {"shots": 0}, RuntimeError, SHOTS_TEXT),
        ("run", {"shots": -5}, RuntimeError, SHOTS_TEXT),
        ("run", {"shots": 2.5}, RuntimeError, SHOTS_TEXT),
        ("run", {"shots": "3"}, RuntimeError, SHOTS_TEXT),
        ("run", {"shots": True}, RuntimeError, SHOTS_TEXT),
        ("run", {"shots": None}, RuntimeError, SHOTS_TEXT),
        ("run", {"shots": 2**31}, RuntimeError, SHOTS_TEXT),
        ("sample", {"shots": 0}, RuntimeError, SHOTS_TEXT),
        ("sample", {"shots": 1e6}, RuntimeError, SHOTS_TEXT),
        ("run", {"shots": 10, "performance": "fast"}, RuntimeError, PERFORMANCE_TEXT),
        ("sample", {"shots": 10, "performance": 2}, RuntimeError, PERFORMANCE_TEXT),
        ("run", {"shots": 10, "progress": "yes"}, TypeError, "progress must be True, False or None"),
        ("sample", {"shots": 10, "client": not_a_client()}, TypeError, "client must be a distributed.Client"),
        ("run", {"shots": 10, "circuits": [ghz(2), "qc"]}, TypeError, "circuit 1: a QuantumCircuit is required"),
        ("run", {"shots": 10, "circuits": ghz(2)}, TypeError, "circuits must be a sequence of QuantumCircuit"),
        ("run", {"shots": 10, "circuits": 7}, TypeError, "circuits must be a sequence of QuantumCircuit"),
        ("sample", {"shots": 10, "circuit": None}, TypeError, "circuit: a QuantumCircuit is required"),
        ("sample", {"shots": 10, "circuit": [ghz(2)]}, TypeError, "circuit: a QuantumCircuit is required"),
        ("sample", {"shots": 10, "seed": -1}, ValueError, "seed must be an int >= 0, not -1"),
        ("sample", {"shots": 10, "seed": 1.5}, TypeError, "seed must be an int >= 0 or None, not float"),
        ("sample", {"shots": 10, "seed": "7"}, TypeError, "seed must be an int >= 0 or None, not str"),
        ("sample", {"shots": 10, "seed": True}, TypeError, "seed must be an int >= 0 or None, not bool"),
        ("sample", {"shots": 10, "seed": -(10**5000)}, ValueError,
         "seed must be an int >= 0, not a negative int of 16610 bits"),
        ("run", {"shots": 10, "timeout": "3s"}, TypeError, "timeout must be a number of seconds or None, not str"),
        ("sample", {"shots": 10, "timeout": True}, TypeError,
         "timeout must be a number of seconds or None, not bool"),
        ("run", {"shots": 10, "timeout": -1}, ValueError, "timeout must be >= 0 seconds, not -1"),
        ("sample", {"shots": 10, "timeout": float("nan")}, ValueError, "timeout must be >= 0 seconds, not nan"),
        ("run", {"shots": 10, "timeout": -(10**5000)}, ValueError,
         "timeout must be >= 0 seconds, not a negative int of 16610 bits"),
    ],
)
def test_bad_arguments_raise_before_anything_is_submitted(client, call, kwargs, error, text):
    args = {"circuits": [ghz(2)] * 3} if call == "run" else {"circuit": ghz(2)}
    args.update(kwargs)
    positional = args.pop("circuits" if call == "run" else "circuit")
    transitions = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter)
    with pytest.raises(error) as info:
        getattr(velorin_dask, call)(positional, **args)
    assert str(info.value).startswith(text)
    assert_no_stray_context(info.value)
    after = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter)
    assert after == transitions


def test_empty_batch_submits_nothing(client):
    transitions = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter)
    assert velorin_dask.run([], shots=5) == []
    assert velorin_dask.run(iter(()), shots=5, client=client) == []
    assert client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter) == transitions


def test_unitary_results_equal_local_runs_bit_for_bit(client):
    circuits = [unitary_circuit(seed) for seed in range(20)]
    results = velorin_dask.run(circuits, shots=1, client=client)
    assert len(results) == len(circuits)
    for seed, (circuit, result) in enumerate(zip(circuits, results)):
        assert isinstance(result, vl.Result) and result.success
        here = np.array(local_run(circuit, 1).get_statevector())
        there = np.array(result.get_statevector())
        assert there.tobytes() == here.tobytes(), f"circuit {seed}"
        n, ops = random_ops(seed)
        np.testing.assert_allclose(there, reference_state(n, ops), atol=1e-4)


def test_measured_counts_follow_the_local_distribution(client):
    # A dropped phase gate moves these distributions only through
    # interference, often by a few percent spread over many outcomes: at the
    # most shots a result keeps, one that moves a circuit's by a total
    # variation of 0.05 is caught nearly every time (at 2000, one of 0.1
    # could pass).
    shots = 10000
    circuits, distributions = [], []
    for seed in range(100, 120):
        qc = unitary_circuit(seed)
        n, ops = random_ops(seed)
        distributions.append(np.abs(reference_state(n, ops)) ** 2)
        qc.measure_all()
        circuits.append(qc)
    # The active client, found without being passed.
    results = velorin_dask.run(circuits, shots=shots)
    for counts_of, probabilities in zip(results, distributions):
        assert_counts_follow(counts_of.get_counts(), probabilities, shots)


def test_workers_keep_the_engine_to_their_threads(client):
    velorin_dask.run([ghz(3)] * 4, shots=10, client=client)
    extra = client.gather([client.submit(peak_extra_threads, pure=False, workers=[w]) for w in client.scheduler_info()["workers"]])
    assert extra == [0, 0]
    assert set(client.run(lambda: os.environ.get("OMP_THREAD_LIMIT")).values()) == {"1"}


def extra_threads_in_child(limit):
    # Dask's own OMP_NUM_THREADS=1 in the worker environment.
    env = dict(os.environ, OMP_NUM_THREADS="1")
    env.pop("OMP_THREAD_LIMIT", None)
    if limit:
        env["OMP_THREAD_LIMIT"] = limit
    code = "from test_dask import peak_extra_threads; print(peak_extra_threads())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120, cwd=os.path.dirname(__file__))
    assert out.returncode == 0, out.stderr
    return int(out.stdout.split()[-1])


def test_thread_limit_bounds_the_engine():
    if extra_threads_in_child(None) == 0:
        pytest.skip("the engine adds no thread of its own here: nothing to bound")
    assert extra_threads_in_child("1") == 0
    assert extra_threads_in_child("2") <= 1


def test_sample_ghz20_million_shots(client):
    shots = 10**6
    counts = velorin_dask.sample(ghz(20), shots=shots, client=client)
    assert sum(counts.values()) == shots
    assert list(counts) == ["0" * 20, "1" * 20]
    assert_counts_likely(counts, {"0" * 20: 0.5, "1" * 20: 0.5}, shots)


@pytest.mark.parametrize("shots", [1, 9_999, 10_001, 30_007])
def test_sample_counts_every_shot(client, shots):
    counts = velorin_dask.sample(ghz(2), shots=shots, client=client)
    assert set(counts) <= {"00", "11"} and sum(counts.values()) == shots


def test_sample_chunks_draw_independent_shots(client):
    """Were every chunk to repeat one draw, every count would be a multiple
    of the number of chunks."""
    chunks = 6
    shots = chunks * velorin_dask.CHUNK_SHOTS
    counts = velorin_dask.sample(uniform(8), shots=shots, client=client)
    assert sum(counts.values()) == shots and len(counts) == 256
    assert any(count % chunks for count in counts.values())
    assert any(count % 2 for count in counts.values())
    assert_counts_follow(counts, [1 / 256] * 256, shots)


@pytest.mark.parametrize("seed", [None, 2024], ids=["fresh", "seeded"])
def test_sample_chunks_repeat_no_other_chunks_shots(client, seed):
    """Over a million outcomes alike, independent shots rarely meet: a chunk
    that repeats another's draw takes thousands of distinct outcomes away."""
    n, chunks = 20, 6
    shots = chunks * velorin_dask.CHUNK_SHOTS
    counts = velorin_dask.sample(uniform(n), shots=shots, client=client, seed=seed)
    assert sum(counts.values()) == shots
    assert_distinct_outcomes_likely(len(counts), np.full(2 ** n, 2.0 ** -n), shots)


def measured(seed):
    """A random circuit measured at the end, and its exact outcome probabilities."""
    qc = unitary_circuit(seed)
    qc.measure_all()
    n, ops = random_ops(seed)
    return qc, np.abs(reference_state(n, ops)) ** 2


def test_a_seed_gives_the_same_counts_on_any_cluster(client, monkeypatch):
    qc, probabilities = measured(7)
    shots = 5 * velorin_dask.CHUNK_SHOTS + 1234
    first = velorin_dask.sample(qc, shots=shots, client=client, seed=2024)
    assert_counts_follow(first, probabilities, shots)
    assert velorin_dask.sample(qc, shots=shots, client=client, seed=np.uint64(2024)) == first
    assert velorin_dask.sample(qc, shots=shots, client=client, seed=2025) != first
    # Another shape of cluster, and tasks cut short after every chunk.
    monkeypatch.setattr(velorin_dask._work, "TASK_BUDGET", 0.0)
    with local_cluster(workers=1, threads=3) as cluster, \
            distributed.Client(cluster, set_as_default=False) as other:
        assert velorin_dask.sample(qc, shots=shots, client=other, seed=2024) == first


def test_a_seeded_chunk_depends_on_the_seed_and_its_index_alone(client):
    """A longer sample with the same seed begins with the same chunks."""
    qc = uniform(8)
    chunk = velorin_dask.CHUNK_SHOTS
    one = velorin_dask.sample(qc, shots=chunk, client=client, seed=99)
    two = velorin_dask.sample(qc, shots=2 * chunk, client=client, seed=99)
    second = {key: two[key] - one.get(key, 0) for key in two}
    assert min(second.values()) >= 0 and sum(second.values()) == chunk
    assert {key: count for key, count in second.items() if count} != one  # not a copy of the first


def seed_id(seed):
    return f"{seed.bit_length()}-bit"


def decimal_stream_words(seed, index):
    """The engine words a chunk of an ordinary seed has always drawn from."""
    digest = hashlib.blake2b(f"velorin_dask {seed} {index}".encode("ascii"), digest_size=32).digest()
    return [int.from_bytes(digest[i : i + 4], "little") for i in range(0, 32, 4)]


@pytest.mark.parametrize("limit", [None, 640])
@pytest.mark.parametrize("seed", [0, 2024, 2**64 + 3, 10**700 + 9, 10**4300 - 1], ids=seed_id)
def test_ordinary_seeds_keep_their_streams(seed, limit):
    """Whatever this process's limit on int-to-text conversion."""
    from velorin_dask import _tasks

    expected = [decimal_stream_words(seed, index) for index in (0, 1, 12345)]
    previous = sys.get_int_max_str_digits()
    if limit is not None:
        sys.set_int_max_str_digits(limit)
    try:
        key = _tasks.seed_key(seed)
    finally:
        sys.set_int_max_str_digits(previous)
    assert [_tasks.chunk_entropy(key, index) for index in (0, 1, 12345)] == expected


@pytest.mark.parametrize("seed", [10**4300, 10**5000, 2**40000 + 1], ids=seed_id)
def test_seeds_past_the_text_limit_give_their_own_repeatable_counts(client, seed):
    qc = uniform(6)
    shots = 2 * velorin_dask.CHUNK_SHOTS + 7
    first = velorin_dask.sample(qc, shots=shots, client=client, seed=seed)
    assert_counts_follow(first, [1 / 64] * 64, shots)
    assert velorin_dask.sample(qc, shots=shots, client=client, seed=seed) == first
    assert velorin_dask.sample(qc, shots=shots, client=client, seed=seed + 1) != first
    assert velorin_dask.sample(qc, shots=shots, client=client, seed=seed % 2**64) != first


def test_unseeded_samples_differ(client):
    qc = uniform(8)
    assert velorin_dask.sample(qc, shots=20_000, client=client) != velorin_dask.sample(qc, shots=20_000, client=client)


@pytest.mark.parametrize("progress,shown", [(True, True), (False, False), (None, False)])
def test_progress_bar(client, capfd, progress, shown):
    velorin_dask.sample(ghz(2), shots=3 * velorin_dask.CHUNK_SHOTS, client=client, progress=progress)
    velorin_dask.run([ghz(2)] * 2, shots=5, client=client, progress=progress)
    err = capfd.readouterr().err
    assert ("3/3" in err and "2/2" in err) == shown, err


def test_failing_circuit_cancels_the_rest(client):
    circuits = [ghz(3) for _ in range(4)]
    bad = vl.QuantumCircuit(2)
    bad.rx(float("nan"), 0)
    circuits.append(bad)
    circuits += [slow_circuit(seed, n=14, depth=10) for seed in range(6)]
    with pytest.raises(RuntimeError) as info:
        velorin_dask.run(circuits, shots=200, client=client)
    assert str(info.value) == f"circuit 4: {BAD_GATE_TEXT}"
    # Nothing left for the cluster: the slow circuits were dropped, not run.
    assert wait_until(lambda: scheduler_task_count(client) == 0, timeout=5)
    assert not any(client.processing().values())
    counts = velorin_dask.run([ghz(2)], shots=4, client=client)[0].get_counts()
    assert set(counts) <= {"00", "11"} and sum(counts.values()) == 4


def test_killed_worker_loses_nothing():
    # Each task long enough that the kill lands while the batch runs; the
    # reset on a fresh qubit leaves every shot's state the same.
    circuits = [slow_circuit(seed, n=10, depth=6) for seed in range(16)]
    expected = [np.array(local_run(c, 1).get_statevector()) for c in circuits]
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0",
        host="127.0.0.1",
    ) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        outcome = {}

        def batch():
            try:
                outcome["results"] = velorin_dask.run(circuits, shots=300, client=own)
            except BaseException as error:  # reported below
                outcome["error"] = error

        runner = threading.Thread(target=batch)
        runner.start()
        pids = own.run(os.getpid)
        assert wait_until(lambda: any(own.processing().values()))
        victim = next(w for w, tasks in own.processing().items() if tasks)
        os.kill(pids[victim], signal.SIGKILL)
        assert runner.is_alive(), "the batch ended before the kill"
        runner.join(timeout=300)
        assert not runner.is_alive()
    assert "error" not in outcome, outcome.get("error")
    results = outcome["results"]
    assert len(results) == len(circuits)
    for index, (result, state) in enumerate(zip(results, expected)):
        np.testing.assert_allclose(np.array(result.get_statevector()), state, atol=1e-9,
                                   err_msg=f"circuit {index}")


def start(args):
    """A process in a session of its own, ended by `stop`. Its standard error
    goes to a file, which `said` reads: a pipe that nobody reads would stop
    it once full."""
    log = tempfile.TemporaryFile("w+")
    try:
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log,
                                   start_new_session=True)
    except BaseException:
        log.close()
        raise
    process.log = log
    return process


def said(process):
    """What a process that `start` started wrote to its standard error so far."""
    process.log.seek(0)
    return process.log.read()


def stop(process):
    try:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    finally:
        process.log.close()


def test_command_line_scheduler_and_workers(tmp_path):
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    scheduler_file = tmp_path / "scheduler.json"
    processes = [start([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                        "--dashboard-address", "127.0.0.1:0",
                        "--scheduler-file", str(scheduler_file)])]
    try:
        assert wait_until(scheduler_file.exists, timeout=60), said(processes[0])
        for _ in range(2):
            processes.append(start([dask, "worker", "--scheduler-file", str(scheduler_file),
                                    "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"]))
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        with distributed.Client(address, set_as_default=False) as remote:
            remote.wait_for_workers(2, timeout=60)
            circuits = [unitary_circuit(seed) for seed in range(200, 206)]
            results = velorin_dask.run(circuits, shots=1, client=remote)
            for circuit, result in zip(circuits, results):
                assert (np.array(result.get_statevector()).tobytes()
                        == np.array(local_run(circuit, 1).get_statevector()).tobytes())
            counts = velorin_dask.sample(ghz(5), shots=30_000, client=remote)
            assert sorted(counts) == ["00000", "11111"] and sum(counts.values()) == 30_000
            assert len({w["host"] for w in remote.scheduler_info()["workers"].values()}) == 1
            assert len(remote.scheduler_info()["workers"]) == 2
    finally:
        for process in reversed(processes):
            stop(process)


CHILD = textwrap.dedent(
    """
    import os, sys, threading, time
    import distributed
    import VelorinLib as vl
    import velorin_dask

    def slow(seed):
        import random
        rng = random.Random(seed)
        qc = vl.QuantumCircuit(14)
        qc.reset(0)
        for layer in range(10):
            for q in range(14):
                qc.u(*(rng.uniform(-3, 3) for _ in range(3)), q)
            for q in range(layer % 2, 13, 2):
                qc.cx(q, q + 1)
        return qc

    if __name__ == "__main__":
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address="127.0.0.1:0",
                                      host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
            def tell_when_running():
                while not any(client.processing().values()):
                    time.sleep(0.05)
                print("running", flush=True)
            threading.Thread(target=tell_when_running, daemon=True).start()
            try:
                velorin_dask.run([slow(s) for s in range(20)], shots=500)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            deadline = time.monotonic() + 10
            while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)):
                assert time.monotonic() < deadline
                time.sleep(0.05)
            print("cancelled", flush=True)
            qc = vl.QuantumCircuit(2)
            qc.x(1)
            qc.measure_all()
            print(velorin_dask.sample(qc, shots=20_000), flush=True)
    """
)


def test_ctrl_c_cancels_and_keeps_the_client(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
                             preexec_fn=sigint_at_default)
    try:
        assert child.stdout.readline().strip() == "running"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.split("\n")[:3] == ["interrupted", "cancelled", "{'10': 20000}"], (out, err)


EMBEDDED = textwrap.dedent(
    """
    import distributed, psutil
    import VelorinLib as vl
    import velorin_dask

    if __name__ == "__main__":
        qc = vl.QuantumCircuit(3)
        qc.x(0)
        qc.measure_all()
        print(velorin_dask.sample(qc, shots=25_000))
        print(velorin_dask.run([qc, qc], shots=7)[1].get_counts())
        try:
            distributed.get_client()
        except ValueError:
            print("no client left")
        left = [p for p in psutil.Process().children(recursive=True)
                if "resource_tracker" not in " ".join(p.cmdline())]
        print(len(left), "processes left")
    """
)


def test_embedded_cluster_starts_and_stops(tmp_path):
    script = tmp_path / "embedded.py"
    script.write_text(EMBEDDED)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "Traceback" not in out.stderr, out.stderr
    assert out.stdout.split("\n")[:4] == [
        "{'001': 25000}", "{'001': 7}", "no client left", "0 processes left"], out.stdout


def test_small_circuits_share_tasks_and_keep_their_order(client):
    count, n = 3000, 12
    circuits = [labelled(index, n) for index in range(count)]
    transitions = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter)
    results = velorin_dask.run(circuits, shots=3, client=client)
    assert [r.get_counts() for r in results] == [{format(i, f"0{n}b"): 3} for i in range(count)]
    # A task of its own per circuit takes several transitions each.
    used = client.run_on_scheduler(lambda dask_scheduler: dask_scheduler.transition_counter) - transitions
    assert used < count / 4, used


@pytest.mark.parametrize("call", ["run", "sample"])
def test_tasks_cut_short_hand_back_the_rest(client, monkeypatch, call):
    """A task that stops early (here after every unit) returns what it did;
    the rest goes out again, nothing lost or counted twice."""
    monkeypatch.setattr(velorin_dask._work, "TASK_BUDGET", 0.0)
    if call == "run":
        circuits = [labelled(index, 6) for index in range(40)]
        results = velorin_dask.run(circuits, shots=2, client=client)
        assert [r.get_counts() for r in results] == [{format(i, "06b"): 2} for i in range(40)]
    else:
        shots = 7 * velorin_dask.CHUNK_SHOTS + 123
        counts = velorin_dask.sample(uniform(4), shots=shots, client=client)
        assert_counts_follow(counts, [1 / 16] * 16, shots)


def restart(client, cluster):
    client.restart()


def cancel_everything(client, cluster):
    # As a dashboard or another thread would: by key, not through velorin_dask.
    client.cancel([distributed.Future(key, client) for key in list(client.futures)])


def close_client(client, cluster):
    client.close()


def close_cluster(client, cluster):
    cluster.close()


def endless(call, client):
    if call == "run":
        return velorin_dask.run([slow_circuit(5, n=14, depth=10)] * 5000, shots=200, client=client)
    return velorin_dask.sample(ghz(20), shots=10**12, client=client)


@pytest.mark.parametrize(
    "call,event,reason",
    [
        ("run", restart, "restarted"),
        ("sample", restart, "restarted"),
        ("sample", cancel_everything, "cancelled"),
        ("run", close_client, "client closed"),
        ("sample", close_cluster, "scheduler lost"),
    ],
)
def test_lost_work_raises_and_names_its_cause(call, event, reason):
    cluster = local_cluster()
    own = distributed.Client(cluster, set_as_default=False)
    try:
        runner, outcome = in_thread(lambda: endless(call, own))
        assert wait_until(lambda: any(own.processing().values()))
        time.sleep(0.5)  # some results are in
        # Work goes out a little at a time, whatever its size: two tasks per
        # thread in flight, and those just released on their way out.
        assert scheduler_task_count(own) < 16
        event(own, cluster)
        runner.join(timeout=60)
        assert not runner.is_alive(), "the call did not end"
        assert "value" not in outcome, "a result was returned"
        error = outcome["error"]
        assert isinstance(error, velorin_dask.WorkLostError), repr(error)
        assert isinstance(error, RuntimeError) and isinstance(error, distributed.CancelledError)
        assert error.reason == reason
        assert str(error).endswith("had come back; nothing is returned"), str(error)
        assert_no_stray_context(error)
        copy = pickle.loads(pickle.dumps(error))
        assert (type(copy), copy.reason, str(copy)) == (type(error), reason, str(error))
        if own.status == "running":
            # The cluster is free again and gives whole answers.
            assert wait_until(lambda: executing(own) == 0, timeout=20)
            counts = velorin_dask.sample(ghz(2), shots=20_000, client=own)
            assert set(counts) == {"00", "11"} and sum(counts.values()) == 20_000
    finally:
        own.close()
        cluster.close()


def test_a_killed_scheduler_raises(tmp_path):
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = start([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                       "--scheduler-file", str(scheduler_file)])
    processes = [scheduler]
    try:
        assert wait_until(scheduler_file.exists, timeout=60), said(scheduler)
        processes.append(start([dask, "worker", "--scheduler-file", str(scheduler_file), "--nthreads", "2",
                                "--host", "127.0.0.1", "--no-dashboard"]))
        address = json.loads(scheduler_file.read_text())["address"]
        with distributed.Client(address, set_as_default=False) as remote:
            remote.wait_for_workers(1, timeout=60)
            runner, outcome = in_thread(lambda: endless("run", remote))
            assert wait_until(lambda: any(remote.processing().values()))
            time.sleep(0.5)
            os.killpg(scheduler.pid, signal.SIGKILL)
            runner.join(timeout=60)
            assert not runner.is_alive(), "the call did not end"
            assert "value" not in outcome, "a result was returned"
            assert isinstance(outcome["error"], velorin_dask.WorkLostError), repr(outcome["error"])
            assert outcome["error"].reason == "scheduler lost"
            assert str(outcome["error"]).startswith("the scheduler was lost or shut down: ")
    finally:
        for process in reversed(processes):
            stop(process)


CTRL_C_SAMPLE = textwrap.dedent(
    """
    import _thread, threading, time
    import distributed
    import VelorinLib as vl
    import velorin_dask

    def ghz(n):
        qc = vl.QuantumCircuit(n)
        qc.h(0)
        for q in range(n - 1):
            qc.cx(q, q + 1)
        qc.measure_all()
        return qc

    def executing(client):
        return sum(client.run(lambda dask_worker: dask_worker.state.executing_count).values())

    if __name__ == "__main__":
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address="127.0.0.1:0",
                                      host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
            def interrupt_when_busy():
                while executing(client) < 2:
                    time.sleep(0.02)
                time.sleep(0.5)
                _thread.interrupt_main()
            threading.Thread(target=interrupt_when_busy, daemon=True).start()
            try:
                velorin_dask.sample(ghz(20), shots=10**12)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            # Work abandoned on the workers would hold them for a day.
            deadline = time.monotonic() + 30
            while executing(client):
                assert time.monotonic() < deadline, "the workers are still busy"
                time.sleep(0.05)
            print("free", flush=True)
            print(velorin_dask.run([ghz(3)] * 4, shots=50)[3].get_counts().keys() <= {"000", "111"})
            print(time.monotonic() < deadline)
    """
)


def test_ctrl_c_in_sample_frees_the_workers(tmp_path):
    script = tmp_path / "ctrl_c_sample.py"
    script.write_text(CTRL_C_SAMPLE)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                         stdin=subprocess.DEVNULL, preexec_fn=sigint_at_default)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["interrupted", "free", "True", "True"], (out.stdout, out.stderr)


KILLED_CLIENT = textwrap.dedent(
    """
    import sys, time
    import distributed
    import VelorinLib as vl
    import velorin_dask

    qc = vl.QuantumCircuit(20)
    qc.h(0)
    for q in range(19):
        qc.cx(q, q + 1)
    qc.measure_all()
    with distributed.Client(sys.argv[1]) as client:
        velorin_dask.sample(qc, shots=10**12, progress=False)
    """
)


def test_a_killed_client_frees_the_workers(client, tmp_path):
    script = tmp_path / "killed_client.py"
    script.write_text(KILLED_CLIENT)
    child = start([sys.executable, str(script), client.scheduler.address])
    try:
        assert wait_until(lambda: executing(client) == 2, timeout=60), said(child)
        time.sleep(0.5)
        child.kill()  # says nothing to the scheduler
        child.wait()
    finally:
        stop(child)
    # The scheduler releases a lost client's tasks; the workers notice.
    assert wait_until(lambda: executing(client) == 0, timeout=30)
    counts = velorin_dask.sample(ghz(2), shots=20_000, client=client)
    assert set(counts) == {"00", "11"} and sum(counts.values()) == 20_000


NO_GUARD = textwrap.dedent(
    """
    import VelorinLib as vl
    import velorin_dask

    qc = vl.QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure_all()
    print(velorin_dask.sample(qc, shots=1000))
    """
)


def session_processes(leader):
    """The processes of the session that `leader` (ended or not) started."""
    found = []
    for process in psutil.process_iter():
        with contextlib.suppress(OSError, psutil.Error):
            if os.getsid(process.pid) == leader:
                found.append(process)
    return found


def test_a_script_without_the_main_guard_gets_one_clear_error(tmp_path):
    script = tmp_path / "no_guard.py"
    script.write_text(NO_GUARD)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, stdin=subprocess.DEVNULL, start_new_session=True,
                             env=dict(os.environ, TMPDIR=str(temporary)))
    try:
        out, err = child.communicate(timeout=120)
        # Its workers, started again by their nannies, may outlive it a little.
        assert wait_until(lambda: not session_processes(child.pid), timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    assert child.returncode == 1 and out == ""
    assert err.count("Traceback") == 1, err
    assert "failed to start" not in err
    last = err.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: ") and 'under `if __name__ == "__main__":`' in last, last
    assert not list(temporary.glob("velorin_dask-*"))


# How multiprocessing starts a worker of the embedded cluster: it runs the
# main script again under another name.
IMPORTED_AGAIN = "import runpy, sys; runpy.run_path(sys.argv[1], run_name='__mp_main__')"


@pytest.mark.parametrize("parent_waits", [True, False])
def test_a_worker_of_a_script_without_the_guard_writes_only_to_a_waiting_parent(tmp_path, parent_waits):
    """A worker started again after the call has cleaned up (a nanny
    outlives the call) leaves nothing behind."""
    script = tmp_path / "no_guard.py"
    script.write_text(NO_GUARD)
    report = tmp_path / "velorin_dask-parent.report"
    if parent_waits:
        report.touch()
    env = dict(os.environ, **{velorin_dask._dask._GUARD_REPORT_ENV: str(report)})
    out = subprocess.run([sys.executable, "-c", IMPORTED_AGAIN, str(script)], capture_output=True, text=True,
                         timeout=120, stdin=subprocess.DEVNULL, env=env)
    assert out.returncode == 1 and out.stdout == "" and "Traceback" not in out.stderr, out.stderr
    assert (report.read_text() if report.exists() else None) == ("guard\n" if parent_waits else None)


def slow_shots(n=14, depth=10):
    """Every shot reruns the whole circuit: a chunk of shots takes a minute on one core."""
    qc = slow_circuit(11, n=n, depth=depth)
    qc.measure_all()
    return qc


def cancel_from_a_second_client(client):
    with distributed.Client(client.scheduler.address, set_as_default=False) as other:
        keys = other.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.tasks))
        other.cancel([distributed.Future(key, other) for key in keys], force=True)


@pytest.mark.parametrize("call", ["run", "sample"])
def test_a_cancel_stops_a_slow_chunk_within_seconds(client, call):
    """A task no longer wanted stops inside its run, whatever one shot costs:
    a whole chunk of these shots takes about a minute."""
    if call == "run":
        runner, outcome = in_thread(lambda: velorin_dask.run(
            [slow_shots()] * 8, shots=velorin_dask.CHUNK_SHOTS, client=client))
    else:
        runner, outcome = in_thread(lambda: velorin_dask.sample(slow_shots(), shots=10**6, client=client))
    assert wait_until(lambda: executing(client) == 2)
    time.sleep(0.5)
    cancel_from_a_second_client(client)
    runner.join(timeout=30)
    assert not runner.is_alive(), "the call did not end"
    error = outcome.get("error")
    assert isinstance(error, velorin_dask.WorkLostError) and error.reason == "cancelled", repr(error)
    assert wait_until(lambda: executing(client) == 0, timeout=10), "the workers still run the chunk"
    counts = velorin_dask.sample(ghz(2), shots=20_000, client=client)
    assert set(counts) == {"00", "11"} and sum(counts.values()) == 20_000


@pytest.fixture
def quick_no_workers_warning(monkeypatch):
    monkeypatch.setattr(velorin_dask._drive, "NO_WORKERS_WARNING_SECONDS", 0.5)
    monkeypatch.setattr(velorin_dask._drive, "THREADS_REFRESH_SECONDS", 0.2)


def no_workers_text(error):
    return (isinstance(error, velorin_dask.WorkLostError) and error.reason == "no workers"
            and "no workers" in str(error))


def empty_cluster_call(call, cluster, own, **options):
    if call == "run":
        return velorin_dask.run([ghz(3)] * 5, shots=10, client=own, **options)
    return velorin_dask.sample(ghz(3), shots=30_000, client=own, **options)


def emptied_cluster_call(call, cluster, own, **options):
    """All workers go for good while the call runs."""
    own.wait_for_workers(1, timeout=60)
    runner, outcome = in_thread(lambda: velorin_dask.run(
        [slow_shots()] * 4, shots=velorin_dask.CHUNK_SHOTS, client=own, **options)
        if call == "run" else velorin_dask.sample(slow_shots(), shots=10**6, client=own, **options))
    assert wait_until(lambda: executing(own) > 0)
    cluster.scale(0)
    runner.join(timeout=120)
    assert not runner.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.mark.parametrize("how", [empty_cluster_call, emptied_cluster_call])
@pytest.mark.parametrize("call", ["run", "sample"])
def test_no_workers_warns_once_and_a_timeout_ends_the_wait(quick_no_workers_warning, capfd, how, call):
    workers = 0 if how is empty_cluster_call else 1
    with local_cluster(workers=workers) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        with pytest.warns(RuntimeWarning) as warned, pytest.raises(velorin_dask.WorkLostError) as info:
            how(call, cluster, own, timeout=3, progress=True)
        assert no_workers_text(info.value), repr(info.value)
        texts = [str(w.message) for w in warned if "no workers" in str(w.message)]
        assert len(texts) == 1 and cluster.scheduler_address in texts[0], texts
        assert "no workers" in capfd.readouterr().err
        # Nothing of the call is left waiting for a worker.
        assert wait_until(lambda: scheduler_task_count(own) == 0, timeout=10)


@pytest.mark.parametrize("where", ["scheduler", "client"])
def test_the_timeout_follows_dasks_own_setting(quick_no_workers_warning, where):
    """Dask's own setting, read by a scheduler as it starts, fails the tasks
    there; read by the call, it is the call's own timeout."""
    import dask

    setting = {"distributed.scheduler.no-workers-timeout": "2s"}
    with contextlib.ExitStack() as stack:
        with dask.config.set(setting if where == "scheduler" else {}):
            cluster = stack.enter_context(local_cluster(workers=0))
        own = stack.enter_context(distributed.Client(cluster, set_as_default=False))
        if where == "client":
            stack.enter_context(dask.config.set(setting))
        with pytest.warns(RuntimeWarning), pytest.raises(velorin_dask.WorkLostError) as info:
            velorin_dask.sample(ghz(3), shots=30_000, client=own)
        assert no_workers_text(info.value), repr(info.value)
        assert wait_until(lambda: scheduler_task_count(own) == 0, timeout=10)


def test_a_call_waits_for_workers_that_come(quick_no_workers_warning):
    with local_cluster(workers=0) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            runner, outcome = in_thread(lambda: velorin_dask.run(
                [labelled(i, 4) for i in range(16)], shots=3, client=own))
            assert wait_until(lambda: any("no workers" in str(w.message) for w in warned))
            cluster.scale(1)
            runner.join(timeout=120)
        assert [r.get_counts() for r in outcome["value"]] == [{format(i, "04b"): 3} for i in range(16)]


def nested(call, index):
    """Runs inside a task: the worker's own client, found without being passed."""
    if call == "run":
        results = velorin_dask.run([labelled(index * 20 + i, 6) for i in range(20)], shots=2)
        return [r.get_counts() for r in results]
    return velorin_dask.sample(labelled(index, 6), shots=3 * velorin_dask.CHUNK_SHOTS)


def nested_in_a_thread(call, index):
    """A thread the task starts: no task of its own, in a worker's process.
    It cannot leave the pool, and the task holds its worker thread meanwhile:
    two such tasks hold every thread of the cluster."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(nested, call, index).result()


@pytest.mark.parametrize("where,tasks", [(nested, 2), (nested_in_a_thread, 2)])
@pytest.mark.parametrize("call", ["run", "sample"])
def test_calls_from_inside_tasks_finish(client, call, where, tasks):
    outer = [client.submit(where, call, index, pure=False) for index in range(tasks)]
    done, not_done = distributed.wait(outer, timeout=60)
    if not_done:
        client.cancel(outer)
    assert not not_done, "the nested calls did not finish"
    values = client.gather(outer)
    if call == "run":
        assert values == [[{format(i * 20 + k, "06b"): 2} for k in range(20)] for i in range(tasks)]
    else:
        assert values == [{format(i, "06b"): 3 * velorin_dask.CHUNK_SHOTS} for i in range(tasks)]


def nested_without_end():
    return velorin_dask.sample(ghz(20), shots=10**12)


def test_a_cancelled_task_cancels_the_call_inside_it(client):
    outer = client.submit(nested_without_end, pure=False)
    assert wait_until(lambda: executing(client) >= 2)
    time.sleep(0.5)
    outer.cancel()
    assert wait_until(lambda: scheduler_task_count(client) == 0, timeout=10)
    assert wait_until(lambda: executing(client) == 0, timeout=10)


class KillsItsWorker(vl.QuantumCircuit):
    """Loading it ends the process that loads it, as a crash would."""

    def __reduce_ex__(self, protocol):
        return eval, ("__import__('os').kill(__import__('os').getpid(), 9)",)


@pytest.fixture(scope="module")
def fragile():
    """Dask gives a task up after the second worker that dies running it."""
    import dask

    # The cluster closes a nanny whose worker is still away when a worker
    # death is a while old: with workers killed over and over, one may be
    # restarting just then. Read as each worker leaves: set while it lives.
    with dask.config.set({"distributed.deploy.lost-worker-timeout": "1h"}):
        # Read by the scheduler as it starts: other files' clusters keep the default.
        with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
            cluster = local_cluster(workers=2)
        try:
            with distributed.Client(cluster, set_as_default=False) as own:
                yield own
        finally:
            # A nanny caught restarting its worker must not hold the run.
            cluster.close(timeout=60)


@pytest.mark.parametrize("call,index", [("run", 5), ("run", 50), ("sample", None)])
def test_a_circuit_that_kills_its_worker_is_named(fragile, call, index):
    """Circuit 50 travels in a task with others: each of them runs alone until
    the one that kills its workers again is found."""
    killer = KillsItsWorker(3)
    killer.h(0)
    killer.measure_all()
    with pytest.raises(RuntimeError) as info:
        if call == "run":
            circuits = [labelled(i, 6) for i in range(64)]
            circuits[index] = killer
            velorin_dask.run(circuits, shots=4, client=fragile)
        else:
            velorin_dask.sample(killer, shots=10**6, client=fragile)
    name = "circuit" if index is None else f"circuit {index}"
    assert str(info.value) == f"{name}: its worker died running it", str(info.value)
    assert isinstance(info.value.__cause__, distributed.KilledWorker)
    assert not isinstance(info.value, velorin_dask.WorkLostError)
    # The rest was cancelled, and the cluster gives whole answers again.
    assert wait_until(lambda: scheduler_task_count(fragile) == 0, timeout=20)
    fragile.wait_for_workers(2, timeout=60)
    results = velorin_dask.run([labelled(i, 6) for i in range(64)], shots=4, client=fragile)
    assert [r.get_counts() for r in results] == [{format(i, "06b"): 4} for i in range(64)]


class LostThenKilled:
    """A task's future that was done, but whose result was lost with its
    worker as it was fetched, and whose new workers died too."""

    key = "run_circuits-lost"
    status = "finished"

    def cancelled(self):
        return False

    def done(self):
        return True

    def traceback(self):
        return None

    def release(self):
        self.released = True


def test_a_task_whose_workers_die_as_its_result_is_fetched_is_blamed():
    future = LostThenKilled()
    cluster = velorin_dask._dask.Cluster.__new__(velorin_dask._dask.Cluster)
    # Its fetch: Dask's gather computes a lost value again, and gives up
    # with the scheduler.
    fetch = concurrent.futures.Future()
    fetch.set_exception(distributed.KilledWorker(future.key, None, 1))
    cluster._fetches = {future: fetch}
    kind, error = cluster.outcome(future)
    assert kind == "killed" and isinstance(error, distributed.KilledWorker)
    work = velorin_dask._work.Batch([labelled(i, 2) for i in range(4)], 4, None)
    work.next_task(None)
    work.suspects.append(2)
    work.next_task(None)
    in_flight = {future: (2, 3, True)}
    loop = velorin_dask._drive._Loop(cluster, work, None, in_flight, None, None, False)
    failure, trace = loop._take([future])
    assert str(failure) == "circuit 2: its worker died running it"
    assert isinstance(failure.__cause__, distributed.KilledWorker) and not in_flight
    assert future.released  # at once: not when a cycle holding it is collected


def fails_to_load(kind):
    """A circuit whose loading on a worker raises an error of `kind`. Made
    here, in the process that calls: a class of this file travels by value,
    which the module's own class does not allow."""

    class FailsToLoad(vl.QuantumCircuit):
        def __reduce_ex__(self, protocol):
            return eval, (LOAD_FAILURES[kind][0],)

    return FailsToLoad(2)


# Errors of several kinds as a circuit loads: the code, and the message.
LOAD_FAILURES = {
    ZeroDivisionError: ("1 / 0", "division by zero"),
    KeyError: ("{}['q']", "q"),
    ValueError: ("int('x')", "invalid literal for int() with base 10: 'x'"),
    OverflowError: ("__import__('math').exp(1000)", "math range error"),
}


def failing_batch(seed):
    """A batch of `seed`'s size with one circuit that fails as it loads: the
    batch, the failing index and the error's kind."""
    rng = np.random.default_rng(seed)
    size = int(rng.integers(2, 24))
    index = int(rng.integers(0, size))
    kind = list(LOAD_FAILURES)[int(rng.integers(0, len(LOAD_FAILURES)))]
    circuits = [labelled(i % 16, 4) for i in range(size)]
    circuits[index] = fails_to_load(kind)
    return circuits, index, kind


def failing_call(seed):
    circuits, index, kind = failing_batch(seed)
    try:
        velorin_dask.run(circuits, shots=3)
    except Exception as error:
        return error
    return None


def failing_call_in_a_thread(seed):
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(failing_call, seed).result()


def raising(where, seed):
    """Raises what the call `where` gives back."""
    error = where(seed)
    assert error is not None
    raise error


def failure_from(client, where, seed):
    """The error that the failing batch of `seed` raises, called from the
    program, from a task, or from a thread that a task starts."""
    if where == "program":
        return failing_call(seed)
    call = failing_call if where == "task" else failing_call_in_a_thread
    future = client.submit(raising, call, seed, pure=False)
    done, _ = distributed.wait([future], timeout=60)
    assert done, "the call did not end"
    return future.exception()


def assert_failure_of(error, seed):
    _, index, kind = failing_batch(seed)
    assert type(error) is kind, f"seed {seed}: {error!r}"
    assert error.args == (f"circuit {index}: {LOAD_FAILURES[kind][1]}",), f"seed {seed}"
    assert_no_stray_context(error)


PLACES = ["program", "task", "thread"]


@pytest.mark.parametrize("where", PLACES)
def test_a_failing_circuit_keeps_its_error_wherever_the_call_runs(client, where):
    assert_failure_of(failure_from(client, where, 7), 7)


@pytest.mark.sweep
def test_failing_batches_keep_their_errors(client):
    seeds = list(range(100, 106)) + fresh_seeds(2, "failing batches")
    for seed in seeds:
        for where in PLACES:
            assert_failure_of(failure_from(client, where, seed), seed)


def sixteen_in_a_thread(address):
    """In a cluster inside this process the active client is the test
    module's: the thread makes one of its worker's scheduler."""

    def call():
        with distributed.Client(address, set_as_default=False) as own:
            return velorin_dask.run([labelled(i, 4) for i in range(16)], shots=3, client=own)

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return [r.get_counts() for r in pool.submit(call).result()]


def test_a_call_from_a_thread_of_the_only_task_finishes_and_says_why():
    """One worker thread, held by the task that started the calling thread:
    the call runs its circuits in that thread, and warns."""
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster, set_as_default=False) as own, \
            warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        outer = own.submit(sixteen_in_a_thread, cluster.scheduler_address, pure=False)
        try:
            assert outer.result(timeout=30) == [{format(i, "04b"): 3} for i in range(16)]
        finally:
            own.cancel([outer], force=True)
    texts = [str(w.message) for w in warned if "runs its work in this thread" in str(w.message)]
    assert len(texts) == 1, [str(w.message) for w in warned]


def bare_worker(address, *options):
    """A worker process without a nanny: once it dies it stays dead."""
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    return start([dask, "worker", address, "--no-nanny", "--nthreads", "1", "--host", "127.0.0.1",
                  "--no-dashboard", *options])


def named_circuits(text):
    """The indices that a text such as "circuits 0, 3 to 5" names."""
    found = set()
    for part in text.split(", "):
        low, _, high = part.partition(" to ")
        found.update(range(int(low), int(high or low) + 1))
    return found


def sent_to_the_dead(error):
    """What a "workers died" error names: "the circuit", or the set of
    indices of the circuits."""
    found = re.fullmatch(r"the cluster's workers died with (.+) sent to them, and no nanny starts "
                         r"them again: "
                         r"\d+ of \d+ (circuits|chunks) had come back; nothing is returned", str(error))
    assert found and error.reason == "workers died", str(error)
    if found[2] == "chunks":
        return found[1]
    assert found[1].startswith("circuit")
    return named_circuits(found[1].split(" ", 1)[1])


@pytest.mark.parametrize("call", ["run", "sample"])
def test_workers_without_nannies_that_die_name_the_circuits(call):
    """Circuit 5 kills every worker that loads it, and none comes back: the
    call says so at once, naming what they ran, long before its timeout."""
    killer = KillsItsWorker(3)
    killer.h(0)
    killer.measure_all()
    with local_cluster(workers=0) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        workers = [bare_worker(cluster.scheduler_address) for _ in range(2)]
        try:
            own.wait_for_workers(2, timeout=60)
            began = time.monotonic()
            with pytest.raises(velorin_dask.WorkLostError) as info:
                if call == "run":
                    circuits = [labelled(i, 6) for i in range(64)]
                    circuits[5] = killer
                    velorin_dask.run(circuits, shots=4, client=own, timeout=30)
                else:
                    velorin_dask.sample(killer, shots=10**6, client=own, timeout=30)
            assert time.monotonic() - began < 15
            error = info.value
            sent = sent_to_the_dead(error)
            assert 5 in sent if call == "run" else sent == "the circuit"
            assert_no_stray_context(error)
            copy = pickle.loads(pickle.dumps(error))
            assert (type(copy), copy.reason, str(copy)) == (type(error), error.reason, str(error))
            assert all(worker.wait(timeout=10) is not None for worker in workers)
        finally:
            for worker in workers:
                stop(worker)


def foreign_read_circuit(seed):
    """A random circuit with a condition on a bit that a measure writes from
    another qubit, which the module warns of as it runs it."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 6))
    qc = vl.QuantumCircuit(n, n)
    for _ in range(int(rng.integers(1, 6))):
        qc.h(int(rng.integers(n)))
    qubit, bit = (int(q) for q in rng.choice(n, size=2, replace=False))
    qc.measure(qubit, bit)
    qc.x(int(rng.integers(n))).c_if(bit, 1)
    qc.measure_all()
    return qc


def local_warnings(circuits):
    """The distinct (category, text) warnings of local runs of `circuits`."""
    said = set()
    for qc in circuits:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            vl.BackendV2().run(qc, shots=3, mode="sync", quiet=True)
        said.update((w.category, str(w.message)) for w in caught)
    return said


@pytest.mark.parametrize("call", ["run", "sample", "seeded sample"])
def test_the_warnings_of_the_runs_reach_the_caller_once(client, call):
    """The workers are processes: what their runs say reaches the caller of
    the call, each distinct warning once, with its own category."""
    circuits = [foreign_read_circuit(seed) for seed in fresh_seeds(6, f"warnings {call}")]
    circuits += circuits[:3]  # the same warning from several tasks
    expected = local_warnings(circuits if call == "run" else circuits[:1])
    assert expected
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if call == "run":
            velorin_dask.run(circuits, shots=20)
        else:
            velorin_dask.sample(circuits[0], shots=4 * velorin_dask.CHUNK_SHOTS,
                                seed=7 if call == "seeded sample" else None)
    given = [(w.category, str(w.message)) for w in caught]
    assert sorted(given, key=str) == sorted(expected, key=str)
    assert {w.filename for w in caught} == {__file__}
    # A second call says it again.
    with warnings.catch_warnings(record=True) as again:
        warnings.simplefilter("always")
        velorin_dask.run(circuits[:1], shots=5)
    assert [(w.category, str(w.message)) for w in again] == list(local_warnings(circuits[:1]))


PROBE = textwrap.dedent(
    """
    import os
    import VelorinLib as vl


    def rebuilt(path):
        with open(path, "a") as out:
            out.write(os.environ.get("OMP_THREAD_LIMIT", "unset") + "\\n")
        qc = vl.QuantumCircuit(1)
        qc.measure_all()
        return qc


    class Probe(vl.QuantumCircuit):
        \"\"\"Tells, as a worker loads it, the thread limit the worker has.\"\"\"

        def __init__(self, path):
            super().__init__(1)
            self.path = path

        def __reduce_ex__(self, protocol):
            return rebuilt, (self.path,)
    """
)

GUARDED_LIMIT = textwrap.dedent(
    """
    import sys

    if __name__ == "__main__":
        import velorin_dask
        from probe import Probe

        velorin_dask.run([Probe(sys.argv[1]) for _ in range(4)], shots=1)
        print("done")
    """
)


@pytest.mark.parametrize("limit", [None, "2", "3"])
def test_the_embedded_cluster_keeps_the_users_thread_limit(tmp_path, limit):
    (tmp_path / "probe.py").write_text(PROBE)
    script = tmp_path / "guarded.py"
    script.write_text(GUARDED_LIMIT)
    seen = tmp_path / "seen.txt"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    env.pop("OMP_THREAD_LIMIT", None)
    if limit is not None:
        env["OMP_THREAD_LIMIT"] = limit
    out = subprocess.run([sys.executable, str(script), str(seen)], capture_output=True, text=True,
                         timeout=300, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["done"]
    assert set(seen.read_text().split()) == {limit or "1"}


def labels_of(results, count):
    assert [r.get_counts() for r in results] == [{format(i, "09b"): 3} for i in range(count)]


def in_process_cluster(workers=2):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=False,
                                    dashboard_address="127.0.0.1:0")


def slow_task(seconds):
    time.sleep(seconds)
    return seconds


@pytest.mark.parametrize("processes", [False, True])
def test_a_call_from_a_done_callback_finishes(processes):
    """Dask runs every done callback of a process on one thread: the call
    made there must not wait for callbacks of its own."""
    count = 40
    cluster = in_process_cluster() if processes is False else local_cluster()
    with cluster, distributed.Client(cluster, set_as_default=False) as own:
        finished = threading.Event()
        outcome = {}

        def callback(future):
            try:
                outcome["value"] = velorin_dask.run([labelled(i, 9) for i in range(count)], shots=3, client=own)
            except BaseException as error:  # reported by the test
                outcome["error"] = error
            finished.set()

        own.submit(slow_task, 0.01, pure=False).add_done_callback(callback)
        assert finished.wait(60), "the call from the callback did not return"
        assert "error" not in outcome, repr(outcome.get("error"))
        labels_of(outcome["value"], count)


def test_a_call_on_an_asynchronous_clients_loop_says_how_to_call_it():
    async def main(address):
        async with distributed.Client(address, asynchronous=True) as own:
            began = time.monotonic()
            with pytest.raises(RuntimeError) as info:
                velorin_dask.run([labelled(i, 9) for i in range(4)], shots=3, client=own)
            assert time.monotonic() - began < 5
            assert "event loop" in str(info.value) and "asyncio.to_thread" in str(info.value)
            assert_no_stray_context(info.value)
            # From a thread it works.
            results = await asyncio.to_thread(velorin_dask.run, [labelled(i, 9) for i in range(6)],
                                              shots=3, client=own)
            labels_of(results, 6)
            counts = await asyncio.to_thread(velorin_dask.sample, labelled(5, 9), shots=20_000, client=own)
            assert counts == {format(5, "09b"): 20_000}

    with in_process_cluster() as cluster:
        asyncio.run(main(cluster.scheduler_address))


class CallsInSetup(distributed.WorkerPlugin):
    """Calls velorin_dask on the worker's own event loop, with the worker's
    client or with none (then it must not block the loop its tasks need)."""

    def __init__(self, with_client):
        self.with_client = with_client

    def setup(self, worker):
        began = time.monotonic()
        client = {"client": worker.client} if self.with_client else {}
        try:
            velorin_dask.run([labelled(1, 9)], shots=3, **client)
        except RuntimeError as error:
            worker.velorin_outcome = (str(error), time.monotonic() - began)
        else:
            worker.velorin_outcome = ("returned", time.monotonic() - began)


@pytest.mark.parametrize("cluster_of, with_client, said", [
    (lambda: in_process_cluster(workers=1), True, "event loop"),
    (lambda: local_cluster(workers=1), False, "event loop of a Dask worker"),
], ids=["in-process, its client", "worker process, no client"])
def test_a_call_in_a_worker_plugins_setup_raises_at_once(cluster_of, with_client, said):
    with cluster_of() as cluster, distributed.Client(cluster, set_as_default=False) as own:
        own.register_plugin(CallsInSetup(with_client), name="calls-in-setup")
        (text, seconds), = own.run(lambda dask_worker: dask_worker.velorin_outcome).values()
        assert said in text and "asyncio.to_thread" in text, text
        assert seconds < 5


RELEASED = threading.Event()


def held_until_released():
    """Another client's task, in this process: it holds its worker thread
    until the test lets it go (a cancel cannot stop a thread)."""
    RELEASED.wait(60)


def other_clients_tasks(client, count):
    RELEASED.clear()
    return [client.submit(held_until_released, pure=False) for _ in range(count)]


@pytest.mark.parametrize("seed", fresh_seeds(2, "cancelled elsewhere"))
def test_a_call_in_a_plain_thread_is_not_stopped_by_others_cancels(seed):
    """A thread of a program that holds an in-process cluster: another
    client's tasks run, and that client cancels them; the call goes on."""
    rng = np.random.default_rng(seed)
    count = int(rng.integers(150, 300))
    circuits = [slow_circuit(int(rng.integers(1 << 30)), n=10, depth=4) for _ in range(count)]
    with in_process_cluster(workers=2) as cluster, \
            distributed.Client(cluster, set_as_default=False) as own, \
            distributed.Client(cluster, set_as_default=False) as other:
        theirs = other_clients_tasks(other, 2)
        assert wait_until(lambda: len(own.processing()) and sum(map(len, own.processing().values())) == 2)
        runner, outcome = in_thread(lambda: velorin_dask.run(circuits, shots=2, client=own))
        time.sleep(0.3)
        other.cancel(theirs, force=True)
        RELEASED.set()
        runner.join(timeout=120)
        assert not runner.is_alive(), "the call did not end"
        assert "error" not in outcome, repr(outcome.get("error"))
        assert len(outcome["value"]) == count


def close_itself(worker_process, cluster):
    """The worker closes itself in good order (a worker without a nanny)."""
    os.kill(worker_process.pid, signal.SIGTERM)


@pytest.mark.parametrize("call", ["run", "sample"])
def test_workers_without_nannies_that_leave_in_good_order_are_waited_for(call):
    """SIGTERM to `dask worker --no-nanny`: the worker closes itself, which
    is no death: the call waits as with no workers, and its timeout says so."""
    with local_cluster(workers=0) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        workers = [bare_worker(cluster.scheduler_address) for _ in range(2)]
        try:
            own.wait_for_workers(2, timeout=60)
            runner, outcome = in_thread(lambda: velorin_dask.run(
                [slow_shots()] * 8, shots=velorin_dask.CHUNK_SHOTS, client=own, timeout=4)
                if call == "run" else velorin_dask.sample(slow_shots(), shots=10**7, client=own, timeout=4))
            assert wait_until(lambda: executing(own) > 0)
            began = time.monotonic()
            for worker in workers:
                os.kill(worker.pid, signal.SIGTERM)
            runner.join(timeout=60)
            assert not runner.is_alive()
            assert no_workers_text(outcome.get("error")), repr(outcome.get("error"))
            assert time.monotonic() - began >= 3.5
        finally:
            for worker in workers:
                stop(worker)


def test_in_process_workers_scaled_away_are_waited_for_and_new_ones_finish():
    count = 60
    with in_process_cluster(workers=2) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        runner, outcome = in_thread(lambda: velorin_dask.run(
            [slow_circuit(i, n=12, depth=8) for i in range(count)], shots=5, client=own, timeout=30))
        assert wait_until(lambda: any(own.processing().values()))
        cluster.scale(0)
        assert wait_until(lambda: not own.scheduler_info()["workers"], timeout=30)
        time.sleep(2.5)
        assert runner.is_alive(), repr(outcome.get("error"))
        cluster.scale(1)
        runner.join(timeout=120)
        assert not runner.is_alive()
        assert "error" not in outcome, repr(outcome.get("error"))
        assert len(outcome["value"]) == count


def test_a_worker_without_a_nanny_that_closes_is_no_death():
    with local_cluster(workers=0) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        worker = bare_worker(cluster.scheduler_address)
        try:
            own.wait_for_workers(1, timeout=60)
            runner, outcome = in_thread(lambda: velorin_dask.sample(slow_shots(), shots=10**7, client=own,
                                                                    timeout=3))
            assert wait_until(lambda: executing(own) > 0)
            own.run(lambda dask_worker: dask_worker.loop.add_callback(dask_worker.close))
            runner.join(timeout=60)
            assert not runner.is_alive()
            assert no_workers_text(outcome.get("error")), repr(outcome.get("error"))
        finally:
            stop(worker)


def sample_in_a_thread_then_free_the_pool(address, circuit, shots, seed, hold):
    """Starts a thread that samples, holds the only worker thread for `hold`
    seconds, then leaves the pool and waits for the thread."""
    def call():
        with distributed.Client(address, set_as_default=False) as own:
            return velorin_dask.sample(circuit, shots=shots, seed=seed, client=own)

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        outcome = pool.submit(call)
        time.sleep(hold)
        distributed.secede()
        return outcome.result()


@pytest.mark.parametrize("seed", fresh_seeds(1, "back to the cluster"))
def test_a_call_that_ran_its_work_itself_goes_back_to_the_cluster(seed):
    """The starter holds the only worker thread, so the call runs its chunks
    itself; once the thread is free its tasks run on the cluster again, and
    the seeded counts are those of the ordinary path."""
    circuit = slow_shots(n=10, depth=4)
    shots = 30 * velorin_dask.CHUNK_SHOTS
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                  dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster, set_as_default=False) as own:
        expected = velorin_dask.sample(circuit, shots=shots, seed=seed, client=own)
        before = len(own.get_events("velorin_dask-started"))
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            outer = own.submit(sample_in_a_thread_then_free_the_pool, cluster.scheduler_address, circuit,
                               shots, seed, velorin_dask._STALL_SECONDS + 0.8, pure=False)
            assert outer.result(timeout=120) == expected
        started = own.get_events("velorin_dask-started")[before:]
    texts = [str(w.message) for w in warned if "runs its work in this thread" in str(w.message)]
    assert len(texts) == 1, [str(w.message) for w in warned]
    # Several of its tasks started on the cluster once the thread was free.
    assert len(started) >= 3, started


def nanny_worker(address):
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    return start([dask, "worker", address, "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"])


@pytest.mark.parametrize("index", [int(seed % 12) for seed in fresh_seeds(1, "mixed nannies")] + [5])
def test_a_worker_that_its_nanny_restarts_is_no_lost_cluster(index):
    """One worker with a nanny, one without; the killer circuit kills both,
    then the restarted one again and again: the call waits for the nanny each
    time, and names the circuit once Dask gives up on it."""
    import dask

    killer = KillsItsWorker(3)
    killer.h(0)
    killer.measure_all()
    circuits = [labelled(i, 6) for i in range(12)]
    circuits[index] = killer
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}):
        cluster = local_cluster(workers=0)
    with cluster, distributed.Client(cluster, set_as_default=False) as own:
        workers = [nanny_worker(cluster.scheduler_address), bare_worker(cluster.scheduler_address)]
        try:
            own.wait_for_workers(2, timeout=60)
            with pytest.raises(RuntimeError) as info:
                velorin_dask.run(circuits, shots=4, client=own, timeout=60)
            assert str(info.value) == f"circuit {index}: its worker died running it", str(info.value)
        finally:
            for worker in workers:
                stop(worker)




class ThrottledLink:
    """A TCP proxy on loopback between clients and `target` that carries at
    most `rate` bytes a second each way, as one slow link would, and counts
    the bytes it carried to the clients. Given a `budget`, it resets each
    connection once it has carried that many bytes to its client (`cuts`
    of them at most, when given), and counts the resets.

    The first `spared` connections (a client's own stream to the scheduler
    comes first) are left alone by the rest. Given an `outage` (after,
    seconds): once a connection has carried `after` bytes to its client, it
    and every other one are reset, and so is every new one as it comes, for
    `seconds` (a middlebox or a busy listener, for a moment). Given `resets`
    (every, chance, seed): each time the link has carried another `every`
    bytes to its clients, the connection that carries them is reset with
    probability `chance`."""

    PIECE = 16384

    def __init__(self, target, rate, budget=None, cuts=None, spared=0, outage=None, resets=None):
        self.host, port = target.rsplit("://", 1)[-1].rsplit(":", 1)
        self.port = int(port)
        self.rate = rate
        self.budget = budget
        self.cuts_left = cuts
        self.spared = spared
        self.outage = outage
        self.resets = resets
        self._chance = None if resets is None else np.random.default_rng(resets[2])
        self.down = 0
        self._carried_all = 0
        self.cuts = 0
        # Connections reset as they came during the outage; when it began and ended.
        self.refused = 0
        self.outage_span = None
        self._opened = 0
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="throttled link", daemon=True)

    def __enter__(self):
        self._thread.start()
        self._server = asyncio.run_coroutine_threadsafe(self._start(), self._loop).result(timeout=30)
        self.address = f"tcp://127.0.0.1:{self._server.sockets[0].getsockname()[1]}"
        return self

    def __exit__(self, *exc):
        async def stop():
            self._server.close()
            for writer in self._writers:
                writer.close()
            # Each connection ends as its two ways see their ends closed.
            serving = asyncio.all_tasks() - {asyncio.current_task()}
            if serving:
                await asyncio.wait(serving, timeout=20)

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(timeout=30)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=30)
        self._loop.close()

    async def _start(self):
        # When each way is free again: every connection shares the link.
        self._free = {"up": 0.0, "down": 0.0}
        self._writers = set()
        # The two ends of each connection open now that an outage resets.
        self._exposed = {}
        return await asyncio.start_server(self._serve, "127.0.0.1", 0)

    def _down(self):
        span = self.outage_span
        return span is not None and span[0] <= asyncio.get_running_loop().time() < span[1]

    @staticmethod
    def _reset(ends):
        # A reset, not an orderly end: both ends see the connection fail.
        for end in ends:
            sock = end.get_extra_info("socket")
            if sock is not None:
                with contextlib.suppress(OSError):
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            end.transport.abort()

    async def _serve(self, reader, writer):
        self._writers.add(writer)
        self._opened += 1
        spared = self._opened <= self.spared
        if not spared and self._down():
            self.refused += 1
            self._reset([writer])
            return
        try:
            far_reader, far_writer = await asyncio.open_connection(self.host, self.port)
        except OSError:
            writer.close()
            return
        self._writers.add(far_writer)
        ends = (writer, far_writer)
        if not spared:
            self._exposed[ends] = None
        try:
            await asyncio.gather(self._pump(reader, far_writer, "up"),
                                 self._pump(far_reader, writer, "down", ends, spared),
                                 return_exceptions=True)
        finally:
            self._exposed.pop(ends, None)

    def _cut_due(self, carried, data, spared):
        """The part of `data` that a connection which carried `carried` bytes
        to its client still carries, and whether it is reset after it."""
        if self.budget is not None and self.cuts_left != 0 and carried + len(data) >= self.budget:
            if self.cuts_left is not None:
                self.cuts_left -= 1
            self.cuts += 1
            return data[:self.budget - carried], True
        if spared:
            return data, False
        if self.outage is not None and self.outage_span is None and carried + len(data) >= self.outage[0]:
            now = asyncio.get_running_loop().time()
            self.outage_span = (now, now + self.outage[1])
            self.cuts += 1
            return data[:self.outage[0] - carried], True
        if self.resets is not None:
            every, chance, _ = self.resets
            before = self._carried_all
            for mark in range((before // every + 1) * every, before + len(data) + 1, every):
                if self._chance.random() < chance:
                    self.cuts += 1
                    self._carried_all = mark
                    return data[:mark - before], True
            self._carried_all += len(data)
        return data, False

    async def _pump(self, reader, writer, way, ends=(), spared=False):
        loop = asyncio.get_running_loop()
        carried = 0
        try:
            while True:
                data = await reader.read(self.PIECE)
                if not data:
                    break
                cut = False
                if way == "down":
                    data, cut = self._cut_due(carried, data, spared)
                    carried += len(data)
                self._free[way] = max(self._free[way], loop.time()) + len(data) / self.rate
                await asyncio.sleep(self._free[way] - loop.time())
                writer.write(data)
                await writer.drain()
                if way == "down":
                    self.down += len(data)
                if cut:
                    self._reset(ends)
                    if self._down():
                        # The outage takes every other connection down with it.
                        for others in list(self._exposed):
                            self._reset(others)
                    break
        finally:
            writer.close()


# Bytes a second through the throttled link: a few values of a few hundred
# kilobytes take seconds to come.
LINK_RATE = 200_000


def big_values(call, client, count=None, qubits=None):
    """A call whose values are a few hundred kilobytes each (`count` circuits
    of `run`, or chunks of `sample`, of `qubits` each), and their sizes."""
    if call == "run":
        results = velorin_dask.run([uniform(qubits or 20) for _ in range(count or 3)],
                                   shots=velorin_dask.CHUNK_SHOTS, client=client)
        return [r.get_counts() for r in results], [len(pickle.dumps(r)) for r in results]
    count = count or 2
    counts = velorin_dask.sample(uniform(qubits or 24), shots=count * velorin_dask.CHUNK_SHOTS, client=client)
    # Each chunk's counts, about: nearly every shot an outcome of its own.
    return [counts], [len(pickle.dumps(dict(list(counts.items())[::count])))] * count


def assert_big_values_came(call, values, count):
    if call == "run":
        assert len(values) == count
        assert all(len(counts) > velorin_dask.CHUNK_SHOTS * 0.99 for counts in values)
    else:
        assert sum(values[0].values()) == count * velorin_dask.CHUNK_SHOTS


@pytest.mark.parametrize("call", ["run", "sample"])
def test_values_over_a_slow_link_come_once_each(call):
    """Through a link between client and scheduler that takes seconds for
    each value, every value comes, and the link carries it once."""
    with local_cluster() as cluster, ThrottledLink(cluster.scheduler_address, LINK_RATE) as link, \
            distributed.Client(link.address, set_as_default=False) as own:
        own.wait_for_workers(2, timeout=60)
        before = link.down
        runner, outcome = in_thread(lambda: big_values(call, own))
        runner.join(timeout=120)
        assert not runner.is_alive(), f"the call did not end; {link.down - before} bytes came"
        assert "error" not in outcome, repr(outcome.get("error"))
        values, sizes = outcome["value"]
        carried = link.down - before
    assert_big_values_came(call, values, len(sizes))
    assert min(sizes) > LINK_RATE  # a second or more for each
    # The link carried each value once, and little else: a value fetched
    # twice would add at least the smallest.
    assert sum(sizes) * 0.9 < carried < sum(sizes) + min(sizes), (carried, sizes)


# A link that carries a value of big_values in a fraction of a second, and a
# budget (bytes a connection carries before the link resets it) below any.
CUT_LINK_RATE = 2_000_000
SMALL_BUDGET = 100_000


def most_fetches(values, seconds):
    """Twice the most fetches that `values` values broken for `seconds` make
    (pauses from the start growing to the cap, each cut short by the
    jitter), and a few connections of Dask's own."""
    drive = velorin_dask._drive
    ramp = math.log(drive.BACKOFF_CAP / drive.BACKOFF_START, drive.BACKOFF_FACTOR) + 1
    return 2 * values * (ramp + 2 + seconds / ((1 - drive.BACKOFF_JITTER) * drive.BACKOFF_CAP)) + 20


@pytest.mark.parametrize("call,values,span", [
    ("run", "the results of circuit", None),
    # The same at a shorter span, which the test sets: the suite waits less.
    ("sample", "the counts of chunk", 3.0),
])
def test_a_link_that_cuts_every_value_ends_the_call(client, monkeypatch, call, values, span):
    """Each value breaks the link as it comes and no other comes between:
    the call keeps fetching it again, a few times a second, for the span, then
    ends with the link's error, within 30 s; its client goes on."""
    drive = velorin_dask._drive
    if span is not None:
        monkeypatch.setattr(drive, "LINK_BROKEN_SECONDS", span)
    span = drive.LINK_BROKEN_SECONDS
    with ThrottledLink(client.scheduler.address, CUT_LINK_RATE, budget=SMALL_BUDGET) as link, \
            distributed.Client(link.address, set_as_default=False) as own:
        started = time.monotonic()
        runner, outcome = in_thread(lambda: big_values(call, own))
        runner.join(timeout=60)
        took = time.monotonic() - started
        assert not runner.is_alive(), f"the call did not end; the link was cut {link.cuts} times"
        error = outcome.get("error")
        assert isinstance(error, velorin_dask.WorkLostError) and error.reason == "link broke", repr(error)
        assert str(error).startswith(f"the link to the scheduler {link.address} kept breaking as {values}"), \
            str(error)
        assert isinstance(error.__cause__, distributed.comm.CommClosedError), repr(error.__cause__)
        assert_no_stray_context(error)
        assert span <= took < 30, took
        # Fetched again after pauses that grow to the cap, not at once: the
        # values in flight (one circuit or chunk each while no rate is known).
        assert span / drive.BACKOFF_CAP <= link.cuts <= most_fetches(3 if call == "run" else 2, span), link.cuts
        # The call's tasks are gone; values that fit come.
        assert velorin_dask.run([labelled(1, 4)], shots=2, client=own)[0].get_counts() == {"0001": 2}
        assert wait_until(lambda: scheduler_task_count(client) == 0), scheduler_task_count(client)


@pytest.mark.parametrize("budget,cuts", [(SMALL_BUDGET, 1), (700_000, None)], ids=["one reset", "cut after two values"])
@pytest.mark.parametrize("call", ["run", "sample"])
def test_values_come_over_a_link_that_cuts_some_of_them(client, monkeypatch, call, budget, cuts):
    """A link that resets one connection, or every connection that has
    carried two values: each value broken on the way is fetched again and
    comes, since others come between its breaks."""
    # One circuit or chunk per task: each value fits the budget.
    monkeypatch.setattr(velorin_dask._work, "TASK_SECONDS", 0.0)
    monkeypatch.setattr(velorin_dask._work, "MIN_TASK_SECONDS", 0.0)
    count = 10
    with ThrottledLink(client.scheduler.address, CUT_LINK_RATE, budget=budget, cuts=cuts) as link, \
            distributed.Client(link.address, set_as_default=False) as own:
        before = link.down
        runner, outcome = in_thread(lambda: big_values(call, own, count))
        runner.join(timeout=120)
        assert not runner.is_alive(), f"the call did not end; the link was cut {link.cuts} times"
        assert "error" not in outcome, repr(outcome.get("error"))
        values, sizes = outcome["value"]
        carried = link.down - before
    assert_big_values_came(call, values, count)
    assert link.cuts >= 1 and cuts in (None, link.cuts), link.cuts
    assert cuts == 1 or 2 * max(sizes) < budget < 3 * min(sizes), sizes
    # Each value came once, but for parts of those cut on the way.
    assert carried < sum(sizes) + (link.cuts + 1) * max(sizes), (carried, link.cuts, sizes)


# A link as fast as a local network's, and where an outage begins: 0.1 MB
# into the first value that comes.
FAST_LINK_RATE = 20_000_000
OUTAGE_AFTER = 100_000


@pytest.mark.parametrize("call,count,seconds", [("run", 8, 1.0), ("sample", 6, 4.0), ("run", 1, 0.3)])
def test_values_come_through_an_outage_of_the_link(client, monkeypatch, caplog, call, count, seconds):
    """A link that refuses and resets every connection for a moment (the
    client's own stream stays up) breaks every value in flight at once, and
    each fetch again while it lasts: each is fetched again after growing
    pauses, and all come soon after the link is back. The tries that the
    call rides out log no error, the scheduler's included."""
    monkeypatch.setattr(velorin_dask._work, "TASK_SECONDS", 0.0)
    monkeypatch.setattr(velorin_dask._work, "MIN_TASK_SECONDS", 0.0)
    with ThrottledLink(client.scheduler.address, FAST_LINK_RATE, spared=1,
                       outage=(OUTAGE_AFTER, seconds)) as link, \
            distributed.Client(link.address, set_as_default=False) as own:
        started = time.monotonic()
        runner, outcome = in_thread(lambda: big_values(call, own, count))
        runner.join(timeout=seconds + 60)
        took = time.monotonic() - started
        assert not runner.is_alive(), f"the call did not end; {link.refused} connections were refused"
        assert "error" not in outcome, repr(outcome.get("error"))
        values, _ = outcome["value"]
        assert_big_values_came(call, values, count)
        # The outage came and held the values up; each was fetched again a
        # few times a second, not once a millisecond.
        assert link.outage_span is not None and link.refused >= 1 and took >= seconds, (took, link.refused)
        assert link.refused <= most_fetches(count, seconds), link.refused
        assert wait_until(lambda: scheduler_task_count(client) == 0), scheduler_task_count(client)
    assert not logged_errors(caplog)


# A link that resets each time it has carried another 350 kB, at random, and
# values a little larger (a circuit's result, or a chunk's counts), so that
# most tries of a value break.
RESET_EVERY = 350_000
RESET_CHANCE = 0.6


@pytest.mark.parametrize("seed", fresh_seeds(1, "random resets"))
def test_values_come_over_a_link_that_resets_at_random(client, monkeypatch, seed):
    """Each value breaks about three times in five as it comes, some many
    times in a row with no other coming between: every call comes right."""
    monkeypatch.setattr(velorin_dask._work, "TASK_SECONDS", 0.0)
    monkeypatch.setattr(velorin_dask._work, "MIN_TASK_SECONDS", 0.0)
    calls = [("run", 1), ("sample", 1)] * 12 + [("run", 4), ("sample", 4)] * 2
    with ThrottledLink(client.scheduler.address, FAST_LINK_RATE, spared=1,
                       resets=(RESET_EVERY, RESET_CHANCE, seed)) as link, \
            distributed.Client(link.address, set_as_default=False) as own:

        def all_calls():
            for call, count in calls:
                values, sizes = big_values(call, own, count, qubits=30 if call == "run" else 32)
                assert_big_values_came(call, values, count)
                assert min(sizes) > RESET_EVERY, sizes

        runner, outcome = in_thread(all_calls)
        runner.join(timeout=120)
        assert not runner.is_alive(), f"the calls did not end; the link was reset {link.cuts} times"
        assert "error" not in outcome, f"{outcome.get('error')!r} after {link.cuts} resets"
    assert link.cuts >= len(calls) / 2, link.cuts
    assert wait_until(lambda: scheduler_task_count(client) == 0), scheduler_task_count(client)


def logged_errors(caplog):
    return [record.getMessage() for record in caplog.records if record.levelno >= logging.ERROR]


def free_port():
    """A port free now for a process started later to listen on, taken below
    the range the kernel gives the local ports of outgoing connections from:
    in between, the many connections of the clusters running beside this
    test could take one from that range, and the process could not listen."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
            first = int(ports.read().split()[0])
    except (OSError, ValueError, IndexError):
        first = 0
    choices = range(10000, first) if first > 11000 else range(0)
    rng = random.SystemRandom()
    for _ in range(200 if choices else 0):
        port = rng.choice(choices)
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Relay:
    """A TCP relay on loopback to `target` (an address) whose state the test
    sets: "up" carries both ways; "reset" takes each connection and resets it
    as its first bytes come; "refused" closes its listener, so that connects are refused;
    "silent" takes each connection and carries nothing, its sockets kept
    open. Leaving "up", it resets every connection it carries but the first
    `spared` (a client's own stream to the scheduler comes first). It counts
    the connections it took, and when each came, and the bytes it carried
    from `target` to each process that connected (by its pid)."""

    def __init__(self, target, spared=0):
        self.host, port = target.rsplit("://", 1)[-1].rsplit(":", 1)
        self.port = int(port)
        self.spared = spared
        self.state = "up"
        self.taken = []
        self.carried_to = collections.Counter()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="relay", daemon=True)

    def _call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(timeout=30)

    def __enter__(self):
        self._thread.start()
        self._carried = {}
        self._held = set()
        self._server = self._call(self._listen(0))
        self.listen_port = self._server.sockets[0].getsockname()[1]
        self.address = f"tcp://127.0.0.1:{self.listen_port}"
        return self

    def __exit__(self, *exc):
        async def stop():
            if self._server is not None:
                self._server.close()
            for writer in list(self._carried) + list(self._held):
                writer.transport.abort()
            serving = asyncio.all_tasks() - {asyncio.current_task()}
            if serving:
                await asyncio.wait(serving, timeout=20)

        self._call(stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=30)
        self._loop.close()

    async def _listen(self, port):
        return await asyncio.start_server(self._serve, "127.0.0.1", port, reuse_address=True)

    def set(self, state):
        """Puts the relay in `state`; returns when it holds."""
        async def put():
            # A silent link comes back, or breaks, with a reset.
            for writer in list(self._held):
                writer.transport.abort()
            if state != "up":
                for writer, spared in list(self._carried.items()):
                    if not spared:
                        ThrottledLink._reset([writer])
            if state == "refused" and self._server is not None:
                self._server.close()
                await self._server.wait_closed()
                self._server = None
            elif state != "refused" and self._server is None:
                self._server = await self._listen(self.listen_port)
            self.state = state

        self._call(put())

    def connections_since(self, moment):
        return sum(1 for when in self.taken if when >= moment)

    async def _serve(self, reader, writer):
        self.taken.append(time.monotonic())
        if self.state == "reset":
            # Reset as the first bytes come: a reset before them, Dask's
            # connect takes for a refusal and tries again itself.
            with contextlib.suppress(Exception):
                await asyncio.wait_for(reader.read(1), 5)
            ThrottledLink._reset([writer])
            return
        if self.state == "silent":
            self._held.add(writer)
            with contextlib.suppress(Exception):
                await reader.read()
            self._held.discard(writer)
            writer.transport.abort()
            return
        try:
            far_reader, far_writer = await asyncio.open_connection(self.host, self.port)
        except OSError:
            writer.transport.abort()
            return
        self._carried[writer] = len(self.taken) <= self.spared
        peer = writer.get_extra_info("peername")[:2]
        pid = next((c.pid for c in psutil.net_connections(kind="tcp") if c.laddr and c.pid
                    and tuple(c.laddr[:2]) == peer), None)

        async def pump(source, sink, counted=None):
            try:
                while data := await source.read(65536):
                    if counted is not None:
                        self.carried_to[counted] += len(data)
                    sink.write(data)
                    await sink.drain()
                sink.close()
            except Exception:
                sink.transport.abort()

        try:
            await asyncio.gather(pump(reader, far_writer), pump(far_reader, writer, pid))
        finally:
            self._carried.pop(writer, None)
            far_writer.transport.abort()
            writer.transport.abort()


def relayed_worker(scheduler, relay, port):
    """A worker process without a nanny that listens on `port` and tells
    the address of `relay` (which leads to that port) as its own: the
    scheduler and clients reach it only through the relay, while its own
    link to the scheduler is direct."""
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    return start([dask, "worker", scheduler, "--no-nanny", "--nthreads", "1", "--no-dashboard",
                  "--listen-address", f"tcp://127.0.0.1:{port}", "--contact-address", relay.address])


def gathers(client):
    """Gather requests the scheduler took (it logs an event for each)."""
    return sum(1 for _, event in client.get_events("all") if isinstance(event, dict)
               and event.get("action") == "gather")


def relayed_call(client, relay, state, outage, circuits):
    """Runs `circuits` with the relayed worker's link in `state` from the
    start, for `outage` seconds (None: for good); the outcome, the seconds
    the call took, the seconds it took after the link came back, and the
    gather requests and relayed connections a second meanwhile."""
    before = gathers(client)
    relay.set(state)
    started = time.monotonic()
    runner, outcome = in_thread(lambda: velorin_dask.run(circuits, shots=3, client=client))
    back = None
    if outage is not None:
        runner.join(timeout=outage)
        relay.set("up")
        back = time.monotonic()
    runner.join(timeout=90)
    took = time.monotonic() - started
    assert not runner.is_alive(), f"the call did not end; {len(relay.taken)} connections came to the relay"
    rate = (gathers(client) - before) / took, relay.connections_since(started) / took
    return outcome, took, None if back is None else time.monotonic() - back, rate


# Requests a second that a worker the scheduler cannot reach may cost, at most.
MOST_REQUESTS_A_SECOND = 20


@pytest.mark.parametrize("state,others,outage,connect,span,direct", [
    # Down for good, the worker alone: the call ends, naming it.
    ("reset", 0, None, None, None, False),
    # Down for good beside another worker: its values are computed there.
    ("reset", 1, None, None, None, False),
    # Refusing: the scheduler's gather keeps trying to connect up to Dask's
    # connect timeout, which the try waits out (the client never looks at a
    # worker's listener). Beside another worker, with a short timeout, or
    # alone (the span shortened) with the timeout as it is, or short.
    ("refused", 1, None, "4s", None, False),
    ("refused", 0, None, None, 3.0, False),
    ("refused", 0, None, "4s", 3.0, False),
    # Down for a few seconds: its values come once it is back (refused, once
    # the scheduler's connect gets through: Dask retries it after random
    # pauses that double, so at worst at its timeout, which the test shortens).
    ("reset", 0, 2.5, None, None, False),
    ("refused", 0, 3.0, "5s", None, False),
    # Silent past the span, alone: waited out.
    ("silent", 0, 4.0, None, 2.0, False),
    # A direct client, whose own link to the worker goes down with the
    # scheduler's: the same (it looks at the listener it connects to).
    ("reset", 0, 2.5, None, None, True),
    ("refused", 1, None, "4s", None, True),
], ids=["reset for good, alone", "reset for good, beside another", "refused for good, beside another",
        "refused for good, alone", "refused for good, alone, a short connect timeout", "reset for 2.5 s, alone",
        "refused for 3 s, alone", "silent past the span, alone", "direct, reset for 2.5 s, alone",
        "direct, refused for good, beside another"])
def test_a_worker_the_scheduler_cannot_reach(monkeypatch, state, others, outage, connect, span, direct):
    """The scheduler (and a direct client) reaches one worker only through a
    relay, which goes down (the worker's own link to the scheduler stays up). Its values are
    tried again a few times a second, never in a tight loop (a try at a
    refusing one lasts the scheduler's connect timeout); they are computed
    on another worker where there is one, else the call ends the span after
    nothing came, and within 45 s, naming the worker and its circuits. A
    silent link is waited out."""
    import dask

    # One circuit per task: values on both workers.
    monkeypatch.setattr(velorin_dask._work, "TASK_SECONDS", 0.0)
    monkeypatch.setattr(velorin_dask._work, "MIN_TASK_SECONDS", 0.0)
    if span is not None:
        monkeypatch.setattr(velorin_dask._drive, "LINK_BROKEN_SECONDS", span)
    circuits = [labelled(i, 6) for i in range(6)]
    port = free_port()
    with dask.config.set({"distributed.comm.timeouts.connect": connect or "30s"}), \
            local_cluster(workers=others) as cluster, Relay(f"tcp://127.0.0.1:{port}") as relay, \
            distributed.Client(cluster, set_as_default=False, direct_to_workers=direct) as own:
        worker = relayed_worker(cluster.scheduler_address, relay, port)
        try:
            own.wait_for_workers(others + 1, timeout=60)
            outcome, took, after, (gathered, relayed) = relayed_call(own, relay, state, outage, circuits)
            print(f"{state} {others} {outage} {direct}: {took:.2f} s, {after} s after, {gathered:.1f} gathers/s, "
                  f"{relayed:.1f} connections/s")
            assert gathered <= MOST_REQUESTS_A_SECOND and relayed <= MOST_REQUESTS_A_SECOND, (gathered, relayed)
            error = outcome.get("error")
            # A try at a refusing listener lasts up to Dask's connect timeout.
            tries = dask.utils.parse_timedelta(connect or "30s") if state == "refused" else 0
            if others or outage:
                assert error is None, repr(error)
                assert [r.get_counts() for r in outcome["value"]] == [{format(i, "06b"): 3} for i in range(6)]
                assert after is None or after < tries + 1.5, after
                assert took < 15, took
            else:
                assert isinstance(error, velorin_dask.WorkLostError) and error.reason == "link broke", repr(error)
                assert error.link == f"the worker {relay.address}", error.link
                assert str(error).startswith(f"the link to the worker {relay.address} kept breaking as the "
                                             "results of circuit"), str(error)
                assert isinstance(error.__cause__, OSError), repr(error.__cause__)
                assert_no_stray_context(error)
                span = velorin_dask._drive.LINK_BROKEN_SECONDS
                # Within 45 s at Dask's default connect timeout.
                assert span <= took < max(span, tries) + 5, took
                assert took < 45, took
            relay.set("up")
            # The client goes on, with every worker.
            assert velorin_dask.run([labelled(1, 4)] * 4, shots=2, client=own)[3].get_counts() == {"0001": 2}
        finally:
            stop(worker)


@pytest.mark.parametrize("state,outage,span", [("refused", None, None), ("refused", 3.0, None),
                                                ("silent", 4.0, 2.0)],
                         ids=["refused for good", "refused for 3 s", "silent past the span"])
def test_a_scheduler_listener_that_refuses_or_is_silent(client, monkeypatch, caplog, state, outage, span):
    """The client reaches the scheduler through a relay that resets every
    connection but the client's own stream, then refuses new ones (Dask
    retries a refused connect itself, up to its connect timeout), or takes
    them and carries nothing. Refused for a few seconds, every value comes
    within a pause of the relay's return; for good, a default client's call
    ends with "link broke" the span after nothing came. A silent link is
    waited out, past the span, until it carries again or breaks."""
    monkeypatch.setattr(velorin_dask._work, "TASK_SECONDS", 0.0)
    monkeypatch.setattr(velorin_dask._work, "MIN_TASK_SECONDS", 0.0)
    if span is not None:
        monkeypatch.setattr(velorin_dask._drive, "LINK_BROKEN_SECONDS", span)
    span = velorin_dask._drive.LINK_BROKEN_SECONDS
    circuits = [labelled(i, 6) for i in range(6)]
    with Relay(client.scheduler.address, spared=1) as relay, \
            distributed.Client(relay.address, set_as_default=False) as own:
        # Every value needs a connection of its own once the relay leaves "up".
        relay.set(state)
        started = time.monotonic()
        runner, outcome = in_thread(lambda: velorin_dask.run(circuits, shots=3, client=own))
        if outage is not None:
            runner.join(timeout=outage)
            assert runner.is_alive(), outcome
            relay.set("up")
            back = time.monotonic()
        runner.join(timeout=60)
        took = time.monotonic() - started
        assert not runner.is_alive(), "the call did not end"
        error = outcome.get("error")
        if outage is None:
            assert isinstance(error, velorin_dask.WorkLostError) and error.reason == "link broke", repr(error)
            assert error.link == f"the scheduler {relay.address}"
            assert str(error).startswith(f"the link to the scheduler {relay.address} kept breaking as the "
                                         "results of circuit"), str(error)
            assert isinstance(error.__cause__, OSError), repr(error.__cause__)
            assert_no_stray_context(error)
            assert span <= took < span + 5, took
            relay.set("up")
        else:
            after = time.monotonic() - back
            print(f"{state} for {outage} s: {took:.2f} s, {after:.2f} s after")
            assert error is None, repr(error)
            assert [r.get_counts() for r in outcome["value"]] == [{format(i, "06b"): 3} for i in range(6)]
            assert after < 1.5, after
            assert not logged_errors(caplog)
        assert velorin_dask.run([labelled(1, 4)], shots=2, client=own)[0].get_counts() == {"0001": 2}
        assert wait_until(lambda: scheduler_task_count(client) == 0), scheduler_task_count(client)

def seeded_here(circuit, seed, chunks):
    """The counts of `chunks` chunks of a sample seeded with `seed`, drawn here."""
    from velorin_dask import _tasks

    counts = {}
    for index in range(chunks):
        chunk = vl.BackendV2()._run_seeded(circuit, _tasks.chunk_entropy(_tasks.seed_key(seed), index),
                                           shots=velorin_dask.CHUNK_SHOTS, mode="sync", quiet=True).result()
        counts = _tasks.add_counts(counts, chunk.get_counts())
    return counts


@pytest.mark.parametrize("blocked,refused", [
    ({"distributed.worker.blocked-handlers": ["run"]}, None),
    ({"distributed.scheduler.blocked-handlers": ["broadcast"]}, None),
    ({"distributed.scheduler.blocked-handlers": ["gather"]}, "gather"),
], ids=["run blocked on the workers", "broadcast blocked at the scheduler", "gather blocked at the scheduler"])
def test_a_cluster_that_blocks_handlers(blocked, refused):
    """A cluster hardened by Dask's own settings. No function goes out to
    fetch a value: where `run` or `broadcast` is refused, runs and samples
    come right, as Dask's own gather brings them. A request that the
    settings refuse raises that error at once, never taken for a broken
    link, and the client goes on."""
    import dask

    circuits = [labelled(i, 6) for i in range(8)]
    with dask.config.set(blocked), local_cluster() as cluster, \
            distributed.Client(cluster, set_as_default=False) as own:
        # The settings hold (a refusal the scheduler relays comes as a bare Exception).
        with pytest.raises(Exception, match="explicitly disallowed"):
            if refused is None:
                own.run(os.getpid)
            else:
                own.gather(own.submit(os.getpid, pure=False), direct=False)
        if refused is None:
            results = velorin_dask.run(circuits, shots=3, client=own)
            assert [r.get_counts() for r in results] == [{format(i, "06b"): 3} for i in range(8)]
            seeded = uniform(8)
            counts = velorin_dask.sample(seeded, shots=3 * velorin_dask.CHUNK_SHOTS, seed=7, client=own)
            assert counts == seeded_here(seeded, 7, 3)
        else:
            started = time.monotonic()
            with pytest.raises(ValueError) as info:
                velorin_dask.run(circuits, shots=3, client=own)
            assert str(info.value).startswith(f"The '{refused}' handler has been explicitly disallowed"), \
                str(info.value)
            assert_no_stray_context(info.value)
            assert time.monotonic() - started < 10
        # The call's tasks are gone.
        assert wait_until(lambda: scheduler_task_count(own) == 0), scheduler_task_count(own)


def test_values_cross_the_scheduler_only_where_dask_gathers_them_there(tmp_path):
    """Every connection to a worker goes through a relay that counts the
    bytes it carries to each process. A default client's values come
    through the scheduler, and the client never connects to a worker; a
    direct client's, and those of a call made inside a task, come from the
    workers, and the scheduler reads under 5% of their bytes."""
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    scheduler_file = tmp_path / "scheduler.json"
    count, qubits = 6, 20
    with contextlib.ExitStack() as stack:
        scheduler = start([dask, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                           "--scheduler-file", str(scheduler_file)])
        stack.callback(stop, scheduler)
        assert wait_until(scheduler_file.exists, timeout=60), said(scheduler)
        address = json.loads(scheduler_file.read_text())["address"]
        relays, workers = [], []
        for _ in range(2):
            port = free_port()
            relays.append(stack.enter_context(Relay(f"tcp://127.0.0.1:{port}")))
            workers.append(relayed_worker(address, relays[-1], port))
            stack.callback(stop, workers[-1])

        def carried():
            total = collections.Counter()
            for relay in relays:
                total.update(relay.carried_to)
            return total

        circuits = [uniform(qubits) for _ in range(count)]
        for how in ("default", "direct", "in a task"):
            # The task's own value comes to this process straight from its worker.
            with distributed.Client(address, set_as_default=False, direct_to_workers=how != "default") as own:
                own.wait_for_workers(2, timeout=60)
                before = carried()
                if how == "in a task":
                    results = own.submit(velorin_dask.run, circuits, shots=velorin_dask.CHUNK_SHOTS,
                                         pure=False).result(timeout=120)
                    fetcher = {worker.pid for worker in workers}
                else:
                    results = velorin_dask.run(circuits, shots=velorin_dask.CHUNK_SHOTS, client=own)
                    fetcher = {os.getpid()}
                read = carried() - before
            outcomes, sizes = [len(r.get_counts()) for r in results], [len(pickle.dumps(r)) for r in results]
            assert all(outcome > velorin_dask.CHUNK_SHOTS * 0.99 for outcome in outcomes), outcomes
            values = sum(sizes)
            by_scheduler = read[scheduler.pid]
            by_fetcher = sum(read[pid] for pid in fetcher)
            print(f"{how}: the scheduler read {by_scheduler} bytes, the caller {by_fetcher}, of {values}")
            if how == "default":
                assert by_scheduler >= values * 0.9 and by_fetcher == 0, (by_scheduler, by_fetcher, values)
            else:
                assert by_scheduler < values * 0.05 and by_fetcher >= values * 0.9, (by_scheduler, by_fetcher, values)


@contextlib.contextmanager
def network_namespace(rate):
    """A network namespace of its own, reached from this one through a pair
    of virtual interfaces that carry `rate` bytes a second towards it:
    (its name, the address of this end, the address of its end). Skips where
    none can be made."""
    import shutil

    if os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("tc") is None:
        pytest.skip("a network namespace needs root and iproute2")
    tag = os.getpid() % 100_000
    name, outer, inner = f"velorin-{tag}", f"vlo{tag}", f"vli{tag}"
    block = 4 * (os.getpid() % 16_000)
    here = f"10.{213 + block // 65_536}.{block // 256 % 256}.{block % 256 + 1}"
    there = f"10.{213 + block // 65_536}.{block // 256 % 256}.{block % 256 + 2}"
    steps = [
        ["ip", "netns", "add", name],
        ["ip", "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", name],
        ["ip", "addr", "add", f"{here}/30", "dev", outer],
        ["ip", "link", "set", outer, "up"],
        ["ip", "-n", name, "addr", "add", f"{there}/30", "dev", inner],
        ["ip", "-n", name, "link", "set", inner, "up"],
        ["ip", "-n", name, "link", "set", "lo", "up"],
        ["tc", "qdisc", "add", "dev", outer, "root", "tbf", "rate", f"{rate * 8}bit", "burst", "32kb",
         "latency", "2s"],
    ]
    try:
        for step in steps:
            made = subprocess.run(step, capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if made.returncode:
                pytest.skip(f"no network namespace here: {' '.join(step)}: {made.stderr.strip()}")
        yield name, here, there
    finally:
        subprocess.run(["ip", "link", "del", outer], capture_output=True, stdin=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", name], capture_output=True, stdin=subprocess.DEVNULL)


BEHIND_A_GATEWAY = textwrap.dedent(
    """
    import json, socket, sys

    import distributed
    import VelorinLib as vl
    import velorin_dask
    from velorin_dask import _drive

    counted = {"breaks": 0, "elsewhere": 0}


    def counting(name, key):
        original = getattr(_drive._Loop, name)

        def counted_call(self, *args, **kwargs):
            counted[key] += 1
            return original(self, *args, **kwargs)

        setattr(_drive._Loop, name, counted_call)


    """
) + inspect.getsource(uniform) + textwrap.dedent(
    """


    if __name__ == "__main__":
        scheduler, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
        # The shape: the workers' addresses do not take this process's connections.
        host, port = worker.rsplit("/", 1)[-1].rsplit(":", 1)
        try:
            socket.create_connection((host, int(port)), timeout=5).close()
            reached = True
        except OSError:
            reached = False
        counting("_broke", "breaks")
        counting("_compute_elsewhere", "elsewhere")
        with distributed.Client(scheduler, set_as_default=False, timeout=60) as client:
            results = velorin_dask.run([uniform(20) for _ in range(count)], shots=velorin_dask.CHUNK_SHOTS,
                                       client=client)
            counts = velorin_dask.sample(uniform(22), shots=count * velorin_dask.CHUNK_SHOTS, client=client)
        print(json.dumps({"reached": reached, "outcomes": [len(r.get_counts()) for r in results],
                          "shots": sum(counts.values()), "distinct": len(counts), **counted}))
    """
)


def test_a_client_that_reaches_only_the_scheduler():
    """A client in a network namespace of its own, as behind a gateway: it
    reaches the scheduler over a slow link, and no worker's address. Each
    hand-over takes seconds; values come through the scheduler's gather,
    none breaks and none is computed again."""
    count, rate = 4, 400_000
    with network_namespace(rate) as (name, here, _), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     dashboard_address="127.0.0.1:0", host="127.0.0.1",
                                     scheduler_kwargs={"host": here}) as cluster, \
            distributed.Client(cluster, set_as_default=False) as own:
        own.wait_for_workers(2, timeout=60)
        worker = sorted(own.scheduler_info()["workers"])[0]
        started = time.monotonic()
        ran = subprocess.run(["ip", "netns", "exec", name, sys.executable, "-c", BEHIND_A_GATEWAY,
                              cluster.scheduler_address, worker, str(count)],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=180)
        took = time.monotonic() - started
    assert ran.returncode == 0, ran.stderr[-3000:]
    outcome = json.loads(ran.stdout.splitlines()[-1])
    print(f"behind a gateway: {took:.1f} s, {outcome}")
    assert not outcome["reached"]
    assert len(outcome["outcomes"]) == count
    assert all(found > velorin_dask.CHUNK_SHOTS * 0.99 for found in outcome["outcomes"]), outcome
    assert outcome["shots"] == count * velorin_dask.CHUNK_SHOTS and outcome["distinct"] > 0.99 * outcome["shots"]
    assert outcome["breaks"] == 0 and outcome["elsewhere"] == 0, outcome


def test_a_value_computed_again_starts_its_span_afresh(monkeypatch):
    """A value held by a worker the scheduler cannot reach; the client's own
    link goes down, the worker dies and Dask computes the value again on
    another; once the client's link is back the value comes, though its
    first break was more than the span before: the span counts from the
    first break of the value computed again."""
    import dask

    span = 6.0
    monkeypatch.setattr(velorin_dask._drive, "LINK_BROKEN_SECONDS", span)
    # Computed elsewhere by Dask alone.
    monkeypatch.setattr(velorin_dask._drive, "ELSEWHERE_SECONDS", 100.0)
    port = free_port()
    with local_cluster(workers=1) as cluster, Relay(f"tcp://127.0.0.1:{port}") as unreached, \
            Relay(cluster.scheduler_address, spared=1) as link, \
            distributed.Client(link.address, set_as_default=False) as own:
        worker = relayed_worker(cluster.scheduler_address, unreached, port)
        try:
            own.wait_for_workers(2, timeout=60)
            unreached.set("reset")

            def call():
                # Placed on the worker out of reach, and on the other once it is gone.
                with dask.annotate(workers=[unreached.address], allow_other_workers=True):
                    return velorin_dask.run([labelled(5, 6)], shots=3, client=own)

            started = time.monotonic()
            runner, outcome = in_thread(call)
            runner.join(timeout=2.0)
            link.set("reset")
            runner.join(timeout=0.5)
            worker.kill()
            # Past the span since its first break, within it since it was computed again.
            runner.join(timeout=span - 2.0)
            assert runner.is_alive(), outcome
            link.set("up")
            back = time.monotonic()
            runner.join(timeout=30)
            assert not runner.is_alive(), "the call did not end"
            after = time.monotonic() - back
            print(f"computed again: {back - started:.2f} s, the value {after:.2f} s after the link's return")
            assert "error" not in outcome, repr(outcome.get("error"))
            assert outcome["value"][0].get_counts() == {"000101": 3}
            assert after < 1.5, after
        finally:
            stop(worker)


def test_a_death_at_the_address_of_a_worker_that_left_is_a_death():
    """A worker without a nanny on a fixed port (as in a container) leaves in
    good order; a new one takes the port and dies with the call's circuits.
    The first one's departure is not the second one's."""
    killer = KillsItsWorker(3)
    killer.h(0)
    killer.measure_all()
    port = free_port()
    with local_cluster(workers=0) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        first = bare_worker(cluster.scheduler_address, "--worker-port", str(port))
        second = None
        try:
            own.wait_for_workers(1, timeout=60)
            assert velorin_dask.run([labelled(1, 4)], shots=2, client=own)[0].get_counts() == {"0001": 2}
            os.kill(first.pid, signal.SIGTERM)
            assert first.wait(timeout=60) is not None
            assert wait_until(lambda: not own.scheduler_info()["workers"], timeout=60)
            second = bare_worker(cluster.scheduler_address, "--worker-port", str(port))
            own.wait_for_workers(1, timeout=60)
            assert list(own.scheduler_info()["workers"]) == [f"tcp://127.0.0.1:{port}"]
            circuits = [labelled(i, 6) for i in range(8)]
            circuits[3] = killer
            with pytest.raises(velorin_dask.WorkLostError) as info:
                # A worker left in good order is waited for up to the timeout.
                velorin_dask.run(circuits, shots=4, client=own, timeout=60)
            assert 3 in sent_to_the_dead(info.value)
            assert second.wait(timeout=10) == -signal.SIGKILL
        finally:
            for worker in (first, second):
                if worker is not None:
                    stop(worker)


def hold_the_interpreter(fifo, holding):
    """Keeps the interpreter lock of its worker's process, event loop and
    all, until a byte comes through `fifo`: a task stuck in C code that does
    not let it go."""
    import ctypes

    descriptor = os.open(fifo, os.O_RDONLY)
    try:
        open(holding, "w").close()
        # A function of a PyDLL keeps the lock as it runs.
        ctypes.PyDLL(None).read(descriptor, ctypes.create_string_buffer(1), 1)
    finally:
        os.close(descriptor)
    return "let go"


def test_a_first_call_beside_a_stuck_worker_goes_ahead_on_the_free_one(tmp_path):
    import dask

    fifo, holding = tmp_path / "hold", tmp_path / "holding"
    os.mkfifo(fifo)
    # Opened both ways: the task's read finds a writer, and waits for a byte.
    keeper = os.open(fifo, os.O_RDWR)
    with local_cluster(workers=2) as cluster, \
            distributed.Client(cluster, set_as_default=False) as other, \
            distributed.Client(cluster, set_as_default=False) as own:
        stuck, free = sorted(own.scheduler_info()["workers"])
        held = other.submit(hold_the_interpreter, str(fifo), str(holding), workers=[stuck], pure=False)
        try:
            assert wait_until(holding.exists, timeout=60)
            def call():
                # The call's tasks may run on the free worker alone; whatever
                # the call asks of every worker waits on the stuck one.
                with dask.annotate(workers=[free]):
                    return velorin_dask.run([labelled(i, 6) for i in range(12)], shots=3, client=own, timeout=30)

            runner, outcome = in_thread(call)
            runner.join(timeout=60)
            assert not runner.is_alive(), "the call waited for the stuck worker"
            assert "error" not in outcome, repr(outcome.get("error"))
            assert [r.get_counts() for r in outcome["value"]] == [{format(i, "06b"): 3} for i in range(12)]
            assert not held.done()
        finally:
            os.write(keeper, b"x")
            os.close(keeper)
        assert held.result(timeout=60) == "let go"


class LoadsElsewhere:
    """A value that loads in any process but the one `pid` names, where it
    raises an error of `kind` and notes each try in the file `tries`."""

    def __init__(self, pid, kind, tries):
        self.pid = pid
        self.kind = kind
        self.tries = tries

    def __reduce__(self):
        return loaded_elsewhere, (self.pid, self.kind, self.tries)


def loaded_elsewhere(pid, kind, tries):
    if os.getpid() == pid:
        with open(tries, "a") as notes:
            notes.write("tried\n")
        raise kind("this value does not load here")
    return LoadsElsewhere(pid, kind, tries)


def give_values_that_do_not_load_in(pid, kind, tries):
    """Run on the workers: the package's tasks give values that process `pid` cannot load."""
    from velorin_dask import _tasks

    _tasks.run_circuits = lambda *args, **kwargs: LoadsElsewhere(pid, kind, tries)


@pytest.mark.parametrize("kind", [ValueError, OSError, FileNotFoundError, EOFError])
def test_a_value_that_does_not_load_here_raises_its_error(tmp_path, kind):
    """It came whole: fetched again it would fail again, for ever. Errors of
    the kinds a broken link raises too are the value's own: raised once, of
    their type, naming the circuit and saying where it failed to load."""
    tries = tmp_path / "tries"
    with local_cluster() as cluster, distributed.Client(cluster, set_as_default=False) as own:
        own.run(give_values_that_do_not_load_in, os.getpid(), kind, str(tries))
        runner, outcome = in_thread(lambda: velorin_dask.run([labelled(1, 4)], shots=2, client=own))
        runner.join(timeout=60)
        assert not runner.is_alive(), f"the call did not end; the value was loaded {len(tries.read_text().split())} times"
    error = outcome.get("error")
    assert type(error) is kind, repr(error)
    assert str(error) == f"circuit 0: failed while loading in the caller: {kind.__name__}: this value does not load here"
    assert type(error.__cause__) is kind and str(error.__cause__) == "this value does not load here"
    assert_no_stray_context(error)
    assert tries.read_text() == "tried\n"


class Build:
    """A build of the package that the workers claim, as its marker reads."""

    def __init__(self, text):
        self._text = text

    def text(self):
        return self._text


def claim_another_build(marker, pid, tries):
    """Run on the workers: their values carry `marker` in place of their own
    build's (none at all for "", their own again for None); with a `pid`,
    they do not load there."""
    from velorin_dask import _tasks

    own = _tasks.__dict__.setdefault("own_by_the_tests", (_tasks.build, _tasks.packed, _tasks.run_circuits))
    _tasks.build, _tasks.packed, _tasks.run_circuits = own
    if marker:
        _tasks.build = lambda: Build(marker)
    elif marker is not None:
        _tasks.packed = lambda payload: payload
    if pid is not None:
        _tasks.run_circuits = lambda *args, **kwargs: LoadsElsewhere(pid, KeyError, tries)


def test_workers_of_another_build_are_named_as_such(tmp_path):
    """Values of another format are not loaded (they might load, and be read
    wrong); a value of the same format from another build that fails to
    load says that the builds differ. The client goes on."""
    from velorin_dask import _tasks

    ours = _tasks.build()
    older = f"{_tasks.VALUE_FORMAT - 1} 0.3.0 0123456789ab"
    other = f"{_tasks.VALUE_FORMAT} 0.3.0 0123456789ab"
    unreadable = "circuit 0: its value cannot be read in the caller: the worker that sent it runs another build of "
    cases = [
        ("", False, RuntimeError, f"{unreadable}velorin_dask (an earlier one, that marks no build on its values) "
                                  f"than the caller ({ours})"),
        (older, False, RuntimeError, f"{unreadable}velorin_dask (value format {_tasks.VALUE_FORMAT - 1}, "
                                     f"VelorinLib 0.3.0, build 0123456789ab) than the caller ({ours})"),
        (other, True, KeyError, "circuit 0: failed while loading in the caller: KeyError: 'this value does not "
                                "load here'; the worker that sent it runs another build of velorin_dask (value "
                                f"format {_tasks.VALUE_FORMAT}, VelorinLib 0.3.0, build 0123456789ab) than the "
                                f"caller ({ours})"),
    ]
    with local_cluster() as cluster, distributed.Client(cluster, set_as_default=False) as own:
        for marker, fails, kind, text in cases:
            own.run(claim_another_build, marker, os.getpid() if fails else None, str(tmp_path / "tries"))
            runner, outcome = in_thread(lambda: velorin_dask.run([labelled(1, 4)], shots=2, client=own))
            runner.join(timeout=60)
            assert not runner.is_alive(), "the call did not end"
            error = outcome.get("error")
            assert type(error) is kind and error.args == (text,), repr(error)
            assert_no_stray_context(error)
        own.run(claim_another_build, None, None, None)
        assert velorin_dask.run([labelled(1, 4)], shots=2, client=own)[0].get_counts() == {"0001": 2}


def package_copy(folder, edited):
    """A copy of the installed package under `folder`, with one byte of the
    salt of its seed streams changed where `edited`; the folder to put on
    a worker's path."""
    import shutil

    from velorin_dask import _tasks

    copy = folder / "velorin_dask"
    shutil.copytree(os.path.dirname(_tasks.__file__), copy, ignore=shutil.ignore_patterns("__pycache__"))
    if edited:
        source = (copy / "_tasks.py").read_bytes()
        salt = b'f"velorin_dask {key} {index}"'
        assert source.count(salt) == 1
        (copy / "_tasks.py").write_bytes(source.replace(salt, salt.replace(b"dask {", b"dasK {")))
    return folder


def package_file():
    import velorin_dask

    return velorin_dask.__file__


# Where it runs, a process that imports the package from a source tree finds
# no installed version of it.
NO_METADATA = textwrap.dedent(
    """
    import importlib.metadata

    _version = importlib.metadata.version


    def _without_velorinlib(name):
        if name.lower() == "velorinlib":
            raise importlib.metadata.PackageNotFoundError(name)
        return _version(name)


    importlib.metadata.version = _without_velorinlib
    """
)


@pytest.fixture
def build_found_afresh(monkeypatch):
    """The caller's build is worked out again in the test, and after it,
    once what the test changed is put back."""
    from velorin_dask import _tasks

    _tasks.build.cache_clear()
    yield
    monkeypatch.undo()
    _tasks.build.cache_clear()


def package_version():
    from velorin_dask import _tasks

    return _tasks.build().version


@pytest.mark.parametrize("edited,tree", [(True, None), (False, None), (False, "worker"), (False, "caller")],
                         ids=["one byte changed", "identical", "a source tree on the worker",
                              "a source tree in the caller"])
def test_a_worker_of_a_copy_of_the_package(tmp_path, monkeypatch, build_found_afresh, edited, tree):
    """A worker that imports a copy of the package from elsewhere runs the
    same build if the copy's bytes are the same, whatever version either
    side finds (none, from a source tree); one byte changed makes it
    another build, and a call whose values come from it says so once,
    naming both builds."""
    import importlib.metadata

    from velorin_dask import _tasks

    monkeypatch.setenv("PYTHONPATH", str(package_copy(tmp_path, edited)))
    if tree == "worker":
        (tmp_path / "sitecustomize.py").write_text(NO_METADATA)
    elif tree == "caller":
        # Put back after the test: the text replaces it as it runs.
        monkeypatch.setattr(importlib.metadata, "version", importlib.metadata.version)
        exec(NO_METADATA, {})
    seeded = uniform(8)
    with local_cluster(workers=0) as cluster, distributed.Client(cluster, set_as_default=False) as own:
        worker = bare_worker(cluster.scheduler_address)
        try:
            own.wait_for_workers(1, timeout=60)
            assert list(own.run(package_file).values()) == [str(tmp_path / "velorin_dask" / "__init__.py")]
            versions = {"worker": list(own.run(package_version).values())[0], "caller": _tasks.build().version}
            assert tree is None or versions[tree] == "unknown", versions
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                results = velorin_dask.run([labelled(i, 6) for i in range(8)], shots=3, client=own)
                counts = velorin_dask.sample(seeded, shots=3 * velorin_dask.CHUNK_SHOTS, seed=7, client=own)
        finally:
            stop(worker)
    assert [r.get_counts() for r in results] == [{format(i, "06b"): 3} for i in range(8)]
    said = [str(w.message) for w in caught if w.category is UserWarning and "another build" in str(w.message)]
    local = {}
    for index in range(3):
        chunk = vl.BackendV2()._run_seeded(seeded, _tasks.chunk_entropy(_tasks.seed_key(7), index),
                                           shots=velorin_dask.CHUNK_SHOTS, mode="sync", quiet=True).result()
        local = _tasks.add_counts(local, chunk.get_counts())
    if edited:
        # Once for each call, naming both builds.
        assert len(said) == 2, said
        ours = _tasks.build()
        assert all(f"than the caller ({ours})" in text and f"build {ours.digest})" not in text.split(" than ")[0]
                   for text in said), said
        assert counts != local
    else:
        assert said == []
        assert counts == local
