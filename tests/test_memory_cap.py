# Runs under an address-space cap (RLIMIT_AS) set in a child before the
# module loads: whatever the cap, a run ends with its correct result or a
# MemoryError, and the process lives on to run again.
import os
import random
import subprocess
import sys
import textwrap

import pytest

from conftest import fresh_seeds, sweep_beyond
from test_hardening import needs_plain_memory

MIB = 2**20

# A brickwork of rotations and CX layers: its bonds grow to hundreds, so its
# splits go to the BLAS library, and with more than one engine thread its
# layers run side by side. The child prints the probabilities' digest, or
# MemoryError and the probabilities of a small circuit run after it.
CHILD = """
import os, resource, sys
cap, with_numpy = int(sys.argv[1]), sys.argv[2] == "numpy"
if with_numpy:
    import numpy
if cap:
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
try:
    import VelorinLib as vl
except ImportError as error:
    print("ImportError", error)
    sys.exit(0)

def brickwork(n, depth):
    qc = vl.QuantumCircuit(n)
    for layer in range(depth):
        for q in range(n):
            qc.rx(0.3 + 0.1 * q + 0.05 * layer, q)
            qc.rz(0.7 - 0.02 * q * layer, q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    return qc

def probabilities(qc):
    return vl.BackendV2().run(qc, shots=1, mode="sync").result().get_probabilities()

try:
    print("result", " ".join(repr(p) for p in probabilities(brickwork(18, 14))[::997]))
except MemoryError as error:
    print("MemoryError", error)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print("after", " ".join(repr(round(p, 12)) for p in probabilities(brickwork(3, 2))))
"""


def run(cap, threads, numpy=False):
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    env.pop("OMP_NUM_THREADS", None)
    if threads == "serial":
        env["OMP_NUM_THREADS"] = "1"
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD), str(cap), "numpy" if numpy else "-"],
        capture_output=True, text=True, timeout=120, env=env,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    return done.returncode, done.stdout, done.stderr


def small_reference():
    # The 3-qubit brickwork of depth 2 by dense matrices.
    np = pytest.importorskip("numpy")

    def rx(t):
        return np.array([[np.cos(t / 2), -1j * np.sin(t / 2)], [-1j * np.sin(t / 2), np.cos(t / 2)]])

    def rz(t):
        return np.diag([np.exp(-0.5j * t), np.exp(0.5j * t)])

    def on(gate, q, n):  # qubit 0 is the lowest bit
        out = np.eye(1)
        for k in reversed(range(n)):
            out = np.kron(out, gate if k == q else np.eye(2))
        return out

    def cx(c, t, n):
        m = np.zeros((2**n, 2**n))
        for i in range(2**n):
            m[i ^ (1 << t) if i >> c & 1 else i, i] = 1
        return m

    n, state = 3, np.zeros(8, complex)
    state[0] = 1
    for layer in range(2):
        for q in range(n):
            state = on(rx(0.3 + 0.1 * q + 0.05 * layer), q, n) @ state
            state = on(rz(0.7 - 0.02 * q * layer), q, n) @ state
        for q in range(layer % 2, n - 1, 2):
            state = cx(q, q + 1, n) @ state
    return [round(float(p), 12) for p in np.abs(state) ** 2]


@pytest.fixture(scope="module")
def uncapped():
    outcomes = {threads: run(0, threads) for threads in ("serial", "team")}
    for code, out, err in outcomes.values():
        assert code == 0 and out.startswith("result"), err[-2000:]
    assert outcomes["serial"][1] == outcomes["team"][1]
    return outcomes["serial"][1]


# Caps across the band where the splits' library once ended the process (its
# buffers, its pool's stacks, the engine's threads) up to where the run fits,
# with the engine's threads too (their stacks and heaps take much of a cap).
SWEEP = [100, 110, 120, 130, 140, 150, 160, 200, 640]


