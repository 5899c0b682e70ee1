"""All that velorin_dask asks of Dask, and the only module that asks it.

The rest of the package sees a `Cluster`: it submits tasks, waits for their
values, reads their outcomes, cancels them and reads the workers, all through
Dask's public interface (submit, a future's exception and status, who_has,
the scheduler's gather, cancel, secede, rejoin, plugins, events,
scheduler_info) but for four things Dask shows only in its own code and
state. Those are checked as the package loads, and a warning names what
is lost when they are not there:

- the request by which Dask's direct gather has a worker hand over values
  (get_data): without it the values of a direct client, and of a call made
  inside a task, come through the scheduler;
- whether the task running in a thread is still wanted (read by the task
  itself): without it a cancelled task runs on to the end of its time budget
  and a call made inside a task is not stopped by its task's cancellation;
- why a future was cancelled, and the client's state: without them every
  loss is reported as "cancelled";
- the workers that run in this process: without them a call from a thread
  that a task started (not from the task itself) finds no client of its
  own and needs one passed as `client=`.

The worker side (_tasks) knows nothing of Dask: each task is handed what it
needs of Dask as it starts.
"""
import asyncio
import concurrent.futures
import contextlib
import inspect
import logging
import os
import pickle
import random
import socket
import sys
import tempfile
import threading
import time
import typing
import uuid
import warnings
import weakref

import cloudpickle
import dask
import distributed
from dask.utils import parse_timedelta
from distributed.comm import CommClosedError

from . import _tasks
from ._work import warn_caller

# What the scheduler raises for a task it gave up on: its workers kept dying
# as they ran it; or no worker came within Dask's own no-workers timeout (an
# error of recent versions only).
KILLED_WORKER = distributed.KilledWorker
NO_WORKER = getattr(getattr(distributed, "scheduler", None), "NoWorkerError", ())

# Topics of the package's own events at the scheduler.
_STARTED_TOPIC = "velorin_dask-started"
_JOINED_TOPIC = "velorin_dask-joined"
_DEPARTED_TOPIC = "velorin_dask-departed"
_PLUGIN_NAME = "velorin_dask-workers"


def _task_states_shown():
    """Whether a task can read its own state on its worker, and the names of
    the states in which nobody wants it any more."""
    try:
        from distributed.worker_state_machine import TaskState, TaskStateState
    except ImportError:
        return None
    names = set(typing.get_args(TaskStateState))
    ended = ("cancelled", "released", "forgotten")
    if not set(ended) <= names or "state" not in getattr(TaskState, "__annotations__", {}):
        return None
    if not callable(getattr(distributed.Worker, "get_current_task", None)):
        return None
    return ended


_ENDED_STATES = _task_states_shown()
# Cancellation reasons and client states that tell a loss apart.
_REASONS = {"scheduler-connection-lost": "scheduler lost", "scheduler-restart": "restarted"}
_CLIENT_LOST = ("connecting",)
_CLIENT_CLOSED = ("closing", "closed")
_REASONS_SHOWN = "reason" in getattr(getattr(distributed.client, "FutureCancelledError", None),
                                     "__annotations__", {})

_WORKERS_SHOWN = isinstance(getattr(distributed.Worker, "_instances", None), weakref.WeakSet) and \
    isinstance(getattr(distributed.core, "Status", None), type)

if _ENDED_STATES is None:
    warnings.warn("velorin_dask: this version of distributed does not let a task read its own state: a "
                  "cancelled task runs on to the end of its time budget, and a call made inside a task "
                  "is not stopped when that task is cancelled", RuntimeWarning, stacklevel=2)
if not _REASONS_SHOWN:
    warnings.warn("velorin_dask: this version of distributed does not say why a future was cancelled: "
                  'work lost to a restart or a lost scheduler is reported as "cancelled"',
                  RuntimeWarning, stacklevel=2)
