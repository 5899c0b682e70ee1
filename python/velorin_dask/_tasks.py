"""What runs on a worker: groups of circuits, whose results or expectation
values go back, and ranges of chunks of shots.

Circuits arrive as pickled bytes; the module loads with them unless the
worker has loaded it already (a worker that imports the main script, or one
in the caller's own process). Where it loads here, the engine's thread limit
is put in the environment first, since OpenMP reads it once, as it loads.
The warnings of a task's runs go back with its results, for the caller to
give. A task runs its units one after the other and returns how many
it did: it stops early once it has run for its time budget or once the
scheduler no longer wants it, and the client hands out whatever is left again.
A task no longer wanted also stops the run in progress, at its next shot or
instruction, so that however long one run takes the worker is soon free.
Nothing here knows Dask: whoever runs a task hands it the check of whether
it is still wanted. A task's value goes back as bytes behind a marker of
the build that made it (see packed), for the caller to load itself.
"""
import contextlib
import functools
import hashlib
import importlib.metadata
import importlib.util
import os
import pickle
import sys
import threading
import time
import warnings

# Each worker thread runs its own circuits, side by side with the others: the
# engine in each keeps to one thread, so a worker of n threads runs n at once.
# A limit the user set is kept.
_ENGINE_THREADS = ("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")


def engine_environment(environ=None):
    """The OpenMP settings a worker's engine loads with: one thread, unless
    the user set otherwise in `environ` (this process's by default)."""
    environ = os.environ if environ is None else environ
    return {name: environ.get(name, "1") for name in _ENGINE_THREADS}


_LOCAL = threading.local()


def _module():
    if "VelorinLib" not in sys.modules:
        for name, value in engine_environment().items():
            os.environ.setdefault(name, value)
    import VelorinLib

    return VelorinLib


# Warnings that runs give in a task are kept for the caller, not shown on the
# worker, whose output a remote cluster's user never sees. The filter lets
# every one through to the hook, so that each task (each call) has its own.
_WARNINGS_FROM = r"velorin_dask\._tasks\Z"


def _show(message, category, filename, lineno, file=None, line=None):
    kept = getattr(_LOCAL, "warnings", None)
    if kept is None:
        _shown_before(message, category, filename, lineno, file, line)
    elif (category, str(message)) not in kept:
        kept.append((category, str(message)))


_shown_before = warnings.showwarning


def _hook_warnings():
    global _shown_before
    if warnings.showwarning is not _show:
        # Hooked again after a user's catch_warnings put its own back.
        _shown_before = warnings.showwarning
        warnings.showwarning = _show
    for action, _, category, module, _ in warnings.filters:
        if action == "always" and category is Warning and getattr(module, "pattern", None) == _WARNINGS_FROM:
            return
    warnings.filterwarnings("always", module=_WARNINGS_FROM)


@contextlib.contextmanager
def _kept_warnings():
    """Yields the list of the distinct (category, text) warnings that this
    thread's runs give meanwhile."""
    kept = []
    _hook_warnings()
    _LOCAL.warnings = kept
    try:
        yield kept
    finally:
        _LOCAL.warnings = None


def _backend(vl):
    # One per worker thread, kept: making one starts and joins a thread, which
    # costs more than a small circuit's run. Never shared between threads, since
    # a backend refuses a synchronous run beside another.
    backend = getattr(_LOCAL, "backend", None)
    if backend is None:
        backend = _LOCAL.backend = vl.BackendV2()
    return backend


# How often a task's watch asks whether the task is still wanted.
_WATCH_SECONDS = 0.1


class _Watch:
    """What a task knows of whether it is still wanted."""

    def __init__(self, wanted):
        self._wanted = wanted
        # Set once the watch has stopped the task's runs.
        self.stopped = False

    def unwanted(self):
        return self.stopped or (self._wanted is not None and not self._wanted())