@needs_plain_memory
@pytest.mark.parametrize("threads", ["serial", "team"])
def test_a_run_under_any_cap_gives_its_result_or_a_memory_error(threads, uncapped):
    small = small_reference()
    seen = set()
    for cap in SWEEP:
        code, out, err = run(cap * MIB, threads)
        assert code == 0, f"cap {cap} MiB: exit {code}\n{err[-2000:]}"
        first = out.split(" ", 1)[0]
        seen.add(first)
        if first == "result":
            assert out == uncapped, f"cap {cap} MiB"
        elif first == "MemoryError":
            lines = out.splitlines()
            assert lines[0] == "MemoryError bad allocation", out + err[-2000:]
            assert [float(p) for p in lines[1].split()[1:]] == pytest.approx(small, abs=1e-10)
        else:
            # The package is installed: the error says what is short instead.
            assert first == "ImportError" and "address space" in out, out + err[-2000:]
            assert "pip install" not in out, out
    assert {"result", "MemoryError"} <= seen


@needs_plain_memory
@pytest.mark.parametrize("threads", ["serial", "team"])
def test_with_another_blas_loaded_a_capped_run_still_ends_cleanly(threads, uncapped):
    # numpy brings its own library and pool: the band moves up.
    pytest.importorskip("numpy")
    base = 100 if threads == "serial" else 400
    for cap in range(base, base + 161, 40):
        code, out, err = run(cap * MIB, threads, numpy=True)
        assert code == 0, f"cap {cap} MiB: exit {code}\n{err[-2000:]}"
        assert out == uncapped or out.startswith(("MemoryError bad allocation\nafter", "ImportError")), (
            f"cap {cap} MiB: {out}{err[-2000:]}"
        )


def output_lines(body):
    """The lines a child running `body` prints; it must end normally."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body)],
        capture_output=True, text=True, timeout=60,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert done.returncode == 0, done.stdout + done.stderr[-2000:]
    return done.stdout.splitlines()


# A backend's worker thread needs room for its stack: with the address space
# capped just above what the process maps, starting one fails.
NO_ROOM_FOR_A_THREAD = """
import resource
import VelorinLib as vl
vl.BackendV2()  # the stack of its thread is cached and reused after
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
kept = []
resource.setrlimit(resource.RLIMIT_AS, (used + 2 * 2**20, resource.RLIM_INFINITY))
try:
    for _ in range(64):
        kept.append(vl.BackendV2())
    print("no error")
except MemoryError as error:
    print("MemoryError", error)
except Exception as error:
    print(type(error).__name__, error)
kept.clear()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
bell = vl.QuantumCircuit(2)
bell.h(0)
bell.cx(0, 1)
print([round(p, 6) for p in vl.BackendV2().run(bell, mode="sync").result().get_probabilities()])
"""


@needs_plain_memory
def test_a_backend_whose_worker_cannot_start_is_a_memory_error():
    assert output_lines(NO_ROOM_FOR_A_THREAD) == ["MemoryError bad allocation", "[0.5, 0.0, 0.0, 0.5]"]


# The heap spent down to its smallest blocks, with room left only in the
# interpreter's own arenas: a refusal thrown in native code must still reach
# Python. The thread's storage for exceptions is made at import, not at its
# first exception, where the loader could only end the process.
HEAP_SPENT = """
import ctypes, resource
import VelorinLib as vl
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
malloc, free = libc.malloc, libc.free
h = vl.QuantumCircuit(2).h
blocks = [0] * 2**20
room = [(i, str(i)) for i in range(100000)]
del room[::2]
count = 0
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 8 * 2**20, resource.RLIM_INFINITY))
for size in (2**16, 2**10, 256, 128, 64, 48, 40, 32, 24, 16):
    while True:
        block = malloc(size)
        if not block:
            break
        blocks[count] = block
        count += 1
try:
    h(5)
    outcome = "no error"
except Exception as error:
    outcome = type(error).__name__
for i in range(count):
    free(blocks[i])
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(outcome)
try:
    h(5)
except RuntimeError as error:
    print(error)
"""


@needs_plain_memory
def test_a_refusal_with_the_heap_spent_is_an_exception():
    # Raising the refusal itself needs memory: MemoryError, and the same
    # call refused as usual once there is room again.
    assert output_lines(HEAP_SPENT) == ["MemoryError", "Invalid Parameter passed to the gate instruction."]


# An asynchronous job that runs out of memory ends in ERROR and says why, as
# the same run made synchronously raises it. (The worker's heap is made with
# its thread, before the limit.)
ASYNC_OUT_OF_MEMORY = """
import resource
import VelorinLib as vl
qc = vl.QuantumCircuit(18, 18)
for layer in range(14):
    for q in range(18):
        qc.rx(0.3 + 0.1 * q + 0.05 * layer, q)
        qc.rz(0.7 - 0.02 * q * layer, q)
    for q in range(layer % 2, 17, 2):
        qc.cx(q, q + 1)