if not _WORKERS_SHOWN:
    warnings.warn("velorin_dask: this version of distributed does not show the workers of a process: a "
                  "call from a thread that a task started needs its client passed as client=",
                  RuntimeWarning, stacklevel=2)


def task_wanted():
    """In a task, a check that is false once the scheduler no longer wants the
    task (it was cancelled, its client left or was lost, its worker closes);
    None outside a task, or where a task cannot read its state."""
    if _ENDED_STATES is None:
        return None
    try:
        worker = distributed.get_worker()
        key = worker.get_current_task()
    except (ValueError, KeyError, AttributeError):
        return None
    return lambda: _task_state(worker, key) not in (None,) + _ENDED_STATES


def _task_state(worker, key):
    # Read from any thread, without the worker's loop: a dictionary look-up
    # and attribute reads, each atomic in the interpreter.
    if getattr(worker, "status", None) != distributed.core.Status.running:
        return None
    state = worker.state.tasks.get(key)
    return None if state is None else state.state


def _tell_started():
    """Logs that the task running in this thread has started."""
    with contextlib.suppress(ValueError, KeyError, AttributeError):
        worker = distributed.get_worker()
        worker.log_event(_STARTED_TOPIC, {"key": str(worker.get_current_task())})


def _task(function, args, tell):
    """What a worker runs for each task of a call: `function` (of the worker
    side, which knows nothing of Dask) handed the check of whether the task is
    still wanted; first it logs that it started where the caller asked. Its
    value goes back as bytes that the call loads itself (see _tasks.packed):
    an error as it loads is then the value's own, never taken for a broken
    link. (Dask too falls back to cloudpickle for what pickle cannot send.)"""
    if tell:
        _tell_started()
    value = function(*args, wanted=task_wanted())
    return _tasks.packed(cloudpickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))


def _worker_said(worker):
    # The scheduler puts its own name of the worker under "worker" as it logs
    # the event; the address is for a message sent any other way.
    return {"id": str(worker.id), "worker": worker.address}


class _Identities(distributed.WorkerPlugin):
    """Tells the scheduler Dask's id of each worker as it takes the plugin,
    and as it closes in good order, that it left: a worker that dies says
    nothing. An address may serve one worker after another; the id is the
    worker's own."""

    idempotent = True

    def setup(self, worker):
        with contextlib.suppress(Exception):
            worker.log_event(_JOINED_TOPIC, _worker_said(worker))

    async def teardown(self, worker):
        message = _worker_said(worker)
        with contextlib.suppress(Exception):
            worker.log_event(_DEPARTED_TOPIC, message)
        # A worker that leaves on a signal may have lost its link to the
        # scheduler first: it says so through a client of its own.
        with contextlib.suppress(Exception):
            async with distributed.Client(worker.scheduler.address, asynchronous=True, timeout=2,
                                          set_as_default=False, name="velorin_dask departure") as client:
                await client.log_event(_DEPARTED_TOPIC, message)


def process_id():
    """Names this process among all machines' (run on workers by client.run)."""
    return socket.gethostname(), os.getpid()


_SAID: "set[str]" = set()


def _say_once(text):
    if text not in _SAID:
        _SAID.add(text)
        warn_caller(text)


def _failed(error):
    done = concurrent.futures.Future()
    done.set_exception(error)
    return done


def _in_background(client, awaitable):
    """Runs what `client` gave for `asynchronous=True` on the client's event
    loop, without waiting for it: a concurrent.futures.Future of its end."""

    async def awaited():
        return await awaitable

    coroutine = awaited()
    try:
        return asyncio.run_coroutine_threadsafe(coroutine, client.loop.asyncio_loop)
    except Exception as error:  # its loop is closed: the client is
        coroutine.close()
        if asyncio.iscoroutine(awaitable):
            awaitable.close()
        return _failed(error)


