"""Batches of circuits and millions of shots on a Dask cluster.

`run` runs many circuits, `sample` the shots of one circuit in chunks of
`CHUNK_SHOTS`, each as synchronous runs of VelorinLib's own backend on the
workers. Without a client, an active Dask client is used, else a LocalCluster
of one single-threaded worker process per core is started for the call and
closed after it.

Work goes out in tasks of up to about a second, sized from the time the first
ones took, a bounded number at a time; small circuits travel together. Every
thread of a worker runs circuits of its own, the engine in each on one thread.
A task that is no longer wanted stops within a fraction of a second, inside a
run if need be, so that cancelled or abandoned work frees the workers at once.

Called from inside a Dask task, a call uses the worker's own client unless
given one, and waits outside the worker's thread pool (Dask's secede and
rejoin), so that its own tasks find a thread on any cluster. From a thread
that a task started, it uses a client of that worker's scheduler; such a
thread cannot leave the pool, so when none of the call's tasks finds a
worker thread for `_STALL_SECONDS` (its starter may hold the last one) the
call warns and runs its circuits in that thread. It stops once the tasks
that ran in that worker's process as it began are cancelled: one of them
started the thread.

A cluster without workers is waited for: after about 30 s a warning names its
scheduler and the progress bar says so; `timeout` seconds without any worker
end the call. Its default is Dask's own `distributed.scheduler.no-workers-timeout`
when that is set, else no limit.

A call returns its complete results or raises:

- a circuit that fails raises its own error, "circuit <index>: " in front of
  its message (in `run`), and the rest of the work is cancelled; a circuit
  whose workers keep dying as they run it (Dask's KilledWorker) is found by
  running its task's circuits one by one, and raises a RuntimeError that
  begins the same way;
- `WorkLostError`, both a RuntimeError and a `concurrent.futures.CancelledError`
  (the class of Dask's own cancellations), when the work is lost before it is
  done; its `reason` says why: "scheduler lost", "restarted" (the cluster was
  restarted), "cancelled" (the tasks were cancelled from elsewhere),
  "client closed", "no workers" (none for `timeout` seconds) or "workers
  died": the last workers died running the call's tasks, without nannies to
  start them again; its message names the circuits they were running;
- no error carries a context but its cause, so each keeps its type when it
  crosses Dask (from a task, or from a thread that a task started);
- Ctrl-C (KeyboardInterrupt) cancels the outstanding work and leaves the
  client usable;
- bad arguments raise before anything is submitted: TypeError, ValueError for
  a negative seed or timeout, and the module's own RuntimeError texts for
  shots and performance.

A script that starts the local cluster must do so under
`if __name__ == "__main__":`, since its worker processes import the main
script again; without the guard the call raises a RuntimeError that says so.
"""
from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import logging
import math
import numbers
import operator
import os
import pickle
import queue
import sys
import tempfile
import threading
import time
import warnings
from typing import TYPE_CHECKING, Dict, Final, Iterable, List, Optional, SupportsIndex, Tuple

try:
    import dask
    import distributed
    from dask.utils import key_split, parse_timedelta
    from distributed.core import Status
    from tqdm import tqdm
except ImportError as error:
    raise ImportError(
        "velorin_dask needs Dask's distributed and tqdm: pip install 'VelorinLib[dask]'"
    ) from error

from . import _tasks

if TYPE_CHECKING:
    import VelorinLib

__all__ = ["run", "sample", "CHUNK_SHOTS", "WorkLostError"]

# Shots per run of `sample`; a result keeps the bit strings of this many shots,
# so larger chunks would lose counts. Fixed: a seeded sample draws chunk by chunk.
CHUNK_SHOTS: Final = 10_000