for q in range(18):
    qc.measure(q, q)
backend = vl.BackendV2()
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 4 * 2**20, resource.RLIM_INFINITY))
job = backend.run(qc, shots=500)
job.wait_for_final_state(0, 0, lambda *args: None)
result = job.result()
print(job.status(), result.success, result.to_dict()["success"], result.get_counts())
print(job.error_message())
try:
    backend.run(qc, shots=500, mode="sync")
except Exception as error:
    print(f"{type(error).__name__}: {error}")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
job = backend.run(qc, shots=5)
job.wait_for_final_state(0, 0, lambda *args: None)
print(job.status(), job.error_message())
"""


@needs_plain_memory
def test_an_asynchronous_job_out_of_memory_says_why():
    assert output_lines(ASYNC_OUT_OF_MEMORY) == [
        "JobStatus.ERROR False False {}", "MemoryError: bad allocation",
        "MemoryError: bad allocation", "JobStatus.DONE None"]


# Limits of every kind on what the process maps, set in the child before the
# module loads or after a first run (maybe below what the process holds then),
# before the next runs, one of them maybe on a thread the interpreter starts. The circuit undoes itself (every shot reads all zeros), on
# jobs of their own backends and a synchronous run beside them. Each line the
# child prints is one run's outcome; the last is a small run once the limit
# is lifted.
LIMITED = """
import resource, sys, threading
kind, when, extra, n, depth, jobs = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7])
# The limit, and the field of /proc/self/statm it counts.
LIMIT, FIELD = {"AS": (resource.RLIMIT_AS, 0), "DATA": (resource.RLIMIT_DATA, 5)}[kind]

def set_limit():
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[FIELD]) * resource.getpagesize()
    resource.setrlimit(LIMIT, (max(used + extra * 2**20, 2**20), resource.RLIM_INFINITY))

if when == "import":
    set_limit()
try:
    import VelorinLib as vl
except ImportError as error:
    print("ImportError", error)
    sys.exit(0)