def _answer(client, value):
    """What a call of `client` gave: an asynchronous client gives something
    to await, run on its loop (never this thread's, see session)."""
    if not inspect.isawaitable(value):
        return value
    return _in_background(client, value).result()


# Per client, its request that every worker take the plugin: asked once (again
# only after a failure), in a thread of its own, since the scheduler answers
# only once every worker has taken it, and a worker whose event loop is held
# (a task that keeps the interpreter lock) takes it only once it is free. No
# call waits for it: a worker tells its id as it takes the plugin.
_REGISTRATIONS: "weakref.WeakKeyDictionary[distributed.Client, concurrent.futures.Future]" = \
    weakref.WeakKeyDictionary()
_REGISTRATIONS_LOCK = threading.Lock()


def _registration(client):
    with _REGISTRATIONS_LOCK:
        registration = _REGISTRATIONS.get(client)
        if registration is not None and not (registration.done() and registration.exception()):
            return registration
        registration = _REGISTRATIONS[client] = concurrent.futures.Future()

    def register():
        try:
            _answer(client, client.register_plugin(_Identities(), name=_PLUGIN_NAME))
        except BaseException as error:  # kept for the calls to say
            registration.set_exception(error)
        else:
            registration.set_result(None)

    try:
        # A daemon: a registration that waits on a held worker never keeps
        # the interpreter from ending.
        threading.Thread(target=register, name="velorin_dask plugin", daemon=True).start()
    except RuntimeError as error:
        registration.set_exception(error)
    return registration


class _Broke(Exception):
    """A try at a value that a fault of a link ended: `link` names the link
    ("the scheduler <address>" or "the worker <address>"), `error` is the
    link's own error; `worker`: the address of the worker at its far end,
    if it is a worker's; `took`: the seconds of the try that the link was
    down; `fresh`: the try waited for the value to be computed (again), so
    that its breaks start afresh."""

    def __init__(self, link, error, worker=None, took=0.0, fresh=False):
        super().__init__(link)
        self.link = link
        self.error = error
        self.worker = worker
        self.took = took
        self.fresh = fresh


# Seconds that a try gives a request before it looks whether the listener it
# waits on, the scheduler's or (for a direct client) the worker's, takes
# connections. Dask's connect keeps trying a listener that refuses, with
# pauses that grow to seconds, up to its connect timeout: this is also how
# long a try takes to see one, so that values come within a pause of its
# return.
ASK_SECONDS = 0.5
# Seconds a worker that is busy handing over other values is given before it
# is asked again, as Dask's own gather waits.
BUSY_SECONDS = 0.15


def _hand_over_shown():
    """Dask's request that a worker hand over values it holds (its get_data,
    as Dask's direct gather makes it), or None where this version does not
    show it as this package calls it."""
    try:
        from distributed.worker import get_data_from_worker
    except ImportError:
        return None
    try:
        names = list(inspect.signature(get_data_from_worker).parameters)
    except (TypeError, ValueError):
        return None
    return get_data_from_worker if names[:3] == ["rpc", "keys", "worker"] and "who" in names else None


_HAND_OVER = _hand_over_shown()
if _HAND_OVER is None:
    warnings.warn("velorin_dask: this version of distributed does not show the workers' own hand-over of "
                  "values: the values of a direct client, and of a call made inside a task, come through "
                  "the scheduler", RuntimeWarning, stacklevel=2)


async def _refusal(address):
    """The error of a plain connection to the listener at `address` (tcp or
    tls), closed at once as it is made: it refuses, or its host cannot be
    reached; None where it takes the connection (a link that is slow or
    silent, which a call waits out), or where the address is of another
    kind. It takes as long as the connection takes: a link busy carrying
    values may hold it up, which says nothing of the listener."""
    scheme, _, place = address.partition("://")
    host, _, port = place.rpartition(":")
    if scheme not in ("tcp", "tls") or not host or not port.isdigit():
        return None
    try:
        _, writer = await asyncio.open_connection(host.strip("[]"), int(port))
    except OSError as error:
        return error
    writer.close()
    return None


