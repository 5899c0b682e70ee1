"""The loop that drives a call: it hands out the work in tasks, a bounded
number at a time, takes their outcomes back, follows the workers, and when
the call's tasks find no worker thread in a process that runs a worker, runs
the work in the calling thread until they can. It sees the cluster only
through a `_dask.Cluster` (tests give it a fake)."""
import random
import sys
import time

from tqdm import tqdm

from ._work import WorkLostError, build_warning, loaded, lost, target, warn_caller

# Tasks in flight per worker thread.
IN_FLIGHT_PER_THREAD = 2
POLL_SECONDS = 0.5
THREADS_REFRESH_SECONDS = 2.0
# Seconds without a worker before a call says that it waits for some.
NO_WORKERS_WARNING_SECONDS = 30.0
# Seconds a call made in a process that runs a worker waits for one of its
# tasks to start before it runs them itself.
STALL_SECONDS = 2.0
# Seconds a worker that left has to say that it left in good order.
DEPARTURE_SECONDS = 1.5
# A value whose link breaks as it comes (a reset; a listener that refuses
# connections; a worker out of reach) is fetched again after a pause:
# BACKOFF_START at its first break, BACKOFF_FACTOR times longer at each next
# one, up to BACKOFF_CAP, less up to BACKOFF_JITTER of it at random, so that
# values that broke together are not all fetched again together; a link
# that broke is tried one value at a time, its tries that pause apart. A
# reset costs a hundredth of a second; a link down for seconds costs a few
# fetches a second, however many values wait on it, not one a millisecond,
# and its values come within half a second of its return. The factor stays
# below 1 / 0.6, so that the pauses of a link that breaks each try with
# probability 0.6 add up to little. The call
# ends once a value's link has kept breaking for LINK_BROKEN_SECONDS with
# nothing of the call coming in that time: three times an outage of 5 s,
# which it rides out with room to spare, and short enough that a link that
# cuts every transfer of that size ends the call well within 30 s (the span,
# one pause and one last try). Some 45 tries fit in the span: that link of
# probability 0.6 ends a call once in 10**10 values.
BACKOFF_START = 0.02
BACKOFF_FACTOR = 1.5
BACKOFF_CAP = 0.5
BACKOFF_JITTER = 0.5
LINK_BROKEN_SECONDS = 15.0
# The rule holds for every link a value crosses, the scheduler's to the
# worker that holds it too; a value that worker's link has kept breaking for
# ELSEWHERE_SECONDS is computed again on the other workers, when there are
# any, and that worker gets none of the call's tasks while others are there:
# a task costs about a second, less than waiting out an outage.
ELSEWHERE_SECONDS = 2.0


class Clock:
    """The time by which the loop reads, waits and draws its jitter: tests
    give one of their own."""

    def __init__(self):
        self._rng = random.Random()

    def now(self):
        return time.monotonic()

    def sleep(self, seconds):
        time.sleep(seconds)

    def jitter(self):
        """A number in [0, 1)."""
        return self._rng.random()