def echo(n, depth):
    qc = vl.QuantumCircuit(n, n)
    layers = [(layer, [0.3 + 0.1 * q + 0.05 * layer for q in range(n)]) for layer in range(depth)]
    for layer, angles in layers:
        for q in range(n):
            qc.rx(angles[q], q)
            qc.rz(0.7 - angles[q], q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    for layer, angles in reversed(layers):
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
        for q in range(n):
            qc.rz(angles[q] - 0.7, q)
            qc.rx(-angles[q], q)
    for q in range(n):
        qc.measure(q, q)
    return qc

def said(counts, n):
    return "echo" if counts == {"0" * n: 8} else f"wrong {counts}"

qc = echo(n, depth)
# Under a limit set before the import, even the first backend may be refused.
backend = None if when == "import" else vl.BackendV2()
if backend is not None:
    backend.run(qc, shots=8, mode="sync").result()  # the engine's threads and buffers made
backends, started, outcome = [], [], []

def synchronous():
    try:
        outcome.append(said(backend.run(qc, shots=8, mode="sync").result().get_counts(), n))
    except MemoryError as error:
        outcome.append(f"MemoryError {error}")

try:
    if backend is None:
        backend = vl.BackendV2()
    for _ in range(jobs):
        backends.append(vl.BackendV2())
    if when != "import":
        set_limit()
    started = [other.run(qc, shots=8) for other in backends]
    if when == "thread":
        # A thread the interpreter starts under the limit calls in.
        caller = threading.Thread(target=synchronous)
        try:
            caller.start()
            caller.join()
        except RuntimeError as error:
            outcome.append("no thread")  # the interpreter's own refusal
    else:
        synchronous()
    print(*outcome)
except MemoryError as error:
    print("MemoryError", error)
for job in started:
    job.wait_for_final_state(0, 0, lambda *args: None)
    print(said(job.result().get_counts(), n) if job.error_message() is None else job.error_message())
resource.setrlimit(LIMIT, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("after", said(vl.BackendV2().run(echo(3, 2), shots=8, mode="sync").result().get_counts(), 3))
"""

# What a run under a limit may end with, besides its result.
CLEAN_FAILURES = ("MemoryError bad allocation", "MemoryError: bad allocation")


def run_limited(kind, when, extra_mib, qubits, depth, jobs, threads, preload=None):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if threads == "serial":
        env["OMP_NUM_THREADS"] = "1"
    if preload:
        env["LD_PRELOAD"] = preload
    args = [kind, when, extra_mib, qubits, depth, jobs]
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(LIMITED), *map(str, args)],
        capture_output=True, text=True, timeout=60, env=env,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    where = f"{args} {threads}: exit {done.returncode}\n{done.stdout}{done.stderr[-2000:]}"
    assert done.returncode == 0, where
    lines = done.stdout.splitlines()
    if lines[0].startswith("ImportError"):
        assert when == "import" and "address space" in lines[0], where
        return lines
    assert lines[-1] == "after echo", where
    assert all(line in ("echo", "no thread", *CLEAN_FAILURES) for line in lines[:-1]), where
    return lines


# The shapes that ended the process: the BLAS library giving up under a data
# limit (and the exit then waiting for itself), and a thread started under a
# limit lowered below what the process holds.
@needs_plain_memory
@pytest.mark.parametrize("threads", ["serial", "team"])
@pytest.mark.parametrize(
    "kind, when, extra_mib",
    [("DATA", "after", 32), ("DATA", "after", -10), ("AS", "after", -40), ("DATA", "import", 120),
     ("AS", "thread", 9), ("DATA", "thread", 12)],
)
def test_a_run_under_any_kind_of_limit_ends_cleanly(kind, when, extra_mib, threads):
    lines = run_limited(kind, when, extra_mib, 24, 16, 2, threads)
    # Below what the process holds, something is refused; just above it,
    # runs that map nothing new (the warm-up left the heap and the buffers
    # they need) may all go through.
    if extra_mib < 0 or when == "import":
        assert set(lines[:-1]) - {"echo"}, lines


# Room for all: under the address-space limit each new thread's heap
# reserves much more than it uses, each thread may hold a BLAS buffer, and a
# many-core machine starts many threads: fewer start where room is short.
@needs_plain_memory
@pytest.mark.parametrize("cores", ["these", "64"])
@pytest.mark.parametrize("kind, extra_mib", [("AS", 1000), ("DATA", 600), ("AS", 300), ("DATA", 300)])
def test_a_run_with_room_under_a_limit_gives_its_result(kind, extra_mib, cores, request):
    preload = request.getfixturevalue("many_cores") if cores == "64" else None
    lines = run_limited(kind, "after", extra_mib, 24, 16, 2, "team", preload)
    assert lines == ["echo"] * 3 + ["after echo"]


def sweep(case):
    """Runs case(rng) for a fixed list of seeds and a few fresh ones; a
    failure names its seed."""
    for seed in list(range(8)) + fresh_seeds(2, case.__name__):
        try:
            case(random.Random(seed))
        except AssertionError as failure:
            raise AssertionError(f"seed {seed}: {failure}") from None


def random_limited_run(rng):
    when = rng.choice(["import", "after", "thread"])
    # The interpreter's own thread needs room for its stack and first
    # allocations: below that it may never start, waiting for ever.
    low = {"import": 0, "after": -60, "thread": 10}[when]
    run_limited(
        rng.choice(["AS", "DATA"]), when, rng.randrange(low, 400),
        rng.randrange(12, 27), rng.randrange(4, 19), rng.randrange(0, 3),
        rng.choice(["serial", "team"]),
    )


@needs_plain_memory
@pytest.mark.sweep
def test_random_limits_and_workloads_end_cleanly():
    sweep(random_limited_run)


# A conversion the interpreter cannot finish for want of memory: iterating a
# huge register builds one integer after another until none can be made.
RUN_OUT_IN_A_CONVERSION = """
import resource, sys
import VelorinLib as vl
register = getattr(vl, sys.argv[1])(int(sys.argv[2]))
how = {"list": list, "tuple": tuple, "comprehension": lambda r: [q for q in r],
       "sorted": sorted, "set": set}[sys.argv[3]]
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + int(sys.argv[4]) * 2**20, resource.RLIM_INFINITY))
try:
    how(register)
    print("no error")
