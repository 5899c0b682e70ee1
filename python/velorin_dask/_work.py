"""The bookkeeping of a call's work, apart from any cluster: the circuits of
`run` and `expectation_values` and the chunks of `sample` handed out as
tasks sized from the time the first ones took, the values taken back in
order (loaded here, from the bytes the workers send), and the error a call
raises when its work is lost."""
import collections
import concurrent.futures
import os
import pickle
import sys
import warnings
from typing import Tuple

from . import _tasks

# Shots per run of `sample`; a result keeps the bit strings of this many shots,
# so larger chunks would lose counts. Fixed: a seeded sample draws chunk by chunk.
CHUNK_SHOTS = 10_000

# Task sizes, in seconds of work: long enough that the round trip (a few
# milliseconds) is small beside it, short enough to spread the work evenly and
# to stop soon after a cancel. A task ends once it has worked for the budget,
# whatever was planned; the rest goes out again.
TASK_SECONDS = 1.0
MIN_TASK_SECONDS = 0.05
TASK_BUDGET = 2.0
# Planned tasks per worker thread while much is left.
TASKS_PER_THREAD = 4
# Distinct outcomes a sample task returns at most, about: the client receives
# each part whole before merging it.
PART_KEYS = 200_000
# Bytes of circuits a task of `run` takes at most, about: the scheduler warns
# of larger tasks, and holds each until it is done.
TASK_BYTES = 4 << 20


class WorkLostError(RuntimeError, concurrent.futures.CancelledError):
    """The work was lost before it was done; `reason` says how."""

    _CAUSES = {
        "scheduler lost": "the scheduler was lost or shut down",
        "restarted": "the cluster was restarted, which cancelled the work",
        "cancelled": "the work was cancelled",
        "client closed": "the client was closed",
        "no workers": "the cluster had no workers for longer than the timeout",
        "workers died": "the cluster's workers died with {running} sent to them, and no nanny starts them again",
        "link broke": "the link to {link} kept breaking as {running} came, "
                      "and nothing of the call came while it did",
    }

    reason: str
    # For "link broke": the link, as the message names it.
    link: str

    def __init__(self, reason: str, done: int, total: int, unit: str, running: str = "", link: str = "") -> None:
        self.reason = reason
        self.link = link
        self._parts = (reason, done, total, unit, running, link)
        cause = self._CAUSES[reason].format(running=running, link=link)
        super().__init__(f"{cause}: {done} of {total} {unit} had come back; nothing is returned")

    def __reduce__(self) -> Tuple[type, Tuple[str, int, int, str, str, str]]:
        return type(self), self._parts


WorkLostError.__module__ = "velorin_dask"

_PACKAGE = os.path.dirname(os.path.abspath(__file__))


def warn_caller(text, category=RuntimeWarning):
    """Warns on the line of the caller's code that called the package."""
    frame, level = sys._getframe(0), 1
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE:
        frame, level = frame.f_back, level + 1
    warnings.warn(text, category, stacklevel=level)


def lost(reason, work):
    return WorkLostError(reason, work.done, work.total, work.unit)


def _described(error):
    try:
        text = str(error)
    except Exception:
        text = ""
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _same_build(sender, mine):
    """Whether `sender` (a _tasks.Build; None: this process) is the build
    `mine`: the same format and digest, whatever the versions say (a source
    tree on the path has no installed version)."""
    return sender is None or (sender.value_format, sender.digest) == (mine.value_format, mine.digest)


def _another_build(sender):
    """What the error of a value that `sender` (a _tasks.Build; None: this
    process) made says of the builds."""
    mine = _tasks.build()
    if _same_build(sender, mine):
        return ""
    return f"; the worker that sent it runs another build of velorin_dask ({sender}) than the caller ({mine})"


def build_warning(sender):
    """What a call says, once, of the values that `sender` (a _tasks.Build;
    None: this process) made, where it is another build than the caller's,
    as Dask warns of mismatched versions; else None. Values of the same
    format load, but may differ: a seed's streams, say."""
    mine = _tasks.build()
    if _same_build(sender, mine):
        return None
    return (f"velorin_dask: a worker runs another build of velorin_dask ({sender}) than the caller ({mine}); "
            "its values may differ from this build's")


def _like(error, text):
    """An error of the type of `error` that says `text`, as a circuit's own
    error keeps its type, so that whoever catches that type still does;
    a RuntimeError where that type does not take a message as its own."""
    kind = type(error)
    try:
        made = kind(text)
        if type(made) is kind and made.args == (text,) and text in str(made):
            return made
    except Exception:
        pass
    return RuntimeError(text)


def _load(payload, name, sender):
    """Loads bytes that came whole: an error is the value's own, raised once
    (fetched again it would fail again), named, with it as its cause."""
    try:
        return pickle.loads(payload)
    except Exception as error:
        failure = _like(error, f"{name}: failed while loading in the caller: {_described(error)}"
                               f"{_another_build(sender)}")
        raise failure from error


def loaded(work, planned, data):
    """The value of the task `planned` from the bytes its worker sent (see
    _tasks.packed). A value of another format is not loaded: it might load,
    and be read wrong."""
    sender, payload = _tasks.unpacked(data)
    mine = _tasks.build()
    if sender is None or sender.value_format != mine.value_format:
        made = "an earlier one, that marks no build on its values" if sender is None else str(sender)
        raise RuntimeError(f"{work.label(planned)}: its value cannot be read in the caller: the worker that "
                           f"sent it runs another build of velorin_dask ({made}) than the caller ({mine})")
    return _load(payload, work.label(planned), sender), sender