class Workers:
    """What a call knows of the cluster's workers, over its whole length.
    Past `NO_WORKERS_WARNING_SECONDS` without any, one warning names the
    scheduler and the progress bar says so until workers come; past the
    timeout the call gives up. A worker that leaves in good order is not a
    death: the call waits for others as it would with none. Once every worker
    the call saw go has died with work of the call sent out, and none of
    them had a nanny to start it again, nothing will run that work, and the
    call says so at once.

    Workers are told apart by Dask's id of each, which a worker tells as it
    takes the package's plugin, not by their addresses: a worker may take
    the address of one that left. One gone before it could tell its id (it
    died with the call's first tasks) left in good order only if a departure
    from its address was logged during the call."""

    def __init__(self, cluster, work, bar, timeout):
        self.cluster = cluster
        self.work = work
        self.bar = bar
        self.timeout = timeout
        self.since = None
        self.warned = False
        self.shown = False
        # The workers at the last read: address -> [id, or None while not
        # known; whether a nanny starts it again (None: not known)].
        self.present = {}
        # Ids of the workers that left before the call began (read at its
        # first look): none of them is a worker the call sees.
        self.left_before = None
        # Ids of the workers already judged.
        self.judged = set()
        # How many of those gone left in good order or may come back, and how many died.
        self.may_return = 0
        self.died = 0
        # What was out on the cluster as workers died.
        self.sent = set()
        # Workers gone but not yet told apart: (address, id, nanny, when, what was out).
        self.undecided = []

    def threads(self, now, out):
        """Threads of the workers, at least 1; raises once the call gives up.
        `out`: what the tasks in flight plan."""
        workers = self.cluster.workers()
        if workers is None:
            return 1
        if self.left_before is None:
            self.left_before = set(self.cluster.departed() or ())
        for address in self.present.keys() - workers.keys():
            worker_id, nanny = self.present.pop(address)
            self.undecided.append((address, worker_id, nanny, now, list(out)))
        for address, (_, nanny) in workers.items():
            self.present.setdefault(address, [None, nanny])[1] = nanny
        if any(worker_id is None for worker_id, _ in self.present.values()):
            self._name_present()
        if self.undecided:
            self._decide(now)
        if not workers and self.died and not self.may_return and not self.undecided and self.sent:
            running = self.work.named(sorted(self.sent))
            raise WorkLostError("workers died", self.work.done, self.work.total, self.work.unit, running)
        self._count(len(workers), now)
        return max(sum(threads for threads, _ in workers.values()), 1)

    def _claimed(self):
        """Ids that name no worker that the call sees without an id: those of
        the workers present and gone, those judged, and those that left
        before the call."""
        return ({worker_id for worker_id, _ in self.present.values()}
                | {gone[1] for gone in self.undecided} | self.judged | self.left_before)

    def _name_present(self):
        """Gives the workers present the ids they told. An id told at an
        address may be that of a worker that held it before: one that left
        in good order, or one seen already, is no worker present now."""
        joined, departed = self.cluster.joined(), self.cluster.departed()
        if not joined:
            return
        claimed = self._claimed() | set(departed or ())
        for address, entry in self.present.items():
            told = joined.get(address)
            if entry[0] is None and told is not None and told not in claimed:
                entry[0] = told
                claimed.add(told)

    def _decide(self, now):
        """Tells the workers gone for `DEPARTURE_SECONDS` that left in good
        order (or may come back) from those that died: a worker that leaves
        says so, on its way out."""
        due = [gone for gone in self.undecided if now - gone[3] >= DEPARTURE_SECONDS]
        if not due:
            return
        joined, departed = self.cluster.joined() or {}, self.cluster.departed()
        during = None if departed is None else {worker_id: address for worker_id, address in departed.items()
                                                if worker_id not in self.left_before}
        for gone in due:
            self.undecided.remove(gone)
            address, worker_id, nanny, _, out = gone
            # The last worker to tell its id at an address that no worker
            # holds now is the one that went from it, though it came or told
            # its id after the last read saw the address.
            told = joined.get(address) if address not in self.present else None
            if told is not None and told not in self._claimed():
                worker_id = told
            elif worker_id in self.judged:
                worker_id = None
            if worker_id is not None:
                self.judged.add(worker_id)
            if during is None:
                left = True  # the workers cannot tell
            elif worker_id is not None:
                left = worker_id in during
            else:
                left = address in during.values()
            if left or nanny is not False:
                self.may_return += 1
            else:
                self.died += 1
                self.sent.update(out)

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
            raise lost("no workers", self.work)
        if waited >= NO_WORKERS_WARNING_SECONDS and not self.shown:
            address = self.cluster.address()
            if not self.warned:
                limit = "" if self.timeout is None else f"; it gives up after {self.timeout:g} s"
                warn_caller(f"velorin_dask: no workers at the scheduler {address} for {waited:.0f} s: "
                            f"the call waits for some{limit}")
                self.warned = True
            self.bar.set_description_str(f"no workers at {address}")
            self.shown = True

    def refresh_seconds(self):
        # Without workers, or with some gone and not yet told apart, the
        # workers are read at every poll.
        if self.since is None and not self.undecided:
            return THREADS_REFRESH_SECONDS
        return min(THREADS_REFRESH_SECONDS, POLL_SECONDS)