except Exception as error:
    print(type(error).__name__, error)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
small = vl.QuantumRegister(3)
print(next(iter(register)) == register[0], [q - small[0] for q in small])
"""


def expect_memory_error_in_a_conversion(register, size, how, room_mib):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(RUN_OUT_IN_A_CONVERSION), register, str(size), how,
         str(room_mib)],
        capture_output=True, text=True, timeout=60,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    where = f"{register}({size}) {how} in {room_mib} MiB: exit {done.returncode}\n" + (
        done.stdout + done.stderr[-2000:])
    assert done.returncode == 0, where
    lines = done.stdout.splitlines()
    assert lines[0].split(" ", 1)[0] == "MemoryError", where
    assert lines[1:] == ["True [0, 1, 2]"], where


@needs_plain_memory
@pytest.mark.parametrize("register", ["QuantumRegister", "ClassicalRegister"])
@pytest.mark.parametrize("how", ["list", "tuple", "comprehension"])
def test_a_huge_register_out_of_memory_is_a_memory_error(register, how):
    # Room for the list the interpreter sizes first, not for its items.
    expect_memory_error_in_a_conversion(register, 2**24, how, 256)


@needs_plain_memory
@pytest.mark.sweep
def test_random_conversions_out_of_memory_are_memory_errors():
    sweep(lambda rng: expect_memory_error_in_a_conversion(
        rng.choice(["QuantumRegister", "ClassicalRegister", "AncillaRegister"]),
        rng.randrange(2**24, 2**26), rng.choice(["list", "tuple", "comprehension", "sorted", "set"]),
        rng.randrange(8, 200)))


# Calls of the kinds that start teams, one after another in one process: the
# probabilities of a chain (the read-out's helpers), an echo circuit
# whose splits are large (the gate layers' team and the BLAS library), shots
# replayed after a mid-circuit measurement (the replay workers) and an
# asynchronous job (the backend's worker). The limit is set once the module
# has loaded, `extra` MiB beyond what the process then maps; with `fill`,
# every descriptor is then taken. Each line printed is one call's outcome.
SEQUENCE = """
import os, random, resource, sys
kind, extra, fill, steps = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "fill", sys.argv[4:]
LIMIT, FIELD = {"AS": (resource.RLIMIT_AS, 0), "DATA": (resource.RLIMIT_DATA, 5)}[kind]
import VelorinLib as vl

def chain(n):
    qc = vl.QuantumCircuit(n)
    for q in range(n):
        qc.h(q)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    for q in range(n):
        qc.rx(0.1 * q, q)
    return qc

def echo(n, depth, seed):
    rng = random.Random(seed)
    forward = vl.QuantumCircuit(n, n)
    for layer in range(depth):
        for q in range(n):
            forward.u(rng.random() * 3, rng.random() * 3, rng.random() * 3, q)
        for q in range(layer % 2, n - 1, 2):
            forward.cx(q, q + 1)
    qc = vl.QuantumCircuit(n, n)
    qc.compose(forward, inplace=True)
    qc.compose(forward.inverse(), inplace=True)
    qc.measure(range(n), range(n))
    return qc

def brickwork(n, depth):
    qc = vl.QuantumCircuit(n, n)
    for layer in range(depth):
        for q in range(n):
            qc.rx(0.3 + 0.1 * q + 0.05 * layer, q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
        if layer == depth // 2:
            qc.measure(0, 0)
    qc.measure(range(n), range(n))
    return qc

def run(step):
    name, size = step.split(":")
    size = int(size)
    backend = vl.BackendV2()
    if name == "probabilities":
        probabilities = backend.run(chain(size), mode="sync").result().get_probabilities()
        return f"{sum(probabilities):.6f}"
    if name == "echo":
        counts = backend.run(echo(size, size, size), shots=4, mode="sync").result().get_counts()
        return "echo" if counts == {"0" * size: 4} else f"wrong {counts}"
    if name == "replay":
        counts = backend.run(brickwork(size, 10), shots=200, mode="sync").result().get_counts()
        return f"{sum(counts.values())} shots"
    job = backend.run(echo(size, size, size), shots=4)
    job.wait_for_final_state(0, 0, lambda *args: None)
    if job.error_message() is not None:
        return job.error_message()
    return "echo" if job.result().get_counts() == {"0" * size: 4} else "wrong"

with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[FIELD]) * resource.getpagesize()
resource.setrlimit(LIMIT, (used + extra * 2**20, resource.RLIM_INFINITY))
taken = []
if fill:
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    try:
        while True:
            taken.append(os.dup(2))
    except OSError:
        pass
