"""What runs on a worker: groups of circuits and ranges of chunks of shots.

Circuits arrive as pickled bytes, so that the module is first imported here,
after the worker's thread limit is in the environment (OpenMP reads it once,
when it loads). A task runs its units one after the other and returns how many
it did: it stops early once it has run for its time budget or once the
scheduler no longer wants it, and the client hands out whatever is left again.
"""
import hashlib
import os
import pickle
import sys
import threading
import time

# Each worker thread runs its own circuits, side by side with the others: the
# engine in each keeps to one thread, so a worker of n threads runs n at once.
_ENGINE_THREADS = "1"

_LOCAL = threading.local()


def _module():
    if "VelorinLib" not in sys.modules and "OMP_THREAD_LIMIT" not in os.environ:
        os.environ["OMP_THREAD_LIMIT"] = _ENGINE_THREADS
    import VelorinLib

    return VelorinLib


def _backend(vl):
    # One per worker thread, kept: making one starts and joins a thread, which
    # costs more than a small circuit's run. Never shared between threads, since
    # a backend refuses a synchronous run beside another.
    backend = getattr(_LOCAL, "backend", None)
    if backend is None:
        backend = _LOCAL.backend = vl.BackendV2()
    return backend


def _still_wanted():
    """A check that is false once the scheduler has released this task: it was
    cancelled, its client left or was lost, or the worker is closing."""
    try:
        from distributed import get_worker
        from distributed.core import Status

        worker = get_worker()
        key = worker.get_current_task()
    except (ImportError, ValueError, KeyError, AttributeError):
        return lambda: True
    closing = {Status.closing, Status.closed, Status.failed, Status.stopping, Status.stopped}

    def wanted():
        # Read from this thread without the worker's loop: a dictionary look-up
        # and an attribute read, each atomic in the interpreter.
        if worker.status in closing:
            return False
        state = worker.state.tasks.get(key)
        return state is not None and state.state not in ("cancelled", "released", "forgotten")

    return wanted


def _options(shots, performance):
    options = {"shots": shots, "mode": "sync", "quiet": True}
    if performance is not None:
        options["performance"] = performance
    return options


def _annotated(error, index):
    prefix = f"circuit {index}"
    if error.args and isinstance(error.args[0], str):
        error.args = (f"{prefix}: {error.args[0]}",) + tuple(error.args[1:])
    else:
        error.args = (prefix,) + tuple(error.args)
    return error


def run_circuits(payloads, first, shots, performance, budget):
    """Results of the circuits from the start of `payloads` (circuit `first`
    onwards in the caller's list), and the seconds they took."""
    vl = _module()
    backend = _backend(vl)
    wanted = _still_wanted()
    options = _options(shots, performance)
    start = time.monotonic()
    results = []
    for offset, payload in enumerate(payloads):
        if results and (time.monotonic() - start >= budget or not wanted()):
            break
        try:
            circuit = pickle.loads(payload)
            results.append(backend.run(circuit, **options).result())
        except Exception as error:
            raise _annotated(error, first + offset)
    return results, time.monotonic() - start


def chunk_entropy(seed, index):
    """The engine's seed words for chunk `index` of a run seeded with `seed`:
    a function of the two numbers only, so that every chunk draws the same
    shots wherever and beside whatever it runs."""
    digest = hashlib.blake2b(f"velorin_dask {seed} {index}".encode("ascii"), digest_size=32).digest()
    return [int.from_bytes(digest[i : i + 4], "little") for i in range(0, len(digest), 4)]


def add_counts(total, part):
    """Adds the counts of `part` into `total` and returns `total`; `part` may be
    changed. New outcomes keep their order in `part`, so totals made of sorted
    parts hold long sorted runs, which make their final sort cheap."""
    if not total:
        return part
    # Most outcomes of a spread-out distribution are new: the look-ups and the
    # insertions then stay inside the dictionary's own code.
    for key in total.keys() & part.keys():
        part[key] += total[key]
    total.update(part)
    return total


def count_chunks(payload, shots, first, chunks, chunk_shots, performance, seed, budget):
    """Summed counts of chunks `first`, `first` + 1, ... (at most `chunks` of
    them) of a sample of `shots` shots cut into chunks of `chunk_shots`; the
    number of chunks done and the seconds they took come with them. Without a
    seed every chunk's run seeds itself afresh."""
    vl = _module()
    backend = _backend(vl)
    wanted = _still_wanted()
    circuit = pickle.loads(payload)
    start = time.monotonic()
    total = {}
    done = 0
    while done < chunks:
        if done and (time.monotonic() - start >= budget or not wanted()):
            break
        index = first + done
        options = _options(min(chunk_shots, shots - index * chunk_shots), performance)
        if seed is None:
            result = backend.run(circuit, **options).result()
        else:
            result = backend._run_seeded(circuit, chunk_entropy(seed, index), **options).result()
        total = add_counts(total, result.get_counts())
        done += 1
    # Sorted here, on the workers, side by side: the client's total then grows
    # in sorted runs.
    part = {key: total[key] for key in sorted(total)}
    return done, part, time.monotonic() - start