# What the scheduler raises for a task it gave up on: its workers kept dying
# as they ran it; or no worker came within Dask's own no-workers timeout (an
# error of recent versions only).
_KILLED_WORKER = distributed.KilledWorker
_NO_WORKER = getattr(distributed.scheduler, "NoWorkerError", ())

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
# Seconds without a worker before a call says that it waits for some.
_NO_WORKERS_WARNING_SECONDS = 30.0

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
        "no workers": "the cluster had no workers for longer than the timeout",
        "workers died": "the workers running {running} died, and no nanny starts them again",
    }

    reason: str

    def __init__(self, reason: str, done: int, total: int, unit: str, running: str = "") -> None:
        self.reason = reason
        self._parts = (reason, done, total, unit, running)
        cause = self._CAUSES[reason].format(running=running)
        super().__init__(f"{cause}: {done} of {total} {unit} had come back; nothing is returned")

    def __reduce__(self) -> Tuple[type, Tuple[str, int, int, str, str]]:
        return type(self), self._parts


def run(
    circuits: Iterable[VelorinLib.QuantumCircuit],
    *,
    shots: SupportsIndex,
    performance: Optional[str] = None,
    client: Optional[distributed.Client] = None,
    progress: Optional[bool] = None,
    timeout: Optional[float] = None,
) -> List[VelorinLib.Result]:
    """Runs every circuit with `shots` shots; returns their Results in order.

    `timeout`: seconds without any worker after which the call raises
    WorkLostError "no workers"; None follows Dask's
    distributed.scheduler.no-workers-timeout (no limit when unset), and
    math.inf never gives up."""
    vl = _module()
    if isinstance(circuits, vl.QuantumCircuit):
        raise TypeError("circuits must be a sequence of QuantumCircuit; for one circuit use sample()")
    listed = _listed(circuits)
    if listed is None:
        raise TypeError(f"circuits must be a sequence of QuantumCircuit, not {type(circuits).__name__}")
    circuits = listed
    for index, circuit in enumerate(circuits):
        _check_circuit(vl, circuit, f"circuit {index}")
    count = _check_shots(shots, _MAX_RUN_SHOTS)
    limit = _check_common(vl, performance, client, progress, timeout)
    if not circuits:
        return []
    work = _Batch(circuits, count, performance)
    with _session(client) as (active, caller):
        _drive(active, work, progress, limit, caller)
    return work.results


def sample(
    circuit: VelorinLib.QuantumCircuit,
    *,
    shots: SupportsIndex,
    performance: Optional[str] = None,
    client: Optional[distributed.Client] = None,
    progress: Optional[bool] = None,
    seed: Optional[SupportsIndex] = None,
    timeout: Optional[float] = None,
) -> Dict[str, int]:
    """Counts of `shots` shots of one circuit, run in chunks across the workers.

    With a `seed` (an int >= 0) the counts are the same on every cluster,
    whatever its size: chunk i draws from a stream that depends on the seed
    and on i alone. Without one every chunk is seeded afresh. `timeout` is as
    in run()."""
    vl = _module()
    _check_circuit(vl, circuit, "circuit")
    count = _check_shots(shots, None)
    limit = _check_common(vl, performance, client, progress, timeout)
    key = _check_seed(seed)
    work = _Shots(pickle.dumps(circuit), count, performance, key)
    with _session(client) as (active, caller):
        _drive(active, work, progress, limit, caller)
    return work.sorted_counts()


def _listed(circuits):
    # None for what is not iterable; the error is raised after the clause, so
    # that it carries no context of its own.
    try:
        return list(circuits)
    except TypeError:
        return None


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


def _shown(value):
    """A number as error texts show it, also an int too long for the
    process's int-to-text limit."""
    try:
        return str(value)
    except ValueError:
        return f"{'a negative' if value < 0 else 'an'} int of {abs(value).bit_length()} bits"


def _check_seed(seed):
    """The key that names the seed in its streams, or None."""
    if seed is None:
        return None
    try:
        value = None if isinstance(seed, bool) else operator.index(seed)
    except TypeError:
        value = None
    if value is None:
        raise TypeError(f"seed must be an int >= 0 or None, not {type(seed).__name__}")
    if value < 0:
        raise ValueError(f"seed must be an int >= 0, not {_shown(value)}")
    return _tasks.seed_key(value)


def _check_timeout(timeout):
    """Seconds without a worker before a call gives up, or None for no limit."""
    if timeout is None:
        setting = dask.config.get("distributed.scheduler.no-workers-timeout", None)
        return None if setting is None else parse_timedelta(setting, "s")
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    try:
        seconds = float(timeout)
    except OverflowError:  # an int past the floats
        seconds = math.inf if timeout > 0 else -math.inf
    if not seconds >= 0:
        raise ValueError(f"timeout must be >= 0 seconds, not {_shown(timeout)}")
    return None if math.isinf(seconds) else seconds


