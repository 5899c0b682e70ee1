"""Batches of circuits and millions of shots on a Dask cluster.

`run` runs many circuits, `sample` the shots of one circuit in chunks of
`CHUNK_SHOTS`, each as synchronous runs of VelorinLib's own backend on the
workers; `expectation_values` runs many circuits there and brings back only
the expectation value of one observable in each, not their states. Without
a client, an active Dask client is used, else a LocalCluster of one
single-threaded worker process per core is started for the call and closed
after it.

Work goes out in tasks of up to about a second, sized from the time the first
ones took, a bounded number at a time; small circuits travel together. Every
thread of a worker runs circuits of its own, the engine in each on one thread.
A task that is no longer wanted stops within a fraction of a second, inside a
run if need be, so that cancelled or abandoned work frees the workers at once.

Called from inside a Dask task, a call uses the worker's own client unless
given one, and waits outside the worker's thread pool (Dask's secede and
rejoin), so that its own tasks find a thread on any cluster; the task's
cancellation is the call's own. Any other call is stopped only by what
concerns it: Ctrl-C, its timeout, its client closed or its workers lost. A
call from a thread that a task started (no task of its own) uses a client of
that worker's scheduler; when none of its tasks has started for
`_STALL_SECONDS` and its process runs a worker of the cluster (a task waiting
on the call may hold the last worker thread), it warns and runs its work in
its own thread, one task at a time, until a task it keeps on the cluster
starts. A call never waits on itself: it waits for its values on the
client's event loop, which needs no thread of the caller's, so it may be made from a future's done callback; on its client's or
a worker's event loop (an asynchronous
client's coroutine, a worker plugin's setup) it raises a RuntimeError at once
that says to call it from another thread.

What the runs say (their warnings) reaches the caller, each distinct warning
once per call.

A cluster without workers is waited for: after about 30 s a warning names its
scheduler and the progress bar says so; `timeout` seconds without any worker
end the call (0: at once). Its default is Dask's own
`distributed.scheduler.no-workers-timeout` when that is set, else no limit. A
worker that leaves in good order (closed, scaled away, retired) is no death:
the call goes on with the workers left, or waits as with none. Workers are
told apart by Dask's id of each, not by address: a worker that takes the
address of one that left is another worker. A call waits for no worker to
take the plugin by which workers say so. Each task's value is fetched as
Dask's gather fetches it, one request a try, never cut short however long
the links take: through the scheduler's gather for a default client, which
never connects to a worker; from the worker that holds it (its get_data)
for a direct client and inside a task, the scheduler's gather taking what
no worker handed over. No function is sent to fetch a value, and a request
that the cluster's settings refuse raises that error at once. A fault of any
link it crosses, the client's to the scheduler, the scheduler's to that
worker or a direct client's own (a reset, a listener that refuses, a worker
out of reach), breaks the try, and the value is fetched again after a pause
that grows with each break, a link that broke being tried one value at a
time; a value that a worker's link keeps breaking is computed again on
another worker where there is one, and a value computed again starts its
breaks afresh. A silent link is waited out. A value that came but cannot be
loaded here raises at once, and is not fetched again; one from a worker of
another build (another digest of the files its values depend on) warns
once, naming both builds.

A call returns its complete results or raises:

- a circuit that fails raises its own error, "circuit <index>: " in front of
  its message (in `run`), and the rest of the work is cancelled; a circuit
  whose workers keep dying as they run it (Dask's KilledWorker) is found by
  running its task's circuits one by one, and raises a RuntimeError that
  begins the same way; in `expectation_values`, an observable that fits
  the first circuit but not a later one of another width raises the
  module's own error with that circuit's prefix;
- a value that came but fails to load here raises an error of the type of
  the one it raised (a RuntimeError where that type takes no message of its
  own), which is its cause: "circuit <index>: failed while loading in the
  caller: " (or "chunk <index>: ") and that error's type and message; it
  adds that the worker runs another build of the package where it does. A
  value of another format (a worker of another build) is not loaded: a
  RuntimeError says that its worker runs another build, and names both;
- `WorkLostError`, both a RuntimeError and a `concurrent.futures.CancelledError`
  (the class of Dask's own cancellations), when the work is lost before it is
  done; its `reason` says why: "scheduler lost", "restarted" (the cluster was
  restarted), "cancelled" (the tasks were cancelled from elsewhere),
  "client closed", "no workers" (none for `timeout` seconds) or "workers
  died": every worker the call saw is gone, those that died with its tasks
  sent out had no nannies to start them again, and none left in good order;
  its message names the circuits sent to them; or "link broke": a link that
  values cross kept breaking as they came, for 15 s with nothing of the call
  coming in that time; its message and `link` name the link, the message
  the values still missing over it, its cause is the link's error;
- no error carries a context but its cause, so each keeps its type when it
  crosses Dask (from a task, or from a thread that a task started);
- Ctrl-C (KeyboardInterrupt) cancels the outstanding work and leaves the
  client usable;
- bad arguments raise before anything is submitted: TypeError, ValueError for
  a negative seed or timeout, and the module's own RuntimeError texts for
  shots and performance; the observable is checked by the module itself,
  against every width of the circuits, so its errors are those of a local
  read.

A script that starts the local cluster must do so under
`if __name__ == "__main__":`, since its worker processes import the main
script again; without the guard the call raises a RuntimeError that says so.
"""
from __future__ import annotations

import math
import numbers
import operator
import pickle
from typing import TYPE_CHECKING, Dict, Final, Iterable, List, Optional, SupportsIndex, Union