class Rate:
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


def circuit_work(circuit, shots):
    """A circuit's expected work, in arbitrary units: its gates across its
    qubits, and its shots. Only the proportions matter; the time per unit is
    measured."""
    qubits = circuit.num_qubits + 1
    return (circuit.size() + 1) * qubits + shots * qubits / 16


def _numbered(noun, indices):
    """"circuit 3", or "circuits 0, 3 to 5": the `noun`s numbered `indices`."""
    indices = sorted(set(indices))
    if len(indices) == 1:
        return f"{noun} {indices[0]}"
    runs = []
    for index in indices:
        if runs and runs[-1][1] == index - 1:
            runs[-1][1] = index
        else:
            runs.append([index, index])
    return f"{noun}s " + ", ".join(str(a) if a == b else f"{a} to {b}" for a, b in runs)


def _worker_died(name, killed):
    error = RuntimeError(f"{name}: its worker died running it")
    error.__cause__ = killed
    return error


class Batch:
    """The circuits of `run`, handed out as runs of consecutive circuits.

    A task is planned as (start, end, alone): circuits start to end - 1, alone
    when it is one suspect of a task whose workers kept dying, run with nothing
    else in flight."""

    unit = "circuits"
    # What a task's values are, as error texts name them.
    what = "results"

    def __init__(self, circuits, shots, performance):
        self.circuits = circuits
        self.shots = shots
        self.performance = performance
        self.work = [circuit_work(circuit, shots) for circuit in circuits]
        self.left = sum(self.work)
        self.results = [None] * len(circuits)
        self.total = len(circuits)
        self.done = 0
        self.pending = collections.deque([(0, len(circuits))])
        self.rate = Rate()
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
            return self._task([pickle.dumps(self.circuits[index])], (index, index + 1, True))
        if not self.pending:
            return None
        start, stop = self.pending.popleft()
        payloads = [pickle.dumps(self.circuits[start])]
        end = start + 1
        if target is not None:
            most = target / self.rate.per_unit()
            planned, size = self.work[start], len(payloads[0])
            while end < stop and planned + self.work[end] <= most and size < TASK_BYTES:
                payloads.append(pickle.dumps(self.circuits[end]))
                planned += self.work[end]
                size += len(payloads[-1])
                end += 1
        if end < stop:
            self.pending.appendleft((end, stop))
        return self._task(payloads, (start, end, False))

    def _task(self, payloads, planned):
        """The task that runs the circuits `payloads`, those of `planned`."""
        args = (payloads, planned[0], self.shots, self.performance, TASK_BUDGET)
        return _tasks.run_circuits, args, planned

    def give_back(self, planned):
        start, end, alone = planned
        if alone:
            self.suspects.appendleft(start)
            self.suspect_out = False
        else:
            self.pending.appendleft((start, end))

    def accept(self, planned, value, sender=None):
        """Takes the value of the task `planned`; `sender`: the Build of the
        worker that sent it (None: this process)."""
        start, end, alone = planned
        payloads, seconds, _ = value
        count = len(payloads)
        # 0 when a stop reached the task inside its first circuit.
        if not 0 <= count <= end - start:
            raise RuntimeError(f"a worker returned {count} results for circuits {start} to {end - 1}")
        results = [_load(payload, f"circuit {start + offset}", sender) for offset, payload in enumerate(payloads)]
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
        return _numbered("circuit", (index for start, end, _ in planned for index in range(start, end)))

    def label(self, planned):
        """What a task's value is of, as its errors begin."""
        return self.named([planned])

    def values(self, planned):
        """The values of the tasks `planned`, as error texts show them."""
        return f"the {self.what} of " + self.named(planned)


class Expectations(Batch):
    """The circuits of `expectation_values`: each runs once on a worker,
    which sends back only the expectation value of the observable (pickled)
    in the state the run left; `results` holds the values."""

    what = "expectation values"

    def __init__(self, circuits, observable, performance):
        super().__init__(circuits, 1, performance)
        self.observable = observable

    def _task(self, payloads, planned):
        args = (payloads, planned[0], self.observable, self.performance, TASK_BUDGET)
        return _tasks.expectation_values, args, planned


class Shots:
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
        self.rate = Rate()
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
                count = min(count, int(PART_KEYS / self.keys_per_chunk))
            count = max(1, min(count, stop - start))
        if start + count < stop:
            self.pending.appendleft((start + count, stop))
        args = (self.payload, self.shots, start, count, CHUNK_SHOTS, self.performance, self.seed,
                TASK_BUDGET)
        return _tasks.count_chunks, args, (start, start + count)

    def give_back(self, planned):
        self.pending.appendleft(planned)

    def accept(self, planned, value, sender=None):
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

    def values(self, planned):
        return "the counts of " + _numbered("chunk", (index for start, end in planned for index in range(start, end)))

    def label(self, planned):
        return _numbered("chunk", range(*planned))

    def sorted_counts(self):
        counts = self.counts
        self.counts = {}
        return {key: counts[key] for key in sorted(counts)}


def target(work, threads):
    """Seconds of work for the next task, or None while the rate is not known."""
    remaining = work.remaining_seconds()
    if remaining is None:
        return None
    share = remaining / (TASKS_PER_THREAD * threads)
    return min(TASK_SECONDS, max(MIN_TASK_SECONDS, share))