def _check_common(vl, performance, client, progress, timeout):
    """Checks the options both calls take; returns the timeout to keep."""
    if performance is not None:
        # The module's own check, with its own text: an asynchronous run (it
        # prints nothing) of no shots on one qubit computes nothing.
        vl.BackendV2().run(vl.QuantumCircuit(1), shots=0, performance=performance)
    if client is not None and not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a distributed.Client or None, not {type(client).__name__}")
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {type(progress).__name__}")
    return _check_timeout(timeout)


class _Rate:
    """Seconds per unit of work, from what the tasks so far took."""

    def __init__(self):
        self.seconds = 0.0
        self.work = 0.0

    def add(self, seconds, work):
        # A task stopped inside its first unit tells nothing of the rate.
        if work:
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


def _worker_died(name, killed):
    error = RuntimeError(f"{name}: its worker died running it")
    error.__cause__ = killed
    return error


class _Batch:
    """The circuits of `run`, handed out as runs of consecutive circuits.

    A task is planned as (start, end, alone): circuits start to end - 1, alone
    when it is one suspect of a task whose workers kept dying, run with nothing
    else in flight."""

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
        # Circuits still to run alone, and whether one is out.
        self.suspects = collections.deque()
        self.suspect_out = False

    def isolating(self):
        return bool(self.suspects) or self.suspect_out

    def remaining_seconds(self):
        return self.rate.per_unit() * self.left if self.rate.known() else None

    def next_task(self, target):
        if self.suspect_out:
            return None
        if self.suspects:
            index = self.suspects.popleft()
            self.suspect_out = True
            args = ([pickle.dumps(self.circuits[index])], index, self.shots, self.performance, _TASK_BUDGET)
            return _tasks.run_circuits, args, (index, index + 1, True)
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
        return _tasks.run_circuits, args, (start, end, False)

    def give_back(self, planned):
        start, end, alone = planned
        if alone:
            self.suspects.appendleft(start)
            self.suspect_out = False
        else:
            self.pending.appendleft((start, end))

    def accept(self, planned, value):
        start, end, alone = planned
        results, seconds, _ = value
        count = len(results)
        # 0 when a stop reached the task inside its first circuit.
        if not 0 <= count <= end - start:
            raise RuntimeError(f"a worker returned {count} results for circuits {start} to {end - 1}")
        self.results[start : start + count] = results
        if start + count < end:
            self.give_back((start + count, end, alone))
        elif alone:
            self.suspect_out = False
        work = sum(self.work[start : start + count])
        self.left -= work
        self.rate.add(seconds, work)
        self.done += count
        return count

    def worker_died(self, planned, killed):
        """The error to raise for a task whose workers kept dying, or None
        once its circuits are queued to run alone, one at a time: the one
        that kills its workers again is the culprit."""
        start, end, alone = planned
        if alone:
            self.suspect_out = False
            return _worker_died(f"circuit {start}", killed)
        self.suspects.extend(range(start, end))
        return None

    def named(self, planned):
        """The circuits of the tasks `planned`, as error texts show them."""
        indices = sorted({index for start, end, _ in planned for index in range(start, end)})
        runs = []
        for index in indices:
            if runs and runs[-1][1] == index - 1:
                runs[-1][1] = index
            else:
                runs.append([index, index])
        if len(indices) == 1:
            return f"circuit {indices[0]}"
        return "circuits " + ", ".join(str(a) if a == b else f"{a} to {b}" for a, b in runs)