async def _answered(request, address):
    """What `request`, made over a connection to the listener at `address`,
    answers. Once it has not answered within ASK_SECONDS, that listener is
    looked at: where a connection to it fails, that error is raised and the
    request cancelled; else the request is waited out, however long the
    link takes (Dask's connect timeout ends one whose connect cannot be
    made)."""
    asking = asyncio.ensure_future(request)
    looking = None
    try:
        await asyncio.wait({asking}, timeout=ASK_SECONDS)
        if not asking.done():
            looking = asyncio.ensure_future(_refusal(address))
            await asyncio.wait({asking, looking}, return_when=asyncio.FIRST_COMPLETED)
            if not asking.done() and looking.result() is not None:
                raise looking.result()
        return await asking
    finally:
        asking.cancel()
        if looking is not None:
            looking.cancel()


def _connect_seconds():
    return parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), "s")


# What a request that gave no value answers.
_NONE = object()


async def _gathered(client, key, scheduler):
    """The value of `key` as the scheduler's gather gives it, or _NONE where
    the scheduler says it could not gather it."""
    answer = await _answered(client.scheduler.gather(keys=[key]), scheduler)
    data = answer.get("data") if isinstance(answer, dict) and answer.get("status") == "OK" else None
    return data[key] if isinstance(data, dict) and key in data else _NONE


async def _handed_over(client, key, worker):
    """The value of `key` as `worker` hands it over to this client (Dask's
    get_data), or _NONE where it holds it no more."""
    while True:
        answer = await _answered(_HAND_OVER(client.rpc, [key], worker, who=None), worker)
        if not isinstance(answer, dict) or answer.get("status") != "busy":
            break
        await asyncio.sleep(BUSY_SECONDS)
    data = answer.get("data") if isinstance(answer, dict) and answer.get("status") == "OK" else None
    return data[key] if isinstance(data, dict) and key in data else _NONE


def _direct(client):
    """Whether values come from the workers to this client, as Dask's own
    gather decides: where the client says so, else inside a task of the
    client's own scheduler."""
    direct = getattr(client, "direct_to_workers", None)
    if direct is not None:
        return bool(direct)
    try:
        worker = distributed.get_worker()
    except ValueError:
        return False
    return getattr(worker.scheduler, "address", None) == getattr(client.scheduler, "address", None)


