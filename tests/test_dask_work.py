"""velorin_dask's bookkeeping and driving loop without a cluster: a fake of
the one interface through which the package talks to Dask runs the tasks
in this process, in an order it chooses, and scripts the workers."""
import ast
import collections
import graphlib
import math
import pathlib
import pickle
import random
import warnings

import numpy as np
import pytest

import VelorinLib as vl
from conftest import fresh_seeds

pytest.importorskip("distributed")
import velorin_dask  # noqa: E402
from velorin_dask import _drive, _tasks, _work  # noqa: E402

pytestmark = pytest.mark.python_side


def labelled(index, n=9):
    qc = vl.QuantumCircuit(n)
    for q in range(n):
        if index >> q & 1:
            qc.x(q)
    qc.measure_all()
    return qc


class Handle:
    def __init__(self, number):
        self.number = number

    def __repr__(self):
        return f"Handle({self.number})"


class FakeClock:
    """Time that passes only as the loop sleeps or the fake cluster waits."""

    def __init__(self, seed=0):
        self.time = 0.0
        self.rng = random.Random(seed)

    def now(self):
        return self.time

    def sleep(self, seconds):
        assert seconds >= 0
        self.time += seconds

    def jitter(self):
        return self.rng.random()


class FakeCluster:
    """Runs each task when the loop takes its outcome; ends them in a random
    order. `busy` waits: that many waits find nothing done. `workers` is a
    list of snapshots, one per read, the last one kept: {address: (threads,
    nanny, id)}; a worker tells its id (unless None) as a read first sees it,
    and those of `departed` (ids) say they left as a read no longer sees
    them. `told` ({address: id}) and `left_before` ({id: address}) were
    logged before the call. `breaks(number, total, now)`: whether the link
    breaks as the value of task `number` comes, which broke `total` times so
    far, at `now` on `clock`. Each wait that gives a value takes `cost`
    seconds of the clock. `sends(function, args, value)`: the bytes a task's
    worker sends back for its value."""

    def __init__(self, rng, threads=2, busy=0, holds_a_worker=False, workers=None, departed=(), told=None,
                 left_before=None, breaks=None, clock=None, cost=0.0, sends=None):
        self.rng = rng
        self.sends = sends or (lambda function, args, value: _tasks.packed(pickle.dumps(value)))
        self.breaks = breaks or (lambda number, total, now: False)
        self.clock = clock or FakeClock()
        self.cost = cost
        self.broken = collections.Counter()
        # Per task: when its link last broke, and the pauses before each fetch again.
        self.broke_at = {}
        self.pauses = collections.defaultdict(list)
        self.came_at = {}
        self.unfetched = set()
        self.tasks = {}
        self.submitted = 0
        self.cancelled = []
        self.busy = busy
        self._holds = holds_a_worker
        self.snapshots = list(workers or [{"w": (threads, True, "w-1")}])
        self._joined = dict(told or {})
        self._departing = set(departed)
        self._departed = dict(left_before or {})
        self._seen = {}
        self.ran_on_cluster = 0

    def address(self):
        return "tcp://fake"

    def lost(self, reason=None):
        return None if reason is None else "cancelled"

    def running(self):
        return True

    def submit(self, function, args, tell, workers=None):
        handle = Handle(self.submitted)
        self.submitted += 1
        self.tasks[handle] = (function, args)
        return handle

    def wait(self, handles, seconds):
        assert not self.unfetched & set(handles), "waited for a value whose link broke before it was fetched again"
        if self.busy:
            self.busy -= 1
            return []
        if not handles:
            return []
        self.clock.time += self.cost
        return [handles[int(self.rng.integers(len(handles)))]]

    def outcome(self, handle):
        assert handle not in self.unfetched, "a value whose link broke was not fetched again"
        number = handle.number
        if self.breaks(number, self.broken[number], self.clock.now()):
            self.broken[number] += 1
            self.broke_at[number] = self.clock.now()
            self.unfetched.add(handle)
            return "broke", ConnectionResetError("the link broke")
        function, args = self.tasks.pop(handle)
        self.ran_on_cluster += 1
        self.came_at[number] = self.clock.now()
        try:
            value = function(*args)
        except Exception as error:
            return "error", error, None
        return "value", self.sends(function, args, value)

    def fetch(self, handle):
        assert handle in self.unfetched
        self.unfetched.discard(handle)
        self.pauses[handle.number].append(self.clock.now() - self.broke_at[handle.number])

    def cancel(self, handles):
        for handle in list(handles):
            self.tasks.pop(handle, None)
            self.cancelled.append(handle)

    def release(self, handle):
        pass

    def workers(self):
        snapshot = self.snapshots.pop(0) if len(self.snapshots) > 1 else self.snapshots[0]
        now = {worker_id: address for address, (_, _, worker_id) in snapshot.items() if worker_id is not None}
        self._departed.update((worker_id, address) for worker_id, address in self._seen.items()
                              if worker_id not in now and worker_id in self._departing)
        self._seen = now
        self._joined.update((address, worker_id) for worker_id, address in now.items())
        return {address: (threads, nanny) for address, (threads, nanny, _) in snapshot.items()}

    def joined(self):
        return dict(self._joined)

    def departed(self):
        return dict(self._departed)

    def started(self, handles):
        return not self.busy

    def holds_a_worker(self):
        return self._holds