def drive(cluster, work, progress, timeout, wanted, may_run_here, clock=None):
    """Hands out `work` in tasks until all of it has come back; on any failure
    or interrupt the tasks in flight are cancelled. `wanted`: in a task, whether
    that task is still wanted (the call's work goes with it), else None.
    `may_run_here`: the call may run its work in this thread when its tasks
    find no worker thread. `clock`: a Clock (a fresh one by default)."""
    show = sys.stderr.isatty() if progress is None else progress
    bar = tqdm(total=work.total, unit=work.unit, disable=not show, file=sys.stderr)
    in_flight = {}
    try:
        loop = _Loop(cluster, work, bar, in_flight, Workers(cluster, work, bar, timeout), wanted, may_run_here,
                     clock)
        failed = loop.pump()
    except BaseException as error:
        cluster.cancel(in_flight)
        # A call into the client that fails as the client closes or loses its
        # scheduler says so with an error of its own kind.
        if isinstance(error, Exception) and not isinstance(error, WorkLostError) and not cluster.running():
            raise lost(cluster.lost() or "client closed", work) from error
        raise
    finally:
        bar.close()
    if failed is not None:
        cluster.cancel(in_flight)
        failure, trace = failed
        raise failure.with_traceback(trace)


def _grown(pause):
    """The pause after `pause` (0: none yet)."""
    return min(pause * BACKOFF_FACTOR, BACKOFF_CAP) if pause else BACKOFF_START