@contextlib.contextmanager
def _watched(backend, wanted):
    """While a task runs, a thread of its own stops the backend's run in
    progress once `wanted` (what the task is handed to ask whether it is
    still wanted, or None) turns false. It stops again at every look, since a
    stop lands only on a run in progress; the task sees `stopped` and ends."""
    watch = _Watch(wanted)
    if wanted is None:
        yield watch
        return
    finished = threading.Event()

    def look():
        while not finished.wait(_WATCH_SECONDS):
            if watch.unwanted():
                watch.stopped = True
                backend._stop_sync_runs()

    watcher = threading.Thread(target=look, name="velorin_dask watch", daemon=True)
    try:
        watcher.start()
    except RuntimeError:  # no thread to be had: the task stops between runs only
        yield watch
        return
    try:
        yield watch
    finally:
        finished.set()
        watcher.join()


def _options(shots, performance):
    options = {"shots": shots, "mode": "sync", "quiet": True}
    if performance is not None:
        options["performance"] = performance
    return options


def annotated(error, index):
    prefix = f"circuit {index}"
    if error.args and isinstance(error.args[0], str):
        error.args = (f"{prefix}: {error.args[0]}",) + tuple(error.args[1:])
    else:
        error.args = (prefix,) + tuple(error.args)
    return error


def run_circuits(payloads, first, shots, performance, budget, wanted=None):
    """Results of the circuits from the start of `payloads` (circuit `first`
    onwards in the caller's list), each pickled on its own, so that one
    that the caller cannot load is known by its index; the seconds they took
    and the warnings their runs gave. `wanted`: see _watched."""
    return _each_run(payloads, first, _options(shots, performance), budget, wanted, lambda result: result)


def expectation_values(payloads, first, observable, performance, budget, wanted=None):
    """As run_circuits, each circuit run once, but what comes back of each
    is only the expectation value of `observable` (pickled) in the state
    its run left, not the state."""
    terms = pickle.loads(observable)
    return _each_run(payloads, first, _options(1, performance), budget, wanted,
                     lambda result: result.get_expectation_value(terms))


def _each_run(payloads, first, options, budget, wanted, read):
    """What `read` takes from the result of each circuit's run, pickled."""
    vl = _module()
    backend = _backend(vl)
    start = time.monotonic()
    values = []
    with _kept_warnings() as said, _watched(backend, wanted) as watch:
        for offset, payload in enumerate(payloads):
            if watch.stopped or (values and (time.monotonic() - start >= budget or watch.unwanted())):
                break
            try:
                circuit = pickle.loads(payload)
                value = read(backend.run(circuit, **options).result())
                values.append(pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL))
            except Exception as error:
                if watch.stopped:
                    break
                raise annotated(error, first + offset)
    return values, time.monotonic() - start, said


# Seeds below this are named by their decimal digits, as they always were;
# Python's int-to-text conversion refuses longer ones by default.
_DECIMAL_SEEDS = 10**4300
# Digits converted at a time: within the smallest limit Python allows (640).
_DIGITS_AT_A_TIME = 600