class _Shots:
    """The shots of `sample`, handed out as ranges of chunks (start, end)."""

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

    def isolating(self):
        return False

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

    def give_back(self, planned):
        self.pending.appendleft(planned)

    def accept(self, planned, value):
        start, end = planned
        count, part, seconds, _ = value
        if not 0 <= count <= end - start:
            raise RuntimeError(f"a worker returned {count} chunks for chunks {start} to {end - 1}")
        if start + count < end:
            self.give_back((start + count, end))
        # Merged as they come: the client holds the total and the parts in hand.
        if count:
            self.keys_per_chunk = max(self.keys_per_chunk, len(part) / count)
        self.counts = _tasks.add_counts(self.counts, part)
        self.rate.add(seconds, count)
        self.done += count
        return count

    def worker_died(self, planned, killed):
        # Every task runs the one circuit.
        return _worker_died("circuit", killed)

    def named(self, planned):
        return "the circuit"

    def sorted_counts(self):
        counts = self.counts
        self.counts = {}
        return {key: counts[key] for key in sorted(counts)}


def _worker_threads(client):
    """Threads of each of the cluster's workers; None when the client cannot tell."""
    try:
        return dict(client.nthreads())
    except Exception:
        return None


def _nannies(client, addresses):
    """Whether a nanny starts each of the workers at `addresses` again."""
    try:
        workers = client.scheduler_info(n_workers=-1)["workers"]
    except Exception:
        workers = {}
    # One not known is taken to come back: the call then waits, as it always did.
    return {address: workers.get(address, {}).get("nanny", True) is not None for address in addresses}


def _removal(client, address):
    """The scheduler's record of how the worker at `address` left, or None."""
    try:
        events = client.get_events(address)
    except Exception:
        return None
    for _, message in reversed(events):
        if isinstance(message, dict) and message.get("action") == "remove-worker":
            return message
    return None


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


class _Workers:
    """What a call knows of the cluster's workers. Past
    `_NO_WORKERS_WARNING_SECONDS` without any, one warning names the scheduler
    and the progress bar says so until workers come; past the timeout the
    call gives up. Workers that die (not retired) as they run the call's tasks
    are noted: once the last of them die so, without nannies to start them
    again, nothing will run the work, and the call says at once which
    circuits they ran."""

    def __init__(self, client, work, bar, timeout):
        self.client = client
        self.work = work
        self.bar = bar
        self.timeout = timeout
        self.since = None
        self.warned = False
        self.shown = False
        # The call's tasks out on the cluster: key to what it plans.
        self.keys = {}
        self.nannies = {}
        self.present = set()
        # For each worker that died running the call's tasks, what they planned.
        self.deaths = []

    def threads(self, now):
        """Threads of the workers, at least 1; raises once the call gives up."""
        threads = _worker_threads(self.client)
        if threads is None:
            return 1
        if self._all_died(set(threads)):
            counts = collections.Counter(planned for died in self.deaths for planned in died)
            most = max(counts.values())
            running = self.work.named([planned for planned, count in counts.items() if count == most])
            raise WorkLostError("workers died", self.work.done, self.work.total, self.work.unit, running)
        self._count(len(threads), now)
        return max(sum(threads.values()), 1)

    def _all_died(self, addresses):
        """Notes the workers gone since the last count; True when none is
        left and those last gone all died running the call's tasks, without
        nannies."""
        new = addresses - self.nannies.keys()
        if new:
            self.nannies.update(_nannies(self.client, new))
        gone, self.present = self.present - addresses, addresses
        died = [address for address in gone if self._died(address)]
        return bool(gone) and not addresses and len(died) == len(gone) and \
            not any(self.nannies.get(address, True) for address in died)

    def _died(self, address):
        removal = _removal(self.client, address)
        if removal is None or removal.get("expected", True):
            return False
        planned = [self.keys[key] for key in removal.get("processing-tasks", ()) if key in self.keys]
        if planned:
            self.deaths.append(planned)
        return bool(planned)

    def _count(self, workers, now):
        if workers:
            self.since = None
            if self.shown:
                self.bar.set_description_str("")
                self.shown = False
            return
        if self.since is None:
            self.since = now
        waited = now - self.since
        if self.timeout is not None and waited >= self.timeout:
            raise WorkLostError("no workers", self.work.done, self.work.total, self.work.unit)
        if waited >= _NO_WORKERS_WARNING_SECONDS and not self.shown:
            address = getattr(self.client.scheduler, "address", None) or "of this client"
            if not self.warned:
                limit = "" if self.timeout is None else f"; it gives up after {self.timeout:g} s"
                # From the caller's line: run or sample, _drive, _pump, threads, here.
                warnings.warn(f"velorin_dask: no workers at the scheduler {address} for {waited:.0f} s: "
                              f"the call waits for some{limit}", RuntimeWarning, stacklevel=6)
                self.warned = True
            self.bar.set_description_str(f"no workers at {address}")
            self.shown = True

    def refresh_seconds(self):
        # Without workers, the count is read at every poll.
        return _THREADS_REFRESH_SECONDS if self.since is None else min(_THREADS_REFRESH_SECONDS, _POLL_SECONDS)


