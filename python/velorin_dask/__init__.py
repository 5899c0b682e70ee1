"""Batches of circuits and millions of shots on a Dask cluster.

`run` runs many circuits, `sample` the shots of one circuit in chunks of
`CHUNK_SHOTS`, each as synchronous runs of VelorinLib's own backend on the
workers. Without a client, an active Dask client is used, else a LocalCluster
of one single-threaded worker process per core is started for the call and
closed after it.

Work goes out in tasks of up to about a second, sized from the time the first
ones took, a bounded number at a time; small circuits travel together. Every
thread of a worker runs circuits of its own, the engine in each on one thread.
A task looks between circuits and between chunks whether it is still wanted,
so that cancelled or abandoned work frees the workers at once.

A call returns its complete results or raises:

- a circuit that fails raises its own error, "circuit <index>: " in front of
  its message (in `run`), and the rest of the work is cancelled;
- `WorkLostError`, both a RuntimeError and a `concurrent.futures.CancelledError`
  (the class of Dask's own cancellations), when the work is lost before it is
  done; its `reason` says why: "scheduler lost", "restarted" (the cluster was
  restarted), "cancelled" (the tasks were cancelled from elsewhere) or
  "client closed";
- Ctrl-C (KeyboardInterrupt) cancels the outstanding work and leaves the
  client usable;
- bad arguments raise before anything is submitted: TypeError, ValueError for
  a negative seed, and the module's own RuntimeError texts for shots and
  performance.

A script that starts the local cluster must do so under
`if __name__ == "__main__":`, since its worker processes import the main
script again; without the guard the call raises a RuntimeError that says so.
"""
import collections
import concurrent.futures
import contextlib
import logging
import operator
import os
import pickle
import queue
import sys
import tempfile
import time

try:
    import distributed
    from distributed.core import Status
    from tqdm import tqdm
except ImportError as error:
    raise ImportError(
        "velorin_dask needs Dask's distributed and tqdm: pip install 'VelorinLib[dask]'"
    ) from error

from . import _tasks

__all__ = ["run", "sample", "CHUNK_SHOTS", "WorkLostError"]

# Shots per run of `sample`; a result keeps the bit strings of this many shots,
# so larger chunks would lose counts. Fixed: a seeded sample draws chunk by chunk.
CHUNK_SHOTS = 10_000

# The module takes a run's shot count as a signed 32-bit integer.
_MAX_RUN_SHOTS = 2**31 - 1
_SHOTS_TEXT = 'Invalid input for "shots". Try with an integer > 1.'

# Task sizes, in seconds of work: long enough that the round trip (a few
# milliseconds) is small beside it, short enough to spread the work evenly and
# to stop soon after a cancel. A task ends once it has worked for the budget,
# whatever was planned; the rest goes out again.
_TASK_SECONDS = 1.0
_MIN_TASK_SECONDS = 0.05
_TASK_BUDGET = 2.0
# Planned tasks per worker thread while much is left, and tasks in flight per thread.
_TASKS_PER_THREAD = 4
_IN_FLIGHT_PER_THREAD = 2
# Distinct outcomes a sample task returns at most, about: the client receives
# each part whole before merging it.
_PART_KEYS = 200_000
# Bytes of circuits a task of `run` takes at most, about: the scheduler warns
# of larger tasks, and holds each until it is done.
_TASK_BYTES = 4 << 20
_POLL_SECONDS = 0.5
_THREADS_REFRESH_SECONDS = 2.0

# Read by OpenMP when the module loads in a worker of the embedded cluster: the
# engine there keeps to one thread.
_EMBEDDED_WORKER_ENV = {"OMP_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1"}
# Set while the embedded cluster starts its workers: a worker that finds the
# script starting a cluster of its own reports that here and leaves quietly.
_GUARD_REPORT_ENV = "VELORIN_DASK_GUARD_REPORT"
_GUARD_TEXT = (
    "velorin_dask's local cluster starts worker processes that import the main script again, "
    "and this script starts the cluster when imported: put the code that calls velorin_dask "
    'under `if __name__ == "__main__":`'
)


class WorkLostError(RuntimeError, concurrent.futures.CancelledError):
    """The work was lost before it was done; `reason` says how."""

    _CAUSES = {
        "scheduler lost": "the scheduler was lost or shut down",
        "restarted": "the cluster was restarted, which cancelled the work",
        "cancelled": "the work was cancelled",
        "client closed": "the client was closed",
    }

    def __init__(self, reason, done, total, unit):
        self.reason = reason
        self._parts = (reason, done, total, unit)
        super().__init__(
            f"{self._CAUSES[reason]}: {done} of {total} {unit} had come back; nothing is returned"
        )

    def __reduce__(self):
        return type(self), self._parts