def drive(cluster, work, **options):
    settings = dict(progress=False, timeout=None, wanted=None, may_run_here=False)
    settings.update(options)
    _drive.drive(cluster, work, settings["progress"], settings["timeout"], settings["wanted"],
                 settings["may_run_here"], cluster.clock)
    return work


@pytest.mark.parametrize("seed", fresh_seeds(3, "fake order"))
def test_results_come_back_in_order_whatever_order_the_tasks_end(seed):
    rng = np.random.default_rng(seed)
    count = int(rng.integers(20, 120))
    circuits = [labelled(i) for i in range(count)]
    cluster = FakeCluster(rng, threads=int(rng.integers(1, 5)))
    work = drive(cluster, _work.Batch(circuits, 3, None))
    assert [r.get_counts() for r in work.results] == [{format(i, "09b"): 3} for i in range(count)]
    assert not cluster.tasks and not cluster.cancelled


@pytest.mark.parametrize("seed", fresh_seeds(2, "fake shots"))
def test_chunks_are_counted_once_each(seed, monkeypatch):
    rng = np.random.default_rng(seed)
    # Every task ends after its first chunk: the rest goes out again.
    monkeypatch.setattr(_work, "TASK_BUDGET", 0.0)
    shots = int(rng.integers(3, 9)) * velorin_dask.CHUNK_SHOTS + int(rng.integers(0, 100))
    work = drive(FakeCluster(rng), _work.Shots(pickle.dumps(labelled(5)), shots, None, None))
    assert work.sorted_counts() == {format(5, "09b"): shots}


def test_a_failing_task_raises_its_own_error_and_cancels_the_rest():
    rng = np.random.default_rng(1)
    work = _work.Batch([labelled(i) for i in range(30)], 3, "no such performance")
    with pytest.raises(RuntimeError) as info:
        drive(FakeCluster(rng), work)
    assert str(info.value).startswith("circuit ")


class FailsHere:
    """A value that raises `kind(*args)` as it loads, and counts the tries."""

    tries = 0

    def __init__(self, kind, args):
        self.kind = kind
        self.args = args

    def __reduce__(self):
        return fail_to_load, (self.kind, self.args)


def fail_to_load(kind, args):
    FailsHere.tries += 1
    raise kind(*args)


class Coded(Exception):
    """An error whose one argument is not its message."""

    def __init__(self, code):
        super().__init__(f"code {code}")


class Spoils:
    """What the fake's workers send: the value of the task that holds unit
    `index` (a circuit or a chunk) fails to load with `error` (an error of
    its kind and arguments); `inside`: only that circuit's result inside it
    (the others load). `marker`: the build text that task's worker sends,
    "" for none at all."""

    def __init__(self, index, error, inside=False, marker=None):
        self.index = index
        self.error = error
        self.inside = inside
        self.marker = marker

    def __call__(self, function, args, value):
        first, count = (args[1], len(args[0])) if function is _tasks.run_circuits else (args[2], args[3])
        if not first <= self.index < first + count:
            return _tasks.packed(pickle.dumps(value))
        if self.error is not None:
            fails = FailsHere(type(self.error), self.error.args if type(self.error) is not Coded else (7,))
            if self.inside:
                value[0][self.index - first] = pickle.dumps(fails)
            else:
                value = fails
        payload = pickle.dumps(value)
        if self.marker is None:
            return _tasks.packed(payload)
        return payload if not self.marker else b"velorin_dask value " + self.marker.encode() + b"\n" + payload