class _Loop:
    def __init__(self, cluster, work, bar, in_flight, workers, wanted, may_run_here, clock=None):
        self.cluster = cluster
        self.clock = clock or Clock()
        self.work = work
        self.bar = bar
        self.in_flight = in_flight
        self.workers = workers
        self.wanted = wanted
        self.may_run_here = may_run_here
        self.said = set()
        # Values of the call that came, and when the last came (the call's
        # start before any); for each value whose link broke as it came:
        # when its first broken try began, its last pause and the link; and
        # when each value that waits out its pause is fetched again.
        self.came = 0
        self.came_at = self.clock.now()
        self.breaks = {}
        self.paused = {}
        # For each link that broke since a value last came over it: the
        # last pause of a value on it, and when it may be tried next. Tries
        # on a link are that pause apart, so that a link costs a few tries a
        # second, however many values wait on it.
        self.links = {}
        self.link_due = {}
        # The workers whose links kept breaking as values came, by Dask's
        # id (by address while it is not known): tasks go to the others
        # while there are any.
        self.shunned = set()
        # Running the work in this thread, with one task left out on the
        # cluster to tell when its threads are free again.
        self.here = False
        self.warned_here = False

    def pump(self):
        """None once all is done, or the error a task raised and its traceback."""
        cluster, work, in_flight, clock = self.cluster, self.work, self.in_flight, self.clock
        threads, counted = 1, None
        # When a task of the call last came back or was seen started.
        news = clock.now()
        while True:
            reason = cluster.lost()
            if reason is not None:
                raise lost(reason, work)
            if self.wanted is not None and not self.wanted():
                raise lost("cancelled", work)
            now = clock.now()
            if counted is None or now - counted > self.workers.refresh_seconds():
                threads, counted = self.workers.threads(now, in_flight.values()), now
            most = 1 if work.isolating() or self.here else IN_FLIGHT_PER_THREAD * threads
            while len(in_flight) < most:
                task = work.next_task(target(work, threads))
                if task is None:
                    break
                function, args, planned = task
                in_flight[cluster.submit(function, args, self.may_run_here, self._elsewhere())] = planned
            if self.here:
                if self._run_one_here():
                    continue
                news = clock.now()
            if not in_flight:
                return None
            seconds = self._fetch_again(clock.now())
            fetching = [handle for handle in in_flight if handle not in self.paused]
            if fetching:
                done = cluster.wait(fetching, seconds)
            else:
                clock.sleep(seconds)
                done = []
            if not done:
                if self.may_run_here and clock.now() - news >= STALL_SECONDS:
                    news = clock.now()
                    self._stalled()
                continue
            news = clock.now()
            failed = self._take(done)
            if failed is not None:
                return failed

    def _fetch_again(self, now):
        """Fetches again each value whose pause is over, one at a time on a
        link that broke; the seconds to wait before the next is due."""
        seconds = POLL_SECONDS
        for handle, due in sorted(self.paused.items(), key=lambda item: item[1]):
            link = self.breaks[handle][2]
            due = max(due, self.link_due.get(link, due))
            if due <= now:
                del self.paused[handle]
                if link in self.links:
                    self.link_due[link] = now + self.links[link] * (1.0 - BACKOFF_JITTER * self.clock.jitter())
                self.cluster.fetch(handle)
            else:
                seconds = min(seconds, due - now)
        return seconds

    def _stalled(self):
        """None of the call's tasks has come back for a while: when none has
        started either, and this process runs a worker of the cluster (whose
        last thread a task waiting on this call may hold), the work runs here
        until the tasks can run."""
        if self.cluster.started(self.in_flight):
            return
        holds = self.cluster.holds_a_worker()
        if holds is None:  # asked again at the next stall
            return
        if not holds:
            self.may_run_here = False
            return
        self.here = True
        if not self.warned_here:
            self.warned_here = True
            warn_caller(f"velorin_dask: none of the call's tasks started in {STALL_SECONDS:g} s, and this "
                        "process runs a worker of the cluster, whose threads may all wait on this call: "
                        "the call runs its work in this thread until its tasks can run")
        self._give_back_all()

    def _run_one_here(self):
        """Runs the next task in this thread; False when there is none to run
        here, or once the one task on the cluster has started or come back:
        the call then goes back to the cluster."""
        cluster, in_flight = self.cluster, self.in_flight
        if in_flight and (cluster.wait(list(in_flight), 0) or cluster.started(in_flight)):
            self.here = False
            return False
        task = self.work.next_task(target(self.work, 1))
        if task is None:
            if not in_flight:
                return False
            # Only the task on the cluster is left: it is taken back and run here.
            self._give_back_all()
            task = self.work.next_task(target(self.work, 1))
            if task is None:
                return True
        function, args, planned = task
        value = function(*args)
        self.came += 1
        self.came_at = self.clock.now()
        self.bar.update(self.work.accept(planned, value))
        self._say(value[-1])
        return True

    def _take(self, done):
        cluster, work, in_flight = self.cluster, self.work, self.in_flight
        for handle in done:
            if handle not in in_flight:
                continue
            outcome = cluster.outcome(handle)
            kind = outcome[0]
            if kind == "value":
                planned = in_flight.pop(handle)
                broken = self.breaks.pop(handle, None)
                cluster.release(handle)
                # It came over the scheduler's link, over the worker's it
                # came from, and over the one it broke on last.
                came_over = [self._scheduler_link()] + [f"the worker {worker}" for worker in outcome[2:]]
                if broken is not None:
                    came_over.append(broken[2])
                for link in came_over:
                    self.links.pop(link, None)
                    self.link_due.pop(link, None)
                value, sender = loaded(work, planned, outcome[1])
                self.came += 1
                self.came_at = self.clock.now()
                self.bar.update(work.accept(planned, value, sender))
                other = build_warning(sender)
                self._say(value[-1] if other is None else [(UserWarning, other)] + list(value[-1]))
            elif kind == "broke":
                failure = self._broke(handle, *outcome[1:])
                if failure is not None:
                    return failure, None
            elif kind == "killed":
                failure = work.worker_died(in_flight.pop(handle), outcome[1])
                self.breaks.pop(handle, None)
                cluster.release(handle)
                if failure is not None:
                    return failure, None
                # The suspects run alone: the rest waits its turn.
                self._give_back_all()
            elif kind == "error":
                return outcome[1], outcome[2]
            elif kind == "no workers":
                raise lost("no workers", work)
            elif kind == "cancelled":
                raise lost(cluster.lost(outcome[1]) or "cancelled", work)
            # "late": the client closed or lost its scheduler; the next look
            # says which.
        return None

    def _broke(self, handle, error, link=None, worker=None, took=0.0, fresh=False):
        """A link broke as the value of `handle` came: `link` names it (the
        scheduler's by default), `worker` is the address of the worker at
        its far end, if it is a worker's, and the link was down `took`
        seconds of the try (a connect that Dask retried until its timeout).
        The value is fetched again after a pause, or computed again
        elsewhere; the error to raise once its link has kept breaking for
        LINK_BROKEN_SECONDS with nothing of the call coming, else None.
        A value computed again since its last break is a new one: its
        breaks start afresh. That is so where the try waited for it
        (`fresh`), and is taken to be so, once, where the worker it broke
        on last is gone (its task may have run again between two tries;
        a read of the workers that the client's link held up may miss
        them all)."""
        now = self.clock.now()
        if link is None:
            link = self._scheduler_link()
        entry = self.breaks.get(handle)
        if entry is None:
            entry = (now - took, 0.0, link, None, False)
        elif fresh:
            entry = (now - took, 0.0, link, None, entry[4])
        elif not entry[4] and self._gone(entry[3]):
            entry = (now - took, 0.0, link, None, True)
        # `held`: the worker known to hold it, the one it broke on last.
        first, pause, _, held, moved = entry
        if worker is not None:
            held = self._named(worker)
        if worker is not None and (self._named(worker) in self.shunned or now - first >= ELSEWHERE_SECONDS) and \
                self._compute_elsewhere(handle, worker):
            return None
        if now - max(first, self.came_at) < LINK_BROKEN_SECONDS:
            pause = max(_grown(pause), _grown(self.links.get(link, 0.0)))
            self.links[link] = pause
            self.breaks[handle] = (first, pause, link, held, moved)
            self.paused[handle] = now + pause * (1.0 - BACKOFF_JITTER * self.clock.jitter())
            return None
        # Named: every value still missing whose fetch breaks on that link.
        missing = [self.in_flight[other] for other, entry in self.breaks.items()
                   if other is not handle and other in self.in_flight and entry[2] == link]
        work = self.work
        failure = WorkLostError("link broke", work.done, work.total, work.unit,
                                work.values([self.in_flight[handle]] + missing), link)
        failure.__cause__ = error
        return failure

    def _scheduler_link(self):
        return f"the scheduler {self.cluster.address()}"

    def _gone(self, name):
        """Whether the worker named `name` (as _named names it; None: no
        worker) has left the cluster."""
        return name is not None and name not in {self._named(address) for address in self.workers.present}

    def _named(self, address):
        """The worker at `address` as the shunned are named."""
        entry = self.workers.present.get(address)
        return entry[0] if entry is not None and entry[0] is not None else address

    def _others(self, worker=None):
        """The addresses of the workers present, but the shunned and `worker`'s."""
        return [address for address in self.workers.present
                if address != worker and self._named(address) not in self.shunned]

    def _elsewhere(self):
        """The workers to send tasks to, or None for the scheduler's choice."""
        if not self.shunned:
            return None
        return self._others() or None

    def _compute_elsewhere(self, handle, worker):
        """Gives back the work of `handle`, whose value `worker` holds behind
        a link that keeps breaking, and of every other value waiting on that
        link, to be computed again on other workers; False when there is no
        other."""
        if not self._others(worker):
            return False
        self.shunned.add(self._named(worker))
        link = f"the worker {worker}"
        waiting = [other for other, entry in self.breaks.items() if entry[2] == link and other in self.in_flight]
        for other in [handle] + [other for other in waiting if other is not handle]:
            planned = self.in_flight.pop(other)
            self.breaks.pop(other, None)
            self.paused.pop(other, None)
            self.cluster.cancel([other])
            self.work.give_back(planned)
        self.links.pop(link, None)
        self.link_due.pop(link, None)
        return True

    def _give_back_all(self):
        for planned in self.in_flight.values():
            self.work.give_back(planned)
        self.cluster.cancel(self.in_flight)
        self.in_flight.clear()
        self.breaks.clear()
        self.paused.clear()
        self.links.clear()
        self.link_due.clear()

    def _say(self, warned):
        """Gives the caller each warning of the call's runs once."""
        for category, text in warned:
            if (category, text) not in self.said:
                self.said.add((category, text))
                warn_caller(text, category)