def run(circuits, *, shots, performance=None, client=None, progress=None):
    """Runs every circuit with `shots` shots; returns their Results in order."""
    vl = _module()
    if isinstance(circuits, vl.QuantumCircuit):
        raise TypeError("circuits must be a sequence of QuantumCircuit; for one circuit use sample()")
    try:
        circuits = list(circuits)
    except TypeError:
        raise TypeError(
            f"circuits must be a sequence of QuantumCircuit, not {type(circuits).__name__}"
        ) from None
    for index, circuit in enumerate(circuits):
        _check_circuit(vl, circuit, f"circuit {index}")
    shots = _check_shots(shots, _MAX_RUN_SHOTS)
    _check_common(vl, performance, client, progress)
    if not circuits:
        return []
    work = _Batch(circuits, shots, performance)
    with _session(client) as active:
        _drive(active, work, progress)
    return work.results


def sample(circuit, *, shots, performance=None, client=None, progress=None, seed=None):
    """Counts of `shots` shots of one circuit, run in chunks across the workers.

    With a `seed` (an int >= 0) the counts are the same on every cluster,
    whatever its size: chunk i draws from a stream that depends on the seed
    and on i alone. Without one every chunk is seeded afresh."""
    vl = _module()
    _check_circuit(vl, circuit, "circuit")
    shots = _check_shots(shots, None)
    _check_common(vl, performance, client, progress)
    seed = _check_seed(seed)
    work = _Shots(pickle.dumps(circuit), shots, performance, seed)
    with _session(client) as active:
        _drive(active, work, progress)
    return work.sorted_counts()


def _module():
    import VelorinLib

    return VelorinLib


def _check_circuit(vl, circuit, name):
    if not isinstance(circuit, vl.QuantumCircuit):
        raise TypeError(f"{name}: a QuantumCircuit is required, not {type(circuit).__name__}")


def _check_shots(shots, most):
    """The shot count as an int; the module's text for anything else."""
    try:
        count = operator.index(shots)
    except TypeError:
        count = None
    if count is None or isinstance(shots, bool) or count < 1 or (most is not None and count > most):
        raise RuntimeError(_SHOTS_TEXT)
    return count


def _check_seed(seed):
    if seed is None:
        return None
    try:
        value = None if isinstance(seed, bool) else operator.index(seed)
    except TypeError:
        value = None
    if value is None:
        raise TypeError(f"seed must be an int >= 0 or None, not {type(seed).__name__}")
    if value < 0:
        raise ValueError(f"seed must be an int >= 0, not {value}")
    return value


def _check_common(vl, performance, client, progress):
    if performance is not None:
        # The module's own check, with its own text: an asynchronous run (it
        # prints nothing) of no shots on one qubit computes nothing.
        vl.BackendV2().run(vl.QuantumCircuit(1), shots=0, performance=performance)
    if client is not None and not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a distributed.Client or None, not {type(client).__name__}")
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {type(progress).__name__}")


class _Rate:
    """Seconds per unit of work, from what the tasks so far took."""

    def __init__(self):
        self.seconds = 0.0
        self.work = 0.0

    def add(self, seconds, work):
        self.seconds += seconds
        self.work += work

    def known(self):
        return self.work > 0

    def per_unit(self):
        # A task faster than the clock can tell still took some time.
        return max(self.seconds, 1e-6) / self.work


def _circuit_work(circuit, shots):
    """A circuit's expected work, in arbitrary units: its gates across its
    qubits, and its shots. Only the proportions matter; the time per unit is
    measured."""
    qubits = circuit.num_qubits + 1
    return (circuit.size() + 1) * qubits + shots * qubits / 16


class _Batch:
    """The circuits of `run`, handed out as runs of consecutive circuits."""

    unit = "circuits"

    def __init__(self, circuits, shots, performance):
        self.circuits = circuits
        self.shots = shots
        self.performance = performance
        self.work = [_circuit_work(circuit, shots) for circuit in circuits]
        self.left = sum(self.work)
        self.results = [None] * len(circuits)
        self.total = len(circuits)
        self.done = 0
        self.pending = collections.deque([(0, len(circuits))])
        self.rate = _Rate()

    def remaining_seconds(self):
        return self.rate.per_unit() * self.left if self.rate.known() else None

    def next_task(self, target):
        if not self.pending:
            return None
        start, stop = self.pending.popleft()
        payloads = [pickle.dumps(self.circuits[start])]
        end = start + 1
        if target is not None:
            most = target / self.rate.per_unit()
            planned, size = self.work[start], len(payloads[0])
            while end < stop and planned + self.work[end] <= most and size < _TASK_BYTES:
                payloads.append(pickle.dumps(self.circuits[end]))
                planned += self.work[end]
                size += len(payloads[-1])
                end += 1
        if end < stop:
            self.pending.appendleft((end, stop))
        args = (payloads, start, self.shots, self.performance, _TASK_BUDGET)
        return _tasks.run_circuits, args, (start, end)

    def accept(self, planned, value):
        start, end = planned
        results, seconds = value
        count = len(results)
        if not 1 <= count <= end - start:
            raise RuntimeError(f"a worker returned {count} results for circuits {start} to {end - 1}")
        self.results[start : start + count] = results
        if start + count < end:
            self.pending.appendleft((start + count, end))
        work = sum(self.work[start : start + count])
        self.left -= work
        self.rate.add(seconds, work)
        self.done += count
        return count