async def _fetched(client, handle, scheduler, direct):
    """One try at a task's value, on the client's event loop: (its bytes, the
    address of the worker it came from, if straight from one). It waits for the task to end
    without asking for its value; a task's error or cancellation is raised
    as Dask's gather raises it, with no word on any link. The value comes as
    Dask's gather fetches it, one request a try: a direct client (`direct`)
    has a worker that holds it hand it over, and asks the scheduler's gather
    for what no worker handed over; any other asks the scheduler's gather
    alone, and never connects to a worker. Dask's own gather is not called,
    since where the scheduler cannot reach the worker it asks again at once,
    for ever. A fault of a link raises _Broke, which names it, to be tried
    again after a pause; any other error (a request that the cluster's
    settings refuse, say) is raised as it is."""
    key = handle.key
    fresh = False
    while True:
        fresh = fresh or not handle.done()
        await handle.exception()
        status = handle.status
        if status in ("error", "cancelled"):
            return await client.gather(handle)  # raises at once
        if status == "finished":
            break
    link = f"the scheduler {scheduler}"
    began = time.monotonic()

    def broke(link, error, worker=None, scheduled=False):
        # A connect that failed throughout the try (Dask retried it up to
        # its timeout) broke the link all that time; a comm that closed was
        # up until then, however long it was silent. The scheduler's gather
        # says only that it failed: it failed at a connect where it lasted
        # Dask's connect timeout.
        took = time.monotonic() - began
        if isinstance(error, CommClosedError) or (scheduled and took < _connect_seconds()):
            took = 0.0
        return _Broke(link, error, worker, took, fresh)

    failed = None
    if direct and _HAND_OVER is not None:
        try:
            holders = await _answered(client.who_has([handle]), scheduler)
        except OSError as error:
            raise broke(link, error) from None
        held = list(holders.get(key, ()))
        random.shuffle(held)
        for worker in held:
            try:
                value = await _handed_over(client, key, worker)
            except OSError as error:
                failed = (worker, error)
                continue
            if value is not _NONE:
                return value, (worker,)
    try:
        value = await _gathered(client, key, scheduler)
    except OSError as error:
        raise broke(link, error) from None
    if value is not _NONE:
        return value, ()
    # The scheduler names what it could not gather: the workers that hold it
    # say whose link broke.
    try:
        holders = await _answered(client.who_has([handle]), scheduler)
    except OSError as error:
        raise broke(link, error) from None
    held = sorted(holders.get(key, ()))
    if not held:
        # Lost with its worker: Dask computes it again, and a later try waits for that.
        raise _Broke(link, LookupError("no worker holds the value"), fresh=fresh)
    if failed is not None and failed[0] in held:
        raise broke(f"the worker {failed[0]}", failed[1], failed[0])
    worker = held[0]
    error = ConnectionError(f"the scheduler could not gather the value from the worker {worker}")
    raise broke(f"the worker {worker}", error, worker, scheduled=True)