def _drive(client, work, progress, timeout, caller):
    """Hands out `work` in tasks until all of it has come back; on any failure
    or interrupt the tasks in flight are cancelled. `caller`: a _CallerThread
    or None."""
    show = sys.stderr.isatty() if progress is None else progress
    bar = tqdm(total=work.total, unit=work.unit, disable=not show, file=sys.stderr)
    in_flight = {}
    wanted = _tasks._still_wanted() if caller is None else caller.wanted
    try:
        failed = _pump(client, work, bar, in_flight, _Workers(client, work, bar, timeout), wanted, caller)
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
        failure, trace = failed
        raise failure.with_traceback(trace)


def _cancel(client, in_flight):
    if in_flight and client.status == "running":
        with contextlib.suppress(Exception):
            client.cancel(list(in_flight))


def _give_back_all(client, work, in_flight):
    for planned in in_flight.values():
        work.give_back(planned)
    _cancel(client, in_flight)
    in_flight.clear()


def _target(work, threads):
    """Seconds of work for the next task, or None while the rate is not known."""
    remaining = work.remaining_seconds()
    if remaining is None:
        return None
    share = remaining / (_TASKS_PER_THREAD * threads)
    return min(_TASK_SECONDS, max(_MIN_TASK_SECONDS, share))


def _pump(client, work, bar, in_flight, workers, task_wanted, caller):
    """The loop of `_drive`: None once all is done, or the error a task raised
    and its traceback. `task_wanted` tells, in a task or a thread a task
    started, whether the call is still wanted (None elsewhere): the call's own
    work goes with it."""
    # Keys, not futures: a future in the queue would hold the queue through
    # its own callback, and its task at the scheduler until a collection.
    finished = queue.Queue()

    def on_done(future, put=finished.put):
        put(future.key)

    threads, counted = 1, None
    said = set()
    # When a task of the call last came back or was seen started.
    news = time.monotonic()
    while True:
        _check_client(client, work)
        if task_wanted is not None and not task_wanted():
            raise WorkLostError("cancelled", work.done, work.total, work.unit)
        if caller is not None and caller.local:
            task = work.next_task(_target(work, 1))
            if task is None:
                return None
            function, args, planned = task
            value = function(*args, wanted=task_wanted)
            bar.update(work.accept(planned, value))
            _say(said, value[-1])
            continue
        now = time.monotonic()
        if counted is None or now - counted > workers.refresh_seconds():
            threads, counted = workers.threads(now), now
        most = 1 if work.isolating() else _IN_FLIGHT_PER_THREAD * threads
        while len(in_flight) < most:
            task = work.next_task(_target(work, threads))
            if task is None:
                break
            function, args, planned = task
            future = client.submit(function, *args, pure=False)
            in_flight[future] = planned
            workers.keys[future.key] = planned
            future.add_done_callback(on_done)
        if not in_flight:
            return None
        keys = _waited(finished)
        if not keys:
            if caller is not None and time.monotonic() - news >= _STALL_SECONDS:
                if _any_started(client, [future.key for future in in_flight]):
                    news = time.monotonic()
                else:
                    caller.take_over()
                    _give_back_all(client, work, in_flight)
            continue
        news = time.monotonic()
        by_key = {future.key: future for future in in_flight}
        ready = list({key: by_key[key] for key in keys if key in by_key}.values())
        for future in ready:
            if future in in_flight and future.status == "error":
                failed = _task_failed(client, work, in_flight, future, future.exception())
                if failed is not None:
                    return failed
        ready = [future for future in ready if future in in_flight]
        for future in ready:
            if future.status == "cancelled":
                raise _lost(client, work, _cancel_reason(future))
        values, late, cancelled, errors = _gathered(ready)
        if cancelled is not None:
            raise _lost(client, work, getattr(cancelled, "reason", None))
        for future, value in values:
            bar.update(work.accept(in_flight.pop(future), value))
            _say(said, value[-1])
            workers.keys.pop(future.key, None)
            future.release()
        # A result lost with its worker and computed again may fail as it is
        # fetched: its new workers died too.
        for future, error in errors:
            if future in in_flight:
                failed = _task_failed(client, work, in_flight, future, error)
                if failed is not None:
                    return failed
        late = [future for future in late if future in in_flight]
        # A result lost with its worker is computed again, if a worker is left.
        for future in late:
            future.add_done_callback(on_done)