from . import _tasks, _work
from ._work import WorkLostError

try:
    from . import _dask, _drive
except ImportError as error:
    raise ImportError(
        "velorin_dask needs Dask's distributed and tqdm: pip install 'VelorinLib[dask]'"
    ) from error

if TYPE_CHECKING:
    import distributed

    from typing import Sequence, Tuple

    import VelorinLib

    # The forms VelorinLib's Result.get_expectation_value reads.
    _Observable = Union[
        str,
        Sequence[Tuple[str, complex]],
        Sequence[Tuple[str, Sequence[SupportsIndex], complex]],
    ]

__all__ = ["run", "sample", "expectation_values", "CHUNK_SHOTS", "WorkLostError"]

# Shots per run of `sample`; a result keeps the bit strings of this many shots,
# so larger chunks would lose counts. Fixed: a seeded sample draws chunk by chunk.
CHUNK_SHOTS: Final = _work.CHUNK_SHOTS

# The module takes a run's shot count as a signed 32-bit integer.
_MAX_RUN_SHOTS = 2**31 - 1
_SHOTS_TEXT = 'Invalid input for "shots". Try with an integer > 1.'
# Seconds a call made in a process that runs a worker waits for one of its
# tasks to start before it runs them itself.
_STALL_SECONDS = _drive.STALL_SECONDS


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
    WorkLostError "no workers" (0: at once); None follows Dask's
    distributed.scheduler.no-workers-timeout (no limit when unset), and
    math.inf never gives up."""
    vl = _module()
    circuits = _checked_circuits(vl, circuits, "for one circuit use sample()")
    count = _check_shots(shots, _MAX_RUN_SHOTS)
    limit = _check_common(vl, performance, client, progress, timeout)
    if not circuits:
        return []
    work = _work.Batch(circuits, count, performance)
    _drive_on(client, "run", work, progress, limit)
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
    work = _work.Shots(pickle.dumps(circuit), count, performance, key)
    _drive_on(client, "sample", work, progress, limit)
    return work.sorted_counts()


def expectation_values(
    circuits: Iterable[VelorinLib.QuantumCircuit],
    observable: _Observable,
    *,
    performance: Optional[str] = None,
    client: Optional[distributed.Client] = None,
    progress: Optional[bool] = None,
    timeout: Optional[float] = None,
) -> List[Union[float, complex]]:
    """The expectation value of `observable` in the state each circuit's run
    leaves, one per circuit in order, as Result.get_expectation_value reads
    it after a local run of one shot: a float where every coefficient is
    real, else a complex. Each circuit runs once on a worker; only its value
    comes back. `timeout` is as in run()."""
    vl = _module()
    circuits = _checked_circuits(vl, circuits, "for one circuit pass a list of it")
    limit = _check_common(vl, performance, client, progress, timeout)
    _check_observable(vl, circuits, observable)
    if not circuits:
        return []
    shipped = pickle.dumps(_plain(observable), protocol=pickle.HIGHEST_PROTOCOL)
    work = _work.Expectations(circuits, shipped, performance)
    _drive_on(client, "expectation_values", work, progress, limit)
    return work.results


def _check_observable(vl, circuits, observable):
    """Reads `observable` in the state of an empty circuit of each width the
    circuits have: the module's own checks. What the first circuit's width
    refuses is raised as a local read raises it; what only a later width
    refuses names the first circuit of that width."""
    first = {}
    for index, circuit in enumerate(circuits):
        first.setdefault(circuit.num_qubits, index)
    backend = vl.BackendV2()
    for width, index in first.items():
        # An asynchronous run prints nothing, and leaves the process's
        # quiet setting as it was; its result holds the state once it is final.
        job = backend.run(vl.QuantumCircuit(width), shots=1)
        job.wait_for_final_state(0, 0, _ignore_status)
        empty = job.result()
        try:
            empty.get_expectation_value(observable)
        except Exception as error:
            if index == 0:
                raise
            raise _tasks.annotated(error, index)


def _plain(observable):
    """An observable that the module took, as the plain values it read (the
    same text, ints and complex numbers): what the workers get, whatever
    types the caller's held."""
    if isinstance(observable, str):
        return str.__str__(observable)
    terms = []
    for term in observable:
        paulis, coefficient = str.__str__(term[0]), complex(term[-1])
        if len(term) == 3:
            terms.append((paulis, [operator.index(qubit) for qubit in term[1]], coefficient))
        else:
            terms.append((paulis, coefficient))
    return terms


def _ignore_status(job_id, status, job):
    pass


def _drive_on(client, name, work, progress, limit):
    with _dask.session(client, name) as session:
        wanted = _dask.task_wanted() if session.in_task else None
        _drive.drive(session.cluster, work, progress, limit, wanted, session.may_run_here)


def _checked_circuits(vl, circuits, for_one):
    """The circuits as a list; TypeError for anything else, `for_one`
    saying what to do with a lone circuit."""
    if isinstance(circuits, vl.QuantumCircuit):
        raise TypeError(f"circuits must be a sequence of QuantumCircuit; {for_one}")
    listed = _listed(circuits)
    if listed is None:
        raise TypeError(f"circuits must be a sequence of QuantumCircuit, not {type(circuits).__name__}")
    for index, circuit in enumerate(listed):
        _check_circuit(vl, circuit, f"circuit {index}")
    return listed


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
        return _dask.no_workers_timeout()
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
    if client is not None and not _dask.is_client(client):
        raise TypeError(f"client must be a distributed.Client or None, not {type(client).__name__}")
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {type(progress).__name__}")
    return _check_timeout(timeout)