class Cluster:
    """A call's view of Dask through one client."""

    def __init__(self, client):
        self.client = client
        self._holds_a_worker = None
        self._asked_where = None
        self._registration = _registration(client)
        # The fetch of each task's value, started as the task is submitted.
        self._fetches = {}
        # The call's last request to the scheduler made through `_ask`.
        self._asking = None
        self._direct = _direct(client)

    def address(self):
        return getattr(self.client.scheduler, "address", None) or "of this client"

    def _ask(self, call):
        """What `call`, a request to the scheduler, answers; TimeoutError
        after ASK_SECONDS, or at once while the last one has not answered.
        Dask's connect retries a listener that refuses up to its own connect
        timeout: the request waits it out in a thread of its own, one at a
        time, and the call goes on meanwhile."""
        asking = self._asking
        if asking is not None and not asking.done():
            raise TimeoutError("an earlier request to the scheduler has not answered")
        asking = self._asking = concurrent.futures.Future()

        def ask():
            try:
                asking.set_result(_answer(self.client, call()))
            except BaseException as error:  # kept for the call to see
                asking.set_exception(error)

        # A daemon: a request that waits on a listener never holds up the
        # interpreter's end.
        threading.Thread(target=ask, name="velorin_dask request", daemon=True).start()
        return asking.result(timeout=ASK_SECONDS)

    def lost(self, reason=None):
        """The WorkLostError reason for work lost now, or for a cancellation
        that gave `reason`; None while the client is running."""
        # A client of a cluster object closes itself when that cluster shuts down.
        cluster = getattr(self.client, "cluster", None)
        shut_down = getattr(cluster, "status", None) in (distributed.core.Status.closing,
                                                          distributed.core.Status.closed)
        status = self.client.status
        if _REASONS.get(reason) == "scheduler lost" or status in _CLIENT_LOST or shut_down:
            return "scheduler lost"
        if reason in _REASONS:
            return _REASONS[reason]
        if status in _CLIENT_CLOSED:
            return "client closed"
        return None if reason is None else "cancelled"

    def running(self):
        return self.client.status == "running"

    def submit(self, function, args, tell, workers=None):
        """Submits a task; `workers`: addresses to run it on while any of
        them is there (the scheduler's choice otherwise)."""
        # Named after the function, as Dask names a task: one prefix for each
        # kind of task.
        placed = {} if not workers else {"workers": list(workers), "allow_other_workers": True}
        handle = self.client.submit(_task, function, args, tell, key=f"{function.__name__}-{uuid.uuid4().hex}",
                                    **placed)
        self.fetch(handle)
        return handle

    def fetch(self, handle):
        """Starts one try at the task's value (see _fetched). Called again
        for a value whose link broke as it came."""
        self._fetches[handle] = _in_background(self.client, _fetched(self.client, handle, self.address(),
                                                                     self._direct))

    def wait(self, handles, seconds):
        """Those of `handles` whose values (or errors) have come, waiting
        `seconds` at most for one. It needs no thread of the caller's (a call
        may be made on the thread of Dask's done callbacks)."""
        if not handles:
            return []
        fetches = [self._fetches[handle] for handle in handles]
        concurrent.futures.wait(fetches, timeout=seconds, return_when=concurrent.futures.FIRST_COMPLETED)
        return [handle for handle, fetch in zip(handles, fetches) if fetch.done()]

    def outcome(self, handle):
        """What a task that `wait` gave back ended with: ("value", the bytes
        it sent, then the address of the worker it came from where it came
        straight from one), ("error", error, traceback), ("killed", error)
        when its workers kept dying, ("no workers", error), ("cancelled",
        reason), ("broke", error, link, worker, took, fresh) when a link broke
        as its value came (see _Broke), or ("late",) when the client closed or
        lost its scheduler meanwhile. Returned, not raised, so that the
        caller's error carries no context."""
        if handle.cancelled():
            return "cancelled", self._cancel_reason(handle)
        try:
            data = self._fetches[handle].result()
        except concurrent.futures.CancelledError as error:
            return "cancelled", getattr(error, "reason", None)
        except _Broke as broke:
            if not self.running():
                return ("late",)
            error = broke.error
            error.__context__ = None
            return "broke", error.with_traceback(None), broke.link, broke.worker, broke.took, broke.fresh
        except Exception as error:
            # Without this frame, or what the client was handling as it
            # raised: they hold the futures, in a cycle through the error,
            # and with them the tasks at the scheduler.
            error.__context__ = None
            error = error.with_traceback(None)
            if isinstance(error, KILLED_WORKER):
                return "killed", error
            if NO_WORKER and isinstance(error, NO_WORKER):
                return "no workers", error
            if handle.status == "error":
                return "error", error, _answer(self.client, handle.traceback())
            if not self.running():
                # The call sees the cause at its next look.
                return ("late",)
            return "error", error, None
        data, workers = data
        return ("value", data) + workers

    def _cancel_reason(self, handle):
        try:
            _answer(self.client, handle.result(timeout=5))
        except concurrent.futures.CancelledError as error:
            return getattr(error, "reason", "")
        except Exception:
            return ""
        return ""

    def _forget(self, handle):
        fetch = self._fetches.pop(handle, None)
        if fetch is not None:
            # Its request goes with it: the comm it held is closed, not reused.
            with contextlib.suppress(Exception):  # its loop is closed: so is the client
                fetch.cancel()

    def cancel(self, handles):
        handles = list(handles)
        for handle in handles:
            self._forget(handle)
        if handles and self.running():
            # Not waited for: the request may wait on a listener that refuses.
            with contextlib.suppress(Exception):
                _in_background(self.client, self.client.cancel(handles, asynchronous=True))

    def release(self, handle):
        # Released now, not when the future is collected: a frame that an
        # error keeps in a cycle may hold it until a collection.
        self._forget(handle)
        handle.release()

    @staticmethod
    def key(handle):
        return str(handle.key)

    def workers(self):
        """{address: (threads, has a nanny: True, False or None if not
        known)} of the scheduler's workers, or None when it cannot tell."""
        try:
            info = self._ask(lambda: self.client.scheduler_info(n_workers=-1))["workers"]
        except Exception:
            return None
        if any("nanny" not in entry for entry in info.values()):
            _say_once("velorin_dask: the scheduler does not say which workers have a nanny: a call whose "
                      "workers all died waits for others, as it would with none")
        return {address: (entry.get("nthreads", 1), None if "nanny" not in entry else entry["nanny"] is not None)
                for address, entry in info.items()}

    def _told(self, topic):
        """The ids and addresses that workers logged under `topic`, in the
        order logged, or None when the workers cannot tell."""
        registration = self._registration
        # A link that broke as the scheduler sent the plugin (a worker died)
        # leaves it with the scheduler and the other workers.
        if registration.done() and not isinstance(registration.exception(), (type(None), OSError)):
            if self.running():
                _say_once("velorin_dask: the workers did not take the plugin that tells a departure from "
                          "a death: a call whose workers all died waits for others, as it would with none")
            return None
        messages = self._events(topic)
        if messages is None:
            return None
        return [(message["id"], message.get("worker")) for message in messages
                if isinstance(message.get("id"), str)]

    def joined(self):
        """{address: Dask's id of the worker that took the plugin there last},
        or None when the workers cannot tell."""
        told = self._told(_JOINED_TOPIC)
        return None if told is None else {address: worker_id for worker_id, address in told}

    def departed(self):
        """{Dask's id: address} of the workers that said they left in good
        order, or None when the workers cannot tell."""
        told = self._told(_DEPARTED_TOPIC)
        return None if told is None else dict(told)

    def started(self, handles):
        """Whether one of the tasks `handles` (submitted to tell) has started."""
        keys = {self.key(handle) for handle in handles}
        messages = self._events(_STARTED_TOPIC) or ()
        return any(message.get("key") in keys for message in messages)

    def _events(self, topic):
        try:
            events = self._ask(lambda: self.client.get_events(topic))
            return [message for _, message in events if isinstance(message, dict)]
        except Exception:
            return None

    def holds_a_worker(self):
        """Whether this process runs a worker of the cluster (a thread of it
        may hold the last worker thread that the call's tasks could run on),
        or None while the workers have not all answered."""
        here = _holds_a_worker(self.client)
        if here is not None:
            return here
        if self._holds_a_worker is None:
            if self._asked_where is None:
                self._asked_where = _in_background(
                    self.client, self.client.run(process_id, on_error="return", asynchronous=True))
            if self._asked_where.done():
                try:
                    found = self._asked_where.result()
                except Exception:
                    found = {}
                self._holds_a_worker = process_id() in found.values()
        return self._holds_a_worker