_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def _warn(text, category=RuntimeWarning):
    """Warns on the line of the caller's code that called the package."""
    frame, level = sys._getframe(0), 1
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE:
        frame, level = frame.f_back, level + 1
    warnings.warn(text, category, stacklevel=level)


def _say(said, warned):
    """Gives the caller each warning of the call's runs once."""
    for category, text in warned:
        if (category, text) not in said:
            said.add((category, text))
            _warn(text, category)


def _task_failed(client, work, in_flight, future, error):
    """For a task of the call that failed with `error`: the error to raise
    and its traceback, or None when the call goes on without it."""
    if isinstance(error, _KILLED_WORKER):
        failure = work.worker_died(in_flight.pop(future), error)
        # Released now, not when the future is collected: a frame that a
        # client error keeps in a cycle may hold it until a collection.
        future.release()
        if failure is not None:
            return failure, None
        # The suspects run alone: the rest waits its turn.
        _give_back_all(client, work, in_flight)
        return None
    if isinstance(error, _NO_WORKER):
        raise WorkLostError("no workers", work.done, work.total, work.unit)
    return error, future.traceback()


def _waited(finished):
    """The keys of the futures done within a poll, none if none."""
    ready = []
    with contextlib.suppress(queue.Empty):
        ready.append(finished.get(timeout=_POLL_SECONDS))
        while True:
            ready.append(finished.get_nowait())
    return ready


def _any_started(client, keys):
    """Whether a worker runs or has run one of the tasks `keys`."""
    try:
        found = client.run(_tasks.started, keys, on_error="return")
    except Exception:
        return False
    return any(isinstance(started, list) and started for started in found.values())


def _gathered(ready):
    """The futures of `ready` with their values, those whose values did not
    come within a poll (lost with their workers), the cancellation that took
    one, if any, and those that failed meanwhile with their errors: returned,
    not raised, so that the error the caller raises has no context. Each
    waits a poll at most, so that the call sees its workers die meanwhile."""
    values, late, errors = [], [], []
    for future in ready:
        try:
            values.append((future, future.result(timeout=_POLL_SECONDS)))
        except concurrent.futures.CancelledError as error:
            return values, late, error, errors
        except TimeoutError:
            late.append(future)
        except Exception as error:
            # Without this frame, or what the client was handling as it
            # raised: they hold the futures, in a cycle through the error,
            # and with them the tasks at the scheduler.
            error.__context__ = None
            errors.append((future, error.with_traceback(None)))
    return values, late, None, errors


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


def _seceded():
    """In a task, leaves the worker's thread pool, as Dask asks of tasks that
    wait for other tasks: the thread it leaves runs the call's own tasks, or
    others, meanwhile. False when not in a task's thread, or in one that has
    seceded already."""
    try:
        distributed.secede()
    except (ValueError, KeyError, AttributeError):
        # Left here: the call must not run inside this clause, or every error
        # it raises would carry this one as its context.
        return False
    return True


@contextlib.contextmanager
def _outside_the_pool(client):
    """Yields a _CallerThread when the call cannot leave the pool, else None."""
    if not _seceded():
        yield _CallerThread.of(client)
        return
    try:
        yield None
    finally:
        distributed.rejoin()


def _running_workers():
    """The Dask workers running in this process."""
    return [worker for worker in list(getattr(distributed.Worker, "_instances", ()))
            if worker.status == Status.running and worker.scheduler is not None]