OURS = str(_tasks.build())
FORMAT = _tasks.VALUE_FORMAT
OTHER_BUILD = f"value format {FORMAT}, VelorinLib 0.3.0, build 0123456789ab"
UNPICKLING = pickle.UnpicklingError("pickle data was truncated")


@pytest.mark.parametrize("call,spoils,kind,text", [
    ("run", Spoils(0, UNPICKLING), pickle.UnpicklingError,
     "circuit 0: failed while loading in the caller: UnpicklingError: pickle data was truncated"),
    # One result of a task of several circuits.
    ("run", Spoils(17, KeyError("b"), inside=True), KeyError,
     "circuit 17: failed while loading in the caller: KeyError: 'b'"),
    ("run", Spoils(9, MemoryError(), inside=True), MemoryError,
     "circuit 9: failed while loading in the caller: MemoryError"),
    ("run", Spoils(0, ModuleNotFoundError("No module named 'gone'")), ModuleNotFoundError,
     "circuit 0: failed while loading in the caller: ModuleNotFoundError: No module named 'gone'"),
    ("run", Spoils(0, RecursionError("maximum recursion depth exceeded")), RecursionError,
     "circuit 0: failed while loading in the caller: RecursionError: maximum recursion depth exceeded"),
    # Types that do not take a message as their own: the module's RuntimeError.
    ("run", Spoils(0, UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")), RuntimeError,
     "circuit 0: failed while loading in the caller: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff "
     "in position 0: invalid start byte"),
    ("run", Spoils(0, Coded(7)), RuntimeError, "circuit 0: failed while loading in the caller: Coded: code 7"),
    ("sample", Spoils(0, EOFError("Ran out of input")), EOFError,
     "chunk 0: failed while loading in the caller: EOFError: Ran out of input"),
    # Workers of another build.
    ("run", Spoils(0, None, marker=""), RuntimeError,
     "circuit 0: its value cannot be read in the caller: the worker that sent it runs another build of "
     f"velorin_dask (an earlier one, that marks no build on its values) than the caller ({OURS})"),
    # A marker that does not read as one is none.
    ("run", Spoils(0, None, marker="2 " + "9" * 300), RuntimeError,
     "circuit 0: its value cannot be read in the caller: the worker that sent it runs another build of "
     f"velorin_dask (an earlier one, that marks no build on its values) than the caller ({OURS})"),
    ("sample", Spoils(0, None, marker=f"{FORMAT - 1} 0.3.0 0123456789ab"), RuntimeError,
     "chunk 0: its value cannot be read in the caller: the worker that sent it runs another build of "
     f"velorin_dask (value format {FORMAT - 1}, VelorinLib 0.3.0, build 0123456789ab) than the caller ({OURS})"),
    ("run", Spoils(0, KeyError("b"), marker=f"{FORMAT} 0.3.0 0123456789ab"), KeyError,
     "circuit 0: failed while loading in the caller: KeyError: 'b'; the worker that sent it runs another "
     f"build of velorin_dask ({OTHER_BUILD}) than the caller ({OURS})"),
], ids=["truncated", "one result of several", "memory", "module", "recursion", "no message of its own",
        "another argument", "chunk", "no marker", "no marker that reads", "another format", "another build"])
def test_a_value_that_fails_to_load_here_is_named_and_raised_once(monkeypatch, call, spoils, kind, text):
    """Its error keeps its type where that type takes a message, as a
    circuit's own error does; it names the circuit or chunk and says that it
    failed as it loaded here (and, where it did, that the worker runs
    another build); the error it raised is its cause; the rest is cancelled."""
    FailsHere.tries = 0
    rng = np.random.default_rng(6)
    if call == "run":
        work = _work.Batch([labelled(i) for i in range(40)], 3, None)
    else:
        work = _work.Shots(pickle.dumps(labelled(5)), 40 * velorin_dask.CHUNK_SHOTS, None, None)
    cluster = FakeCluster(rng, sends=spoils)
    with pytest.raises(Exception) as info:
        drive(cluster, work)
    error = info.value
    assert type(error) is kind and str(error if kind is not KeyError else error.args[0]) == text, repr(error)
    assert error.args == (text,)
    if spoils.error is not None:
        assert error.__cause__ is not None and type(error.__cause__) is type(spoils.error)
        assert FailsHere.tries == 1
    assert error.__context__ in (None, error.__cause__)
    assert work.done < work.total and not cluster.tasks


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=["interrupt", "exit"])
def test_an_interrupt_or_exit_as_a_value_loads_stays_what_it_is(error):
    rng = np.random.default_rng(7)
    work = _work.Batch([labelled(i) for i in range(10)], 3, None)
    cluster = FakeCluster(rng, sends=Spoils(0, error))
    with pytest.raises(type(error)) as info:
        drive(cluster, work)
    assert info.value.args == error.args and info.value.__cause__ is None and not cluster.tasks