def is_client(value):
    return isinstance(value, distributed.Client)


def _on_its_loop(client):
    """Whether this thread runs the event loop of `client`, which would wait
    on itself if the call blocked it."""
    try:
        running = asyncio.get_running_loop()
    except RuntimeError:
        return False
    return bool(client.asynchronous) or getattr(getattr(client, "loop", None), "asyncio_loop", None) is running


def _on_a_workers_loop():
    """Whether this thread runs the event loop of a Dask worker of this
    process (a worker plugin's setup, say): the worker's tasks cannot start
    while the call blocks it."""
    try:
        running = asyncio.get_running_loop()
    except RuntimeError:
        return False
    if not _WORKERS_SHOWN:
        return False
    return any(getattr(getattr(worker, "loop", None), "asyncio_loop", None) is running
               for worker in list(distributed.Worker._instances))


def _loop_text(name, whose):
    return (f"velorin_dask.{name} was called on the event loop of {whose}, which it would block "
            "while it waits for its tasks: call it from another thread, e.g. "
            f"`await asyncio.to_thread(velorin_dask.{name}, ...)`")


def _in_a_task():
    try:
        distributed.get_worker()
    except ValueError:
        return False
    return True


def _seceded():
    """In a task, leaves the worker's thread pool, as Dask asks of tasks that
    wait for other tasks: the thread it leaves runs the call's own tasks, or
    others, meanwhile. False when it could not (it has left already)."""
    try:
        distributed.secede()
    except Exception:
        # Left here: the call must not run inside this clause, or every error
        # it raises would carry this one as its context.
        return False
    return True