class _Shots:
    """The shots of `sample`, handed out as ranges of chunks."""

    unit = "chunks"

    def __init__(self, payload, shots, performance, seed):
        self.payload = payload
        self.shots = shots
        self.performance = performance
        self.seed = seed
        self.total = -(-shots // CHUNK_SHOTS)
        self.done = 0
        self.pending = collections.deque([(0, self.total)])
        self.counts = {}
        self.rate = _Rate()
        self.keys_per_chunk = 0.0

    def remaining_seconds(self):
        return self.rate.per_unit() * (self.total - self.done) if self.rate.known() else None

    def next_task(self, target):
        if not self.pending:
            return None
        start, stop = self.pending.popleft()
        count = 1
        if target is not None:
            count = int(target / self.rate.per_unit())
            if self.keys_per_chunk > 0:
                count = min(count, int(_PART_KEYS / self.keys_per_chunk))
            count = max(1, min(count, stop - start))
        if start + count < stop:
            self.pending.appendleft((start + count, stop))
        args = (self.payload, self.shots, start, count, CHUNK_SHOTS, self.performance, self.seed,
                _TASK_BUDGET)
        return _tasks.count_chunks, args, (start, start + count)

    def accept(self, planned, value):
        start, end = planned
        count, part, seconds = value
        if not 1 <= count <= end - start:
            raise RuntimeError(f"a worker returned {count} chunks for chunks {start} to {end - 1}")
        if start + count < end:
            self.pending.appendleft((start + count, end))
        # Merged as they come: the client holds the total and the parts in hand.
        self.keys_per_chunk = max(self.keys_per_chunk, len(part) / count)
        self.counts = _tasks.add_counts(self.counts, part)
        self.rate.add(seconds, count)
        self.done += count
        return count

    def sorted_counts(self):
        counts = self.counts
        self.counts = {}
        return {key: counts[key] for key in sorted(counts)}


def _worker_threads(client):
    try:
        return max(sum(client.nthreads().values()), 1)
    except Exception:
        return 1


def _lost(client, work, reason=None):
    """The error for work lost to `reason`, a cancellation's own, or to what the
    client's state tells."""
    # A client of a cluster object closes itself when that cluster shuts down.
    cluster = getattr(client, "cluster", None)
    shut_down = getattr(cluster, "status", None) in (Status.closing, Status.closed)
    if reason == "scheduler-connection-lost" or client.status == "connecting" or shut_down:
        kind = "scheduler lost"
    elif reason == "scheduler-restart":
        kind = "restarted"
    elif client.status in ("closing", "closed"):
        kind = "client closed"
    else:
        kind = "cancelled"
    return WorkLostError(kind, work.done, work.total, work.unit)


def _cancel_reason(future):
    try:
        future.result(timeout=5)
    except concurrent.futures.CancelledError as error:
        return getattr(error, "reason", None)
    except Exception:
        return None
    return None


def _check_client(client, work):
    if client.status in ("connecting", "closing", "closed"):
        raise _lost(client, work)


def _drive(client, work, progress):
    """Hands out `work` in tasks until all of it has come back; on any failure
    or interrupt the tasks in flight are cancelled."""
    show = sys.stderr.isatty() if progress is None else progress
    bar = tqdm(total=work.total, unit=work.unit, disable=not show, file=sys.stderr)
    in_flight = {}
    try:
        failed = _pump(client, work, bar, in_flight)
    except BaseException as error:
        _cancel(client, in_flight)
        # A call into the client that fails as the client closes or loses its
        # scheduler says so with an error of its own kind.
        if isinstance(error, Exception) and not isinstance(error, WorkLostError):
            if client.status != "running":
                raise _lost(client, work) from error
        raise
    finally:
        bar.close()
    if failed is not None:
        _cancel(client, in_flight)
        error, trace = failed
        raise error.with_traceback(trace)


def _cancel(client, in_flight):
    if in_flight and client.status == "running":
        with contextlib.suppress(Exception):
            client.cancel(list(in_flight))


def _pump(client, work, bar, in_flight):
    """The loop of `_drive`: None once all is done, or the error a task raised
    and its traceback."""
    finished = queue.Queue()
    threads, counted = 1, None
    while True:
        _check_client(client, work)
        now = time.monotonic()
        if counted is None or now - counted > _THREADS_REFRESH_SECONDS:
            threads, counted = _worker_threads(client), now
        while len(in_flight) < _IN_FLIGHT_PER_THREAD * threads:
            remaining = work.remaining_seconds()
            target = None
            if remaining is not None:
                share = remaining / (_TASKS_PER_THREAD * threads)
                target = min(_TASK_SECONDS, max(_MIN_TASK_SECONDS, share))
            task = work.next_task(target)
            if task is None:
                break
            function, args, planned = task
            future = client.submit(function, *args, pure=False)
            in_flight[future] = planned
            future.add_done_callback(finished.put)
        if not in_flight:
            return None
        try:
            ready = [finished.get(timeout=_POLL_SECONDS)]
        except queue.Empty:
            continue
        while True:
            try:
                ready.append(finished.get_nowait())
            except queue.Empty:
                break
        ready = [future for future in ready if future in in_flight]
        for future in ready:
            if future.status == "error":
                return future.exception(), future.traceback()
        for future in ready:
            if future.status == "cancelled":
                raise _lost(client, work, _cancel_reason(future))
        # A result lost with its worker is computed again: gather waits for it.
        ready, waiting = [], ready
        for future in waiting:
            if future.status in ("finished", "lost"):
                ready.append(future)
            else:  # back to pending
                future.add_done_callback(finished.put)
        try:
            values = client.gather(ready) if ready else []
        except concurrent.futures.CancelledError as error:
            raise _lost(client, work, getattr(error, "reason", None)) from None
        for future, value in zip(ready, values):
            bar.update(work.accept(in_flight.pop(future), value))
            future.release()


def _cores():
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except (AttributeError, OSError):
        return max(os.cpu_count() or 1, 1)


def _importing_main_in_a_child():
    """True while a process started by multiprocessing runs the main script as
    it imports it again, under the name "__mp_main__" (its parent is not known
    yet at that point)."""
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code.co_name == "<module>" and frame.f_globals.get("__name__") == "__mp_main__":
            return True
        frame = frame.f_back
    return False


@contextlib.contextmanager
def _environment(values):
    saved = {name: os.environ.get(name) for name in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


@contextlib.contextmanager
def _session(client):
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:
            client = None
    if client is not None:
        yield client
        return
    if _importing_main_in_a_child():
        report = os.environ.get(_GUARD_REPORT_ENV)
        if report:
            # A worker of the parent's embedded cluster: the parent says it once.
            with contextlib.suppress(OSError), open(report, "a") as out:
                out.write("guard\n")
            raise SystemExit(1)
        raise RuntimeError(_GUARD_TEXT)
    with _embedded_cluster() as cluster:
        with distributed.Client(cluster, set_as_default=False) as embedded:
            yield embedded


def _guard_reported(report):
    try:
        return report is not None and os.path.getsize(report) > 0
    except OSError:
        return False


def _embedded_cluster():
    # The workers inherit this environment when they start, before they import
    # the main script (and the module with it).
    spawn_env = {}
    if "OMP_THREAD_LIMIT" not in os.environ:
        spawn_env["OMP_THREAD_LIMIT"] = _EMBEDDED_WORKER_ENV["OMP_THREAD_LIMIT"]
    try:
        descriptor, report = tempfile.mkstemp(prefix="velorin_dask-", suffix=".report")
        os.close(descriptor)
        spawn_env[_GUARD_REPORT_ENV] = report
    except OSError:
        report = None  # a guard-less script then fails less tidily
    try:
        with _environment(spawn_env):
            return distributed.LocalCluster(
                n_workers=_cores(),
                threads_per_worker=1,
                processes=True,
                # Its web server is always started: a free port, on loopback only.
                dashboard_address="127.0.0.1:0",
                host="127.0.0.1",
                # Failures reach the caller as exceptions; the workers' own
                # reports (a heartbeat racing the shutdown) would only be noise.
                silence_logs=logging.CRITICAL,
                env=dict(_EMBEDDED_WORKER_ENV),
            )
    except Exception:
        if _guard_reported(report):
            raise RuntimeError(_GUARD_TEXT) from None
        raise
    finally:
        if report is not None:
            with contextlib.suppress(OSError):
                os.unlink(report)