def test_the_warnings_of_the_runs_are_given_once_per_call():
    rng = np.random.default_rng(2)
    said = [(UserWarning, "first"), (RuntimeWarning, "second")]

    work = _work.Batch([labelled(i) for i in range(12)], 3, None)
    cluster = FakeCluster(rng)
    original = cluster.outcome

    def outcome(handle):
        kind, data = original(handle)
        value = pickle.loads(_tasks.unpacked(data)[1])
        return kind, _tasks.packed(pickle.dumps(value[:-1] + (said,)))

    cluster.outcome = outcome
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        drive(cluster, work)
    assert [(w.category, str(w.message)) for w in caught] == said
    assert {w.filename for w in caught} == {__file__}


SPAN, START, FACTOR, CAP = (_drive.LINK_BROKEN_SECONDS, _drive.BACKOFF_START, _drive.BACKOFF_FACTOR,
                            _drive.BACKOFF_CAP)
# The shortest pause the jitter leaves of a pause.
LEAST = 1 - _drive.BACKOFF_JITTER


def outage(seconds):
    """A link down from the start for `seconds`: every value breaks until then."""

    def down(number, total, now):
        return now < seconds

    down.until = seconds
    return down


def always(number, total, now):
    return True


@pytest.mark.parametrize("count,sample,breaks,lost", [
    # A reset: every value in flight breaks once.
    (30, False, lambda number, total, now: total == 0, None),
    # An outage of seconds, and one nearly the span: every value in flight
    # breaks again and again, and none comes.
    (8, False, outage(5.0), None),
    (1, True, outage(5.0), None),
    (8, False, outage(SPAN - CAP - 0.5), None),
    # A link that breaks every value for ever.
    (1, False, always, "the results of circuit 0"),
    (1, True, always, "the counts of chunk 0"),
    (6, False, always, "the results of circuit"),
], ids=["a reset", "outage of 5 s, run of 8", "outage of 5 s, one chunk", "outage of nearly the span",
        "lone circuit", "lone chunk", "every value"])
@pytest.mark.parametrize("seed", fresh_seeds(1, "link breaks"))
def test_a_value_whose_link_breaks_is_fetched_again_after_a_growing_pause(seed, monkeypatch, count, sample,
                                                                          breaks, lost):
    """A break costs a pause, not a fetch at once: a link down for seconds
    costs a few fetches, its values come within a pause of its return, and
    the call gives up only once the link has kept breaking for the span."""
    # A task for each circuit or chunk: many values, each of its own.
    monkeypatch.setattr(_work, "TASK_SECONDS", 0.0)
    monkeypatch.setattr(_work, "MIN_TASK_SECONDS", 0.0)
    if sample:
        work = _work.Shots(pickle.dumps(labelled(5)), count * velorin_dask.CHUNK_SHOTS, None, None)
    else:
        work = _work.Batch([labelled(i) for i in range(count)], 3, None)
    clock = FakeClock(seed)
    # A refused connection costs about a millisecond.
    cluster = FakeCluster(np.random.default_rng(seed), breaks=breaks, clock=clock, cost=0.001)
    for_ever = lost is not None
    if for_ever:
        with pytest.raises(velorin_dask.WorkLostError) as info:
            drive(cluster, work)
        error = info.value
        assert error.reason == "link broke" and isinstance(error.__cause__, ConnectionResetError)
        assert str(error).startswith(f"the link to the scheduler tcp://fake kept breaking as {lost}"), str(error)
        assert str(error).endswith(f"and nothing of the call came while it did: 0 of {count} {work.unit} had "
                                   "come back; nothing is returned"), str(error)
        # The span, and one pause more at most.
        assert SPAN <= clock.now() <= SPAN + CAP + 0.1, clock.now()
    else:
        drive(cluster, work)
        assert work.done == work.total
        if not sample:
            assert [r.get_counts() for r in work.results] == [{format(i, "09b"): 3} for i in range(count)]
    assert not cluster.tasks and cluster.broken
    waiting = len(cluster.pauses)
    for pauses in cluster.pauses.values():
        # Each pause at least the jitter's share of one that starts at the
        # start and grows by the factor, up to the cap; the link is tried a
        # cap apart at most, one value after the other.
        least = [LEAST * min(START * FACTOR ** min(i, 100), CAP) for i in range(len(pauses))]
        assert all(want - 1e-9 <= pause <= waiting * CAP + 0.01 for pause, want in zip(pauses, least)), pauses
    # A few fetches again on the link, however many values wait on it, not
    # one each millisecond: the ramp, then one a cap's jitter at least.
    ramp = math.ceil(math.log(CAP / START, FACTOR))
    most = ramp + (SPAN + CAP) / (LEAST * CAP)
    assert sum(len(pauses) for pauses in cluster.pauses.values()) <= most + 1
    if hasattr(breaks, "until"):
        # The first value came within a pause of the link's return.
        assert min(cluster.came_at.values()) <= breaks.until + CAP + 0.01, (breaks.until, cluster.came_at)