def seed_key(seed):
    """The text that names a seed (an int >= 0) in its streams: its decimal
    digits up to 4300 of them, else a hash of its bytes. The same in any
    process, whatever its limit on int-to-text conversion."""
    if seed >= _DECIMAL_SEEDS:
        data = seed.to_bytes((seed.bit_length() + 7) // 8, "little")
        return "bytes:" + hashlib.blake2b(data, digest_size=32).hexdigest()
    pieces = []
    base = 10**_DIGITS_AT_A_TIME
    while seed >= base:
        seed, low = divmod(seed, base)
        pieces.append(f"{low:0{_DIGITS_AT_A_TIME}d}")
    pieces.append(f"{seed:d}")
    return "".join(reversed(pieces))


def chunk_entropy(key, index):
    """The engine's seed words for chunk `index` of a run seeded with the seed
    `key` names: a function of the two alone, so that every chunk draws the
    same shots wherever and beside whatever it runs."""
    digest = hashlib.blake2b(f"velorin_dask {key} {index}".encode("ascii"), digest_size=32).digest()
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


def count_chunks(payload, shots, first, chunks, chunk_shots, performance, seed, budget, wanted=None):
    """Summed counts of chunks `first`, `first` + 1, ... (at most `chunks` of
    them) of a sample of `shots` shots cut into chunks of `chunk_shots`; the
    number of chunks done, the seconds they took and the warnings their runs
    gave come with them. `seed` is a seed's key (see seed_key); without one
    every chunk's run seeds itself afresh. `wanted` is as in run_circuits."""
    vl = _module()
    backend = _backend(vl)
    circuit = pickle.loads(payload)
    start = time.monotonic()
    total = {}
    done = 0
    with _kept_warnings() as said, _watched(backend, wanted) as watch:
        while done < chunks:
            if watch.stopped or (done and (time.monotonic() - start >= budget or watch.unwanted())):
                break
            index = first + done
            options = _options(min(chunk_shots, shots - index * chunk_shots), performance)
            try:
                if seed is None:
                    result = backend.run(circuit, **options).result()
                else:
                    result = backend._run_seeded(circuit, chunk_entropy(seed, index), **options).result()
            except Exception:
                if watch.stopped:
                    break
                raise
            total = add_counts(total, result.get_counts())
            done += 1
    # Sorted here, on the workers, side by side: the client's total then grows
    # in sorted runs.
    part = {key: total[key] for key in sorted(total)}
    return done, part, time.monotonic() - start, said


# How a task's value travels: bumped whenever what a task returns, or the way
# it is wrapped, changes, since a value of another layout may load and then
# be read wrong.
VALUE_FORMAT = 2
_VALUE_MAGIC = b"velorin_dask value "
# Bytes a marker takes at most: what a value of another kind holds there is
# never searched further.
_MARKER_BYTES = 200


class Build:
    """Who made a value: its format, the package's version and a digest of
    the files its values depend on."""

    def __init__(self, value_format, version, digest):
        self.value_format = value_format
        self.version = version
        self.digest = digest

    def text(self):
        return f"{self.value_format} {self.version} {self.digest}"

    def __str__(self):
        return f"value format {self.value_format}, VelorinLib {self.version}, build {self.digest}"


def _module_file():
    """The file of the module, found without loading it (a worker loads it
    with its first circuit), or None."""
    loaded = sys.modules.get("VelorinLib")
    if loaded is not None:
        return getattr(loaded, "__file__", None)
    try:
        found = importlib.util.find_spec("VelorinLib")
    except (ImportError, ValueError):
        return None
    return None if found is None else found.origin


def _files_digest(paths):
    """A digest of the names and bytes of the files `paths`, wherever they
    are: the same files installed anywhere give the same digest, and a byte
    changed in any gives another. A file that cannot be read counts as such."""
    digest = hashlib.blake2b(digest_size=6)
    for name, path in sorted((os.path.basename(path), path) for path in paths):
        try:
            with open(path, "rb") as source:
                data = source.read()
        except OSError:
            data = None
        digest.update(name.encode() + (b"\1" + len(data).to_bytes(8, "little") + data if data is not None
                                       else b"\0"))
    return digest.hexdigest()


@functools.lru_cache(maxsize=None)
def build():
    """This process's Build, worked out once: the digest covers the
    package's own files and the module's, which values depend on."""
    folder = os.path.dirname(os.path.abspath(__file__))
    try:
        paths = [os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".py")]
    except OSError:
        paths = []
    module = _module_file()
    if module:
        paths.append(module)
    try:
        version = importlib.metadata.version("VelorinLib")
    except Exception:  # no metadata (a source tree on the path), or none that reads
        version = "unknown"
    return Build(str(VALUE_FORMAT), version, _files_digest(paths))


def packed(payload):
    """A task's value (pickled bytes) as it travels: behind the marker of
    the build that made it, which the caller reads even where the rest would
    not load."""
    return _VALUE_MAGIC + build().text().encode("ascii") + b"\n" + payload


def unpacked(data):
    """The Build that sent `data` and its payload; (None, None) for what
    carries no marker (a value of an earlier build, or not bytes)."""
    if not isinstance(data, (bytes, bytearray)) or not data.startswith(_VALUE_MAGIC):
        return None, None
    end = data.find(b"\n", len(_VALUE_MAGIC), len(_VALUE_MAGIC) + _MARKER_BYTES)
    parts = bytes(data[len(_VALUE_MAGIC):end]).decode("ascii", "replace").split(" ") if end > 0 else []
    if len(parts) != 3:
        return None, None
    return Build(*parts), memoryview(data)[end + 1:]