# Seconds a call that cannot leave the pool waits for one of its tasks to
# start before it runs them itself.
_STALL_SECONDS = 2.0
# The package's own tasks, which start no threads.
_OWN_TASKS = frozenset((_tasks.run_circuits.__name__, _tasks.count_chunks.__name__))


class _CallerThread:
    """A call from a thread that a task started, in a worker's process. It
    cannot leave the worker's pool, and the task that started it may hold
    the last thread its own tasks could run on: once none of them has started
    for `_STALL_SECONDS` it runs the rest itself, in this thread. It is no
    longer wanted once the tasks that ran in this process as it began have
    been cancelled or the worker closes: one of them started its thread."""

    def __init__(self, workers):
        self._lock = threading.Lock()
        self._starters = set()
        for worker in workers:
            with getattr(worker, "active_threads_lock", None) or contextlib.nullcontext():
                keys = list(getattr(worker, "active_threads", {}).values())
            self._starters.update((worker, key) for key in keys if key_split(key) not in _OWN_TASKS)
        self.local = False

    @classmethod
    def of(cls, client):
        """One for a call through `client` from this thread, or None when the
        thread holds no worker's thread (the main thread, or a process
        without a worker of that scheduler)."""
        if threading.current_thread() is threading.main_thread():
            return None
        address = getattr(client.scheduler, "address", None)
        workers = [worker for worker in _running_workers() if worker.scheduler.address == address]
        return cls(workers) if workers else None

    def wanted(self):
        with self._lock:
            for entry in list(self._starters):
                state = _tasks.task_state(*entry)
                if state in ("memory", "error"):
                    # It ended and left the thread to go on alone.
                    self._starters.discard(entry)
                elif state is not None and state not in _tasks.ENDED_STATES:
                    return True
            return not self._starters

    def take_over(self):
        self.local = True
        warnings.warn(f"velorin_dask: none of the call's tasks started in {_STALL_SECONDS:g} s, and a "
                      "thread that a task started cannot leave the worker's thread pool: the call runs "
                      "its circuits in this thread", RuntimeWarning, stacklevel=5)


def _current_client():
    """In a task, the worker's own client; else the active client; else, in
    a process that runs a Dask worker (a thread a task started), a client of
    that worker's scheduler; else None."""
    try:
        return distributed.get_client()
    except ValueError:
        pass
    # A cluster of our own cannot start inside a worker, nor should it.
    for worker in _running_workers():
        return distributed.get_client(address=worker.scheduler.address)
    return None


@contextlib.contextmanager
def _session(client):
    """The client of a call and its _CallerThread, or None."""
    if client is None:
        client = _current_client()
    if client is not None:
        with _outside_the_pool(client) as caller:
            yield client, caller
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
            yield embedded, None


def _guard_reported(report):
    try:
        return report is not None and os.path.getsize(report) > 0
    except OSError:
        return False


def _embedded_cluster():
    # The workers inherit this environment when they start, before they import
    # the main script (and the module with it).
    engine = _tasks.engine_environment()
    spawn_env = dict(engine)
    try:
        descriptor, report = tempfile.mkstemp(prefix="velorin_dask-", suffix=".report")
        os.close(descriptor)
        spawn_env[_GUARD_REPORT_ENV] = report
    except OSError:
        report = None  # a guard-less script then fails less tidily
    try:
        with _environment(spawn_env):
            cluster = distributed.LocalCluster(
                n_workers=_cores(),
                threads_per_worker=1,
                processes=True,
                # Its web server is always started: a free port, on loopback only.
                dashboard_address="127.0.0.1:0",
                host="127.0.0.1",
                # Failures reach the caller as exceptions; the workers' own
                # reports (a heartbeat racing the shutdown) would only be noise.
                silence_logs=logging.CRITICAL,
                env=engine,
            )
    except Exception:
        if not _guard_reported(report):
            raise
    else:
        return cluster
    finally:
        if report is not None:
            with contextlib.suppress(OSError):
                os.unlink(report)
    # The worker's report says it all: the error of the start is left behind.
    raise RuntimeError(_GUARD_TEXT)