def test_values_that_come_keep_a_call_going_whose_one_value_keeps_breaking(monkeypatch):
    """One value breaks for ever while the others come, each after a second:
    the call goes on for as long as they come, and ends the span after the
    last came."""
    monkeypatch.setattr(_work, "TASK_SECONDS", 0.0)
    monkeypatch.setattr(_work, "MIN_TASK_SECONDS", 0.0)
    count = 40
    clock = FakeClock(1)
    cluster = FakeCluster(np.random.default_rng(1), breaks=lambda number, total, now: number == 3, clock=clock,
                          cost=1.0)
    work = _work.Batch([labelled(i) for i in range(count)], 3, None)
    with pytest.raises(velorin_dask.WorkLostError) as info:
        drive(cluster, work)
    assert str(info.value).startswith("the link to the scheduler tcp://fake kept breaking as the results of "
                                      "circuit 3 came"), str(info.value)
    assert work.done == count - 1
    last = max(cluster.came_at.values())
    assert last > 2 * SPAN
    assert last + SPAN <= clock.now() <= last + SPAN + CAP + 1.1, (last, clock.now())


def nobody():
    return False


def test_a_call_is_stopped_by_its_own_task_alone():
    """`wanted` (the call's own task) stops it; nothing else the fake does."""
    rng = np.random.default_rng(3)
    with pytest.raises(velorin_dask.WorkLostError) as info:
        drive(FakeCluster(rng), _work.Batch([labelled(i) for i in range(5)], 3, None), wanted=nobody)
    assert info.value.reason == "cancelled"