for step in steps:
    try:
        print(step, run(step), flush=True)
    except MemoryError as error:
        print(step, "MemoryError", error, flush=True)
"""

# What a call may end with beside its result.
REFUSED = ("MemoryError bad allocation", "MemoryError: bad allocation")
EXPECTED = {"probabilities": "1.000000", "echo": "echo", "job": "echo", "replay": "200 shots"}


def run_sequence(cores, view, kind, extra_mib, steps, fill=False):
    env = dict(os.environ, LD_PRELOAD=cores, CPU_VIEW=str(view))
    env.pop("OMP_NUM_THREADS", None)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SEQUENCE), kind, str(extra_mib),
         "fill" if fill else "-", *steps],
        capture_output=True, text=True, timeout=60, env=env,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    where = (f"{view} CPUs, {kind} +{extra_mib} MiB{', no descriptor free' if fill else ''}: "
             f"exit {done.returncode}\n{done.stdout}{done.stderr[-2000:]}")
    assert done.returncode == 0, where
    lines = done.stdout.splitlines()
    assert [line.split(" ", 1)[0] for line in lines] == list(steps), where
    outcomes = [line.split(" ", 1)[1] for line in lines]
    for step, outcome in zip(steps, outcomes):
        assert outcome in REFUSED or outcome == EXPECTED[step.split(":")[0]], f"{step}: {where}"
    return outcomes, where


def random_steps(rng, count):
    sizes = {"probabilities": (17, 21), "echo": (14, 19), "replay": (30, 45), "job": (10, 15)}
    return [f"{name}:{rng.randrange(*sizes[name])}"
            for name in (rng.choice(sorted(sizes)) for _ in range(count))]


# With every descriptor taken, the room under the limit is still read: the
# engine's teams and the BLAS library's pool stay within it.
@needs_plain_memory
@pytest.mark.parametrize("view", [16, 64, 128])
@pytest.mark.parametrize("kind, extra_mib", [("AS", 1500), ("DATA", 150)])
def test_calls_with_every_descriptor_taken_end_cleanly(kind, extra_mib, view, many_cores):
    rng = random.Random(fresh_seeds(1, f"descriptors {kind} {view}")[0])
    steps = ["probabilities:20", "echo:18"] + random_steps(rng, 2)
    run_sequence(many_cores, view, kind, extra_mib + rng.randrange(0, 200), steps, fill=True)


# Limits in the band where the teams are cut by the room they leave (their
# threads' stacks and heaps, and under the address-space limit the heap each
# reserves): a call that runs under one limit runs under every larger one,
# however many threads the calls before it started and left idle.
BANDS = {"AS": [3000, 4500, 7000], "DATA": [120, 300, 900]}


@needs_plain_memory
@pytest.mark.parametrize("view", sweep_beyond([64, 16, 128], 1))
@pytest.mark.parametrize("kind", ["AS", "DATA"])
def test_a_call_that_runs_under_a_limit_runs_under_every_larger_one(kind, view, many_cores):
    seed = fresh_seeds(1, f"monotonic {kind} {view}")[0]
    rng = random.Random(seed)
    steps = random_steps(rng, 4)
    limits = sorted(extra + rng.randrange(-extra // 10, extra // 10) for extra in BANDS[kind])
    seen = [run_sequence(many_cores, view, kind, extra, steps) for extra in limits]
    for (smaller, _), (larger, where) in zip(seen, seen[1:]):
        for step, before, after in zip(steps, smaller, larger):
            assert before in REFUSED or after not in REFUSED, f"seed {seed}, {step}: {where}"
    # Each of them fits alone under the largest.
    assert not set(seen[-1][0]) & set(REFUSED), f"seed {seed}: {seen[-1][1]}"