class Session(typing.NamedTuple):
    cluster: Cluster
    # Whether the call runs inside a task: its task's cancellation is its own.
    in_task: bool
    # Whether the call may run its work in the calling thread when its tasks
    # find no worker thread: it is made in a process that runs a worker.
    may_run_here: bool


@contextlib.contextmanager
def session(client, name):
    """The Session of a call through `client` (None: the task's worker's, the
    active one, else a local cluster started for the call)."""
    if _on_a_workers_loop():
        raise RuntimeError(_loop_text(name, "a Dask worker"))
    if client is None:
        client = _current_client()
    if client is None:
        with _embedded_client() as embedded:
            yield Session(Cluster(embedded), False, False)
        return
    if _on_its_loop(client):
        raise RuntimeError(_loop_text(name, "its Dask client"))
    if _in_a_task():
        left = _seceded()
        try:
            yield Session(Cluster(client), True, False)
        finally:
            if left:
                distributed.rejoin()
        return
    yield Session(Cluster(client), False, _holds_a_worker(client) is not False)


def _holds_a_worker(client):
    """Whether this process runs a worker of `client`'s scheduler now: known
    here where the workers of the process show; else None, and asked of the
    workers once the call's tasks stall (Cluster.holds_a_worker)."""
    if not _WORKERS_SHOWN:
        return None
    address = getattr(client.scheduler, "address", None)
    return address is not None and address in _schedulers_of_this_process()


def _current_client():
    """In a task, the worker's own client; else the active client; else, in
    a process that runs a Dask worker (a thread a task started), a client of
    that worker's scheduler; else None."""
    try:
        return distributed.get_client()
    except ValueError:
        pass
    # A cluster of our own cannot start inside a worker, nor should it.
    for address in _schedulers_of_this_process():
        return distributed.get_client(address=address)
    return None


def _schedulers_of_this_process():
    if not _WORKERS_SHOWN:
        return []
    return [worker.scheduler.address for worker in list(distributed.Worker._instances)
            if worker.status == distributed.core.Status.running and worker.scheduler is not None]


def no_workers_timeout():
    """Dask's own no-workers timeout in seconds, or None."""
    setting = dask.config.get("distributed.scheduler.no-workers-timeout", None)
    return None if setting is None else parse_timedelta(setting, "s")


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


# Set while the embedded cluster starts its workers: a worker that finds the
# script starting a cluster of its own reports that here and leaves quietly.
_GUARD_REPORT_ENV = "VELORIN_DASK_GUARD_REPORT"
GUARD_TEXT = (
    "velorin_dask's local cluster starts worker processes that import the main script again, "
    "and this script starts the cluster when imported: put the code that calls velorin_dask "
    'under `if __name__ == "__main__":`'
)


@contextlib.contextmanager
def _embedded_client():
    if _importing_main_in_a_child():
        report = os.environ.get(_GUARD_REPORT_ENV)
        if report:
            # A worker of the parent's embedded cluster: the parent says it
            # once. The file is the parent's: a worker started again after
            # the parent removed it (a nanny outlives the call) finds none
            # and makes none.
            with contextlib.suppress(OSError):
                descriptor = os.open(report, os.O_WRONLY | os.O_APPEND)
                try:
                    os.write(descriptor, b"guard\n")
                finally:
                    os.close(descriptor)
            raise SystemExit(1)
        raise RuntimeError(GUARD_TEXT)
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
    raise RuntimeError(GUARD_TEXT)


__all__ = ["Cluster", "Session", "session", "task_wanted", "no_workers_timeout", "is_client", "process_id",
           "GUARD_TEXT", "KILLED_WORKER", "NO_WORKER"]