def test_a_stalled_call_in_a_process_with_a_worker_runs_here_then_goes_back(monkeypatch):
    monkeypatch.setattr(_drive, "STALL_SECONDS", 0.0)
    rng = np.random.default_rng(4)
    count = 200
    cluster = FakeCluster(rng, threads=1, busy=3, holds_a_worker=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        work = drive(cluster, _work.Batch([labelled(i) for i in range(count)], 3, None), may_run_here=True)
    assert [r.get_counts() for r in work.results] == [{format(i, "09b"): 3} for i in range(count)]
    texts = [str(w.message) for w in caught if "runs its work in this thread" in str(w.message)]
    assert len(texts) == 1
    # Its first tasks were taken back, and the cluster ran work again later.
    assert cluster.cancelled and cluster.ran_on_cluster > 0


def test_a_stalled_call_without_a_worker_in_its_process_waits(monkeypatch):
    monkeypatch.setattr(_drive, "STALL_SECONDS", 0.0)
    rng = np.random.default_rng(5)
    cluster = FakeCluster(rng, busy=5, holds_a_worker=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        work = drive(cluster, _work.Batch([labelled(i) for i in range(10)], 3, None), may_run_here=True)
    assert work.done == 10 and not cluster.cancelled and not caught


class Bar:
    def set_description_str(self, text):
        self.text = text


NO_NANNY, NANNY = False, True


def workers_of(*entries):
    """A snapshot of workers (address, nanny[, id]): the id is the address's
    first worker's unless given."""
    return {entry[0]: (1, entry[1], entry[2] if len(entry) > 2 else f"{entry[0]}-1") for entry in entries}


def history(snapshots, departed=(), timeout=None, out=((0, 4, False),), step=1.0, told=None, left_before=None):
    """Feeds `snapshots` of the workers to a call's Workers, one read a
    `step` of seconds apart; returns the error it raised, or None."""
    rng = np.random.default_rng(0)
    cluster = FakeCluster(rng, workers=snapshots, departed=departed, told=told, left_before=left_before)
    work = _work.Batch([labelled(i) for i in range(8)], 3, None)
    workers = _drive.Workers(cluster, work, Bar(), timeout)
    now = 0.0
    try:
        for _ in range(len(snapshots) + 5):
            workers.threads(now, out)
            now += step
    except velorin_dask.WorkLostError as error:
        return error
    return None


A, B = "tcp://a", "tcp://b"
# Ids of a first and a second worker at A, as Dask gives them.
A1, A2 = f"{A}-1", f"{A}-2"


@pytest.mark.parametrize("snapshots,departed,before,reason", [
    # Both die without nannies: nothing will run the work.
    ([workers_of((A, NO_NANNY), (B, NO_NANNY)), {}], (), None, "workers died"),
    # Both leave in good order: the call waits, as with none.
    ([workers_of((A, NO_NANNY), (B, NO_NANNY)), {}], (A1, f"{B}-1"), None, None),
    # One leaves, one dies: the cluster may be scaled up again.
    ([workers_of((A, NO_NANNY), (B, NO_NANNY)), {}], (A1,), None, None),
    # The same at one address: the first worker leaves, the next one there dies.
    ([workers_of((A, NO_NANNY, A1)), {}, {}, workers_of((A, NO_NANNY, A2)), {}], (A1,), None, None),
    # The worker with a nanny died first, long before the other: it comes back.
    ([workers_of((A, NANNY), (B, NO_NANNY)), workers_of((B, NO_NANNY)), workers_of((B, NO_NANNY)),
      workers_of((B, NO_NANNY)), {}], (), None, None),
    # Whether the workers had nannies is not known: the call waits.
    ([workers_of((A, None)), {}], (), None, None),
    # The worker at A before the call left in good order; the one there now
    # dies: the departure of the first is not the second's.
    ([workers_of((A, NO_NANNY, A2)), {}], (), A1, "workers died"),
    # The same, the second one gone before it told its id.
    ([workers_of((A, NO_NANNY, None)), {}], (), A1, "workers died"),
    # The call saw one worker at A; another took the address between two
    # reads after the first had left, and died.
    ([workers_of((A, NO_NANNY, A1)), workers_of((A, NO_NANNY, A2)), {}], (A1,), None, "workers died"),
    # Workers that died before they told their ids (with the call's first tasks).
    ([workers_of((A, NO_NANNY, None), (B, NO_NANNY, None)), {}], (), None, "workers died"),
])
def test_a_death_is_told_from_a_departure_over_the_whole_call(snapshots, departed, before, reason):
    """`before`: the id of a worker that left A before the call began."""
    told, left_before = ({A: before}, {before: A}) if before else (None, None)
    error = history(snapshots, departed, told=told, left_before=left_before)
    assert (error and error.reason) == reason, error
    if reason == "workers died":
        assert "with circuits 0 to 3 sent to them" in str(error)


def test_workers_that_cannot_tell_how_they_went_are_waited_for():
    """The workers did not take the plugin: nothing says how they went."""
    rng = np.random.default_rng(0)
    cluster = FakeCluster(rng, workers=[workers_of((A, NO_NANNY)), {}])
    cluster.joined = cluster.departed = lambda: None
    workers = _drive.Workers(cluster, _work.Batch([labelled(i) for i in range(8)], 3, None), Bar(), None)
    for now in range(6):
        workers.threads(float(now), ((0, 4, False),))
    assert workers.may_return == 1 and not workers.died


def test_workers_that_left_end_the_call_at_its_timeout():
    error = history([workers_of((A, NO_NANNY)), {}], departed=(A1,), timeout=3.0)
    assert error.reason == "no workers"


def test_a_worker_gone_is_not_judged_before_it_could_say_it_left():
    # Read every 0.1 s: the death is told only after DEPARTURE_SECONDS.
    error = history([workers_of((A, NO_NANNY))] + [{}] * 30, step=0.1)
    assert error.reason == "workers died"
    assert history([workers_of((A, NO_NANNY)), {}, {}], step=0.1) is None


@pytest.mark.parametrize("seed", fresh_seeds(2, "task sizes"))
def test_tasks_grow_to_the_target_once_the_rate_is_known(seed):
    rng = np.random.default_rng(seed)
    circuits = [labelled(i) for i in range(int(rng.integers(50, 200)))]
    work = _work.Batch(circuits, 3, None)
    _, _, first = work.next_task(None)
    assert first == (0, 1, False)  # alone until a rate is known
    work.rate.add(0.001, _work.circuit_work(circuits[0], 3))
    _, args, planned = work.next_task(_work.TASK_SECONDS)
    assert planned[1] - planned[0] >= min(len(circuits) - 1, 999)
    assert _work.target(work, 1) <= _work.TASK_SECONDS


def test_a_timeout_of_0_gives_up_at_once_without_workers_only():
    error = history([{}], timeout=0.0)
    assert error.reason == "no workers"
    assert history([workers_of((A, NANNY))], timeout=0.0) is None


MODULES = ("_dask", "_drive", "_tasks", "_work")


def package_imports(module):
    """The package's modules that `module` imports, at its top or inside
    its functions."""
    tree = ast.parse((pathlib.Path(velorin_dask.__file__).parent / f"{module}.py").read_text())
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            names.update([node.module] if node.module else [alias.name for alias in node.names])
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("velorin_dask."):
            names.add(node.module.split(".")[1])
        elif isinstance(node, ast.ImportFrom) and node.module == "velorin_dask":
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.Import):
            names.update(alias.name.split(".")[1] for alias in node.names
                         if alias.name.startswith("velorin_dask."))
    return {name.split(".")[0] for name in names} & set(MODULES)


def test_the_modules_import_one_way():
    """The worker side knows nothing of Dask; no module imports one that
    imports it back, however late."""
    graph = {module: package_imports(module) for module in MODULES}
    assert graph["_tasks"] == set()
    list(graphlib.TopologicalSorter(graph).static_order())  # raises CycleError on a cycle


class OneWorkerOutOfReach(FakeCluster):
    """Workers named by `addresses`, each task placed on them in turn unless
    told where; the scheduler cannot reach the worker `out`: every value it
    holds breaks at that worker's end."""

    def __init__(self, rng, clock, addresses, out):
        super().__init__(rng, clock=clock, cost=0.01,
                         workers=[{address: (1, True, f"{address}-id") for address in addresses}])
        self.out = out
        self.placed = {}

    def submit(self, function, args, tell, workers=None):
        handle = super().submit(function, args, tell)
        addresses = sorted(self.snapshots[0])
        self.placed[handle] = workers[0] if workers else addresses[handle.number % len(addresses)]
        return handle

    def outcome(self, handle):
        worker = self.placed[handle]
        if worker == self.out:
            self.broken[handle.number] += 1
            self.broke_at[handle.number] = self.clock.now()
            self.unfetched.add(handle)
            return "broke", ConnectionResetError("reset"), f"the worker {worker}", worker, 0.0
        outcome = super().outcome(handle)
        return outcome + (worker,) if outcome[0] == "value" else outcome


@pytest.mark.parametrize("addresses", [["a", "b"], ["b"]], ids=["another worker there", "no other worker"])
def test_a_worker_out_of_reach_has_its_values_computed_elsewhere_or_ends_the_call(monkeypatch, addresses):
    """Its values are tried again a few times a second; after a while they
    are computed on another worker, which takes the rest of the work too,
    or, with none, the call ends the span after nothing came, naming the
    worker's link and the values missing over it."""
    monkeypatch.setattr(_work, "TASK_SECONDS", 0.0)
    monkeypatch.setattr(_work, "MIN_TASK_SECONDS", 0.0)
    clock = FakeClock(3)
    cluster = OneWorkerOutOfReach(np.random.default_rng(3), clock, addresses, "b")
    work = _work.Batch([labelled(i) for i in range(12)], 3, None)
    if "a" in addresses:
        drive(cluster, work)
        assert [r.get_counts() for r in work.results] == [{format(i, "09b"): 3} for i in range(12)]
        shunned = [handle for handle in cluster.cancelled if cluster.placed[handle] == "b"]
        assert shunned and cluster.broken
        # Given back after breaking for the while, and none sent there again.
        assert _drive.ELSEWHERE_SECONDS <= clock.now() <= _drive.ELSEWHERE_SECONDS + CAP + 0.5, clock.now()
        last = max(handle.number for handle in shunned)
        assert all(worker == "a" for handle, worker in cluster.placed.items() if handle.number > last)
    else:
        with pytest.raises(velorin_dask.WorkLostError) as info:
            drive(cluster, work)
        error = info.value
        assert error.reason == "link broke" and error.link == "the worker b"
        assert str(error).startswith("the link to the worker b kept breaking as the results of circuits 0 to 1 "
                                     "came"), str(error)
        assert isinstance(error.__cause__, ConnectionResetError)
        assert SPAN <= clock.now() <= SPAN + CAP + 0.1, clock.now()
    # A few tries again on its link, one value at a time, however many wait.
    ramp = math.ceil(math.log(CAP / START, FACTOR))
    assert sum(len(pauses) for pauses in cluster.pauses.values()) <= ramp + clock.now() / (LEAST * CAP) + 1


class ComputedAgain(FakeCluster):
    """One value whose link to its worker b refuses until `went`; then it is
    computed again and its breaks are on the scheduler's link (a reset)
    until `back`, when it comes. `says`: the first try after `went` says it
    waited for the value; `leaves`: worker b is gone by then, a comes."""

    def __init__(self, clock, went, back, says, leaves):
        super().__init__(np.random.default_rng(4), clock=clock, cost=0.01, workers=[{"b": (1, True, "b-id")}])
        self.went, self.back, self.says, self.leaves = went, back, says, leaves
        self.said = False

    def workers(self):
        if self.leaves and self.clock.now() >= self.went:
            self.snapshots = [{"a": (1, True, "a-id")}]
        return super().workers()

    def outcome(self, handle):
        now = self.clock.now()
        if now >= self.back:
            return super().outcome(handle)
        self.broken[handle.number] += 1
        self.broke_at[handle.number] = now
        self.unfetched.add(handle)
        if now < self.went:
            return "broke", ConnectionRefusedError("refused"), "the worker b", "b", 0.0, False
        fresh, self.said = self.says and not self.said, True
        return "broke", ConnectionResetError("reset"), None, None, 0.0, fresh


@pytest.mark.parametrize("says,leaves,comes", [(True, False, True), (False, True, True), (False, False, False)],
                         ids=["the try waited for it", "its worker left", "the same value"])
def test_a_value_computed_again_starts_its_span_afresh(says, leaves, comes):
    """A value whose link broke since before its worker died, computed again
    elsewhere, then broken on another link: the span counts from its first
    break as the new value, which comes once that link is back. The same
    value, breaking all along, still ends the call at the span."""
    clock = FakeClock(4)
    went, back = SPAN - 5.0, SPAN + 5.0
    cluster = ComputedAgain(clock, went, back, says, leaves)
    work = _work.Batch([labelled(6)], 3, None)
    if comes:
        drive(cluster, work)
        assert [r.get_counts() for r in work.results] == [{format(6, "09b"): 3}]
        assert back <= clock.now() <= back + CAP + 0.1, clock.now()
    else:
        with pytest.raises(velorin_dask.WorkLostError) as info:
            drive(cluster, work)
        assert info.value.link == "the scheduler tcp://fake"
        assert SPAN <= clock.now() <= SPAN + CAP + 0.1, clock.now()


@pytest.mark.parametrize("version,digest,warns", [
    ("unknown", None, False), ("9.9.9", None, False), (None, "0123456789ab", True), ("unknown", "0123456789ab", True),
], ids=["a source tree, the same bytes", "another version, the same bytes", "another digest",
        "a source tree of other bytes"])
def test_builds_are_told_apart_by_their_digest(version, digest, warns):
    """A process that imports the package from a source tree has no version
    of its own; the bytes its values depend on say whether it is the same
    build. The warning names both builds, versions too."""
    ours = _tasks.build()
    sender = _tasks.Build(ours.value_format, version or ours.version, digest or ours.digest)
    said = _work.build_warning(sender)
    if not warns:
        assert said is None and _work._another_build(sender) == ""
        return
    assert said == (f"velorin_dask: a worker runs another build of velorin_dask (value format {ours.value_format}, "
                    f"VelorinLib {sender.version}, build {digest}) than the caller (value format "
                    f"{ours.value_format}, VelorinLib {ours.version}, build {ours.digest}); its values may differ "
                    "from this build's")
    assert f"another build of velorin_dask (value format {ours.value_format}, VelorinLib {sender.version}" in \
        _work._another_build(sender)
