# What a user meets with threads, Ctrl-C, interpreter exit, hostile values
# and scarce memory. Cases that end or interrupt an interpreter run in a
# child process, every wait bounded.
import math
import os
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import VelorinLib as vl
from conftest import sigint_at_default

INVALID = "Invalid Parameter passed to the gate instruction."
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def child(body):
    """A child interpreter running `body`, its output read line by line."""
    # Large blocks come from fresh mappings, so an address-space cap is felt by
    # the allocation it is meant for, not absorbed by memory the heap kept.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(body)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=os.path.dirname(os.path.abspath(__file__)),
        env=env,
        preexec_fn=sigint_at_default,
    )


def finish(process, timeout=60):
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"child did not end within {timeout} s:\n{out}\n{err}")
    return out, err


def run_child(body, timeout=60):
    start = time.monotonic()
    out, err = finish(child(body), timeout)
    return out, err, time.monotonic() - start


def interrupt_when_ready(process, settle=1.0):
    """Sends Ctrl-C once the child has printed "ready" and waited `settle` s."""
    line = process.stdout.readline()
    assert line.strip() == "ready", line + process.stderr.read()
    time.sleep(settle)
    process.send_signal(signal.SIGINT)
    return time.monotonic()


# ---- interpreter exit while other threads are inside the module ----

# What three daemon threads each do when the main thread ends: printing
# (also holding the interpreter lock), looking for Ctrl-C, waiting, calling
# back into the interpreter. Each of them takes the lock back again and again.
BUSY_AT_EXIT = {
    "printing run": "vl.BackendV2().run(one, shots=2**31 - 1, mode='sync', quiet=False)",
    "quiet run": "vl.BackendV2().run(one, shots=2**31 - 1, mode='sync', quiet=True)",
    "delay": "vl.BackendV2().run(slow, shots=1, mode='sync')",
    "job_monitor": "vl.job_monitor(job, 0, True)",
    # Prints without a pause once its first two seconds are over.
    "printing job_monitor": "vl.job_monitor(job, -1, False)",
    "wait": "job.wait_for_final_state(0, 0, lambda *a: None)",
    "wait, sleeping callback": "job.wait_for_final_state(0, 0, lambda *a: time.sleep(0.01))",
    "wait, printing callback": "job.wait_for_final_state(0, 0, lambda *a: print(a[1]))",
    "drawing": "while True: one.draw()",
    # Inside the BLAS library most of the time: its exit code must not unmap
    # the buffers of a decomposition in flight.
    "wide run": "vl.BackendV2().run(brickwork(40, 24, 0), shots=1, mode='sync')",
    "dropping a backend": "backend = vl.BackendV2()\n"
    "    running = backend.run(slow, shots=1, mode='async')\n"
    "    while not running.running(): time.sleep(0.01)\n"
    "    del backend  # waits for its running job",
}


@pytest.mark.parametrize("busy", BUSY_AT_EXIT)
def test_the_process_ends_cleanly_whatever_a_daemon_thread_does(busy):
    settle = {"printing job_monitor": 2.5, "wide run": 4.0}.get(busy, 1.0)
    process = child(
        f"""
import sys, threading, time
import VelorinLib as vl
from guard_page_run import brickwork
one = vl.QuantumCircuit(1, 1); one.h(0); one.measure(0, 0)
slow = vl.QuantumCircuit(1, 1); slow.delay(3600, 0, "s"); slow.measure(0, 0)
job = vl.JobV1("x")
def busy():
    {BUSY_AT_EXIT[busy]}
for _ in range(3):
    threading.Thread(target=busy, daemon=True).start()
time.sleep({settle})
sys.stdout.write("end\\n")  # one write: the threads' output may surround it
"""
    )
    out, err = finish(process)
    assert (process.returncode, err) == (0, "")
    assert "end\n" in out


# ---- synchronous runs: the interpreter stays free, Ctrl-C stops them ----

def test_a_synchronous_run_leaves_the_interpreter_to_other_threads():
    qc = vl.QuantumCircuit(1, 1)
    qc.delay(500, 0, "ms")
    qc.measure(0, 0)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    thread = threading.Thread(target=tick)
    thread.start()
    time.sleep(0.05)
    before = len(ticks)
    job = vl.BackendV2().run(qc, shots=1, mode="sync")
    during = len(ticks) - before
    stop.set()
    thread.join(5)
    assert job.status() == vl.JobStatus.DONE and job.result().get_counts() == {"0": 1}
    assert during >= 10  # about 50 ticks in 0.5 s; none while the lock is held


# The stop is looked for in a delay, between shots and between instructions.
LONG_SYNC_RUNS = {
    "delay": "qc = vl.QuantumCircuit(1, 1); qc.delay(3600, 0, 's'); qc.measure(0, 0); shots = 1",
    "shots": "qc = vl.QuantumCircuit(2, 2); qc.h(0); qc.measure([0, 1], [0, 1]); shots = 2**31 - 1",
    # Entangling layers on 16 qubits: each two-qubit gate splits a wide bond.
    "instructions": "qc = vl.QuantumCircuit(16, 16)\n"
    "for _ in range(400):\n"
    "    for q in range(15): qc.rx(0.7, q); qc.cx(q, q + 1)\n"
    "shots = 1",
}


def assert_ctrl_c_stops_a_synchronous_run(kind):
    process = child(
        "import time\nimport VelorinLib as vl\n"
        + LONG_SYNC_RUNS[kind]
        + """
backend = vl.BackendV2()
print("ready", flush=True)
try:
    backend.run(qc, shots=shots, mode="sync")
    print("finished")
except KeyboardInterrupt:
    print("interrupted", flush=True)
    time.sleep(0.1)
    # The backend takes the next run: nothing of the stopped one is left behind.
    small = vl.QuantumCircuit(1, 1); small.x(0); small.measure(0, 0)
    print(backend.run(small, shots=2, mode="sync").result().get_counts())
"""
    )
    sent = interrupt_when_ready(process)
    out, err = finish(process, 30)
    assert out == "interrupted\n{'1': 2}\n", err
    assert time.monotonic() - sent < 10


@pytest.mark.parametrize("kind", sorted(LONG_SYNC_RUNS))
def test_ctrl_c_stops_a_synchronous_run(kind):
    assert_ctrl_c_stops_a_synchronous_run(kind)


@pytest.fixture
def sigint_ignored():
    """This process ignores Ctrl-C, as a background job or nohup does."""
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    yield
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_stops_a_run_started_by_a_program_that_ignores_it(sigint_ignored):
    assert_ctrl_c_stops_a_synchronous_run("delay")


# ---- interpreter exit with jobs running and queued ----

EXIT_REPORT = """
import atexit, time

def report():
    # Runs after the module's own exit handler.
    deadline = time.monotonic() + 10
    while not all(j.in_final_state() for j in jobs) and time.monotonic() < deadline:
        time.sleep(0.01)
    print([str(j.status()) for j in jobs], flush=True)

atexit.register(report)
import VelorinLib as vl
endless = vl.QuantumCircuit(2, 2)
endless.h(0)
endless.measure([0, 1], [0, 1])
backend = vl.BackendV2()
jobs = [backend.run(endless, shots=2**31 - 1, mode="async"),
        backend.run(endless, shots=5, mode="async")]
while not jobs[0].running():
    time.sleep(0.01)
"""

CANCELLED_BOTH = "['JobStatus.CANCELLED', 'JobStatus.CANCELLED']\n"


def test_the_process_ends_while_a_job_runs():
    out, err, took = run_child(EXIT_REPORT + "print('end')\n", timeout=60)
    assert out == "end\n" + CANCELLED_BOTH, err
    assert took < 30


def test_ctrl_c_in_a_wait_ends_the_process():
    process = child(
        EXIT_REPORT
        + """
print("ready", flush=True)
try:
    jobs[0].wait_for_final_state(0, 0, lambda *a: None)
except KeyboardInterrupt:
    print("interrupted", jobs[0].status(), flush=True)
"""
    )
    sent = interrupt_when_ready(process)
    out, err = finish(process, 30)
    assert out == "interrupted JobStatus.RUNNING\n" + CANCELLED_BOTH, err
    assert time.monotonic() - sent < 10


def test_ctrl_c_while_dropping_a_backend_with_a_running_job():
    process = child(
        """
        import time
        import VelorinLib as vl
        qc = vl.QuantumCircuit(1, 1)
        qc.delay(3600, 0, "s")
        backend = vl.BackendV2()
        job = backend.run(qc, shots=1, mode="async")
        while not job.running():
            time.sleep(0.01)
        print("ready", flush=True)
        try:
            del backend  # waits for the running job, as a dropped backend does
            time.sleep(5)
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted", job.status(), job.backend(), flush=True)
        """
    )
    sent = interrupt_when_ready(process)
    out, err = finish(process, 30)
    # The job goes on without its backend until the interpreter exits.
    assert out == "interrupted JobStatus.RUNNING None\n", err
    assert time.monotonic() - sent < 10


def test_dropping_a_backend_still_finishes_its_running_job():
    qc = vl.QuantumCircuit(1, 1)
    qc.delay(300, 0, "ms")
    qc.x(0)
    qc.measure(0, 0)
    backend = vl.BackendV2()
    running = backend.run(qc, shots=2, mode="async")
    queued = backend.run(qc, shots=2, mode="async")
    while not running.running():
        time.sleep(0.001)
    del backend
    assert running.status() == vl.JobStatus.DONE
    assert running.result().get_counts() == {"1": 2}
    assert queued.status() == vl.JobStatus.CANCELLED


# ---- a forked child holding a backend ----

# fork() copies only the calling thread: the child must neither wait for the
# parent's worker nor find a lock held by it, and its own runs must work.
FORK = """
import os, sys, threading, time
import numpy as np
import VelorinLib as vl

def x_on_0(n=3):
    qc = vl.QuantumCircuit(n)
    qc.x(0)
    qc.measure_all()
    return qc

def slow():
    rng = np.random.default_rng(1)
    qc = vl.QuantumCircuit(14)
    qc.reset(0)  # every shot reruns the whole circuit
    for _ in range(6):
        for q in range(14):
            qc.rx(float(rng.uniform(0, 3)), q)
        for q in range(13):
            qc.cx(q, q + 1)
    qc.measure_all()
    return qc

def outcome(job):
    job.wait_for_final_state(60, 0, lambda *args: None)
    return job.status().name, dict(job.result().get_counts())

def settle():  # returns once every other thread sleeps (at most 10 s)
    me = str(threading.get_native_id())
    end = time.monotonic() + 10
    while time.monotonic() < end:
        states = []
        for tid in os.listdir("/proc/self/task"):
            if tid == me:
                continue
            try:
                with open(f"/proc/self/task/{{tid}}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:
                pass  # the thread has ended
        if all(state == "S" for state in states):
            return
        time.sleep(0.01)

backend = vl.BackendV2()
{before}
sys.stdout.flush()
if {settle}:
    settle()
pid = os.fork()
if pid == 0:
{in_child}
    sys.stdout.flush()
    sys.exit(0)
deadline = time.monotonic() + {deadline}
while True:
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        print("child exit", os.waitstatus_to_exitcode(status))
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung")
        break
    time.sleep(0.02)
{after}
"""

def fork_body(before, in_child, after, deadline, settle=True):
    # The sanitizer's allocator and thread registry (GCC 12's) do not hold
    # their locks across fork: a child forked while another thread of the
    # parent is starting or allocating (the backend's worker, just started)
    # can wait for ever, at the latest in its exit. There the parent forks
    # only once its other threads sleep, where the case allows it.
    settle = settle and bool(os.environ.get("VELORIN_EXPECT_BUILD"))
    return FORK.format(
        before=before, in_child=textwrap.indent(in_child, "    "), after=after, deadline=deadline,
        settle=settle,
    )


WAIT_UNTIL_RUNNING = """
running = backend.run(slow(), shots=200)
queued = backend.run(x_on_0(), shots=5)
while running.status() != vl.JobStatus.RUNNING:
    time.sleep(0.01)
"""


@pytest.mark.parametrize(
    "before, in_child, after, expected",
    [
        pytest.param("", "print('child: idle')", "", ["child: idle"], id="idle"),
        pytest.param(
            "job = backend.run(x_on_0(), shots=20); outcome(job)",
            "print('child:', outcome(job))",
            "",
            ["child: ('DONE', {'001': 20})"],
            id="after a run",
        ),
        pytest.param(
            "backend.run(x_on_0(), shots=20, mode='sync')",
            "del backend; print('child: dropped')",
            "",
            ["child: dropped"],
            id="dropping the backend",
        ),
        pytest.param(
            "outcome(backend.run(x_on_0(), shots=20))",
            "print('child:', outcome(backend.run(x_on_0(), shots=7)))\n"
            "print('child:', outcome(backend.run(x_on_0(4), shots=9, mode='sync')))\n"
            "fresh = vl.BackendV2()\n"
            "print('child:', outcome(fresh.run(x_on_0(), shots=3)))\n"
            "del backend, fresh",
            "",
            [
                "child: ('DONE', {'001': 7})",
                "child: ('DONE', {'0001': 9})",
                "child: ('DONE', {'001': 3})",
            ],
            id="runs of its own",
        ),
        pytest.param(
            WAIT_UNTIL_RUNNING,
            "print('child:', running.status().name, queued.status().name)\n"
            "print('child:', outcome(running)[0], outcome(queued))\n"
            "print('child:', running.result().success)\n"
            "print('child:', outcome(backend.run(x_on_0(), shots=4)))\n"
            "del backend",
            "print('parent:', outcome(queued))",
            [
                "child: CANCELLED CANCELLED",
                "child: CANCELLED ('CANCELLED', {})",
                "child: False",
                "child: ('DONE', {'001': 4})",
            ],
            id="jobs running and queued in the parent",
            # The sanitizer's allocator (GCC 12's) does not hold its own locks
            # across fork: a child forked while the parent's worker allocates can
            # wait for ever in its next allocation, before any code of ours runs.
            marks=pytest.mark.skipif(bool(os.environ.get("VELORIN_EXPECT_BUILD")),
                                     reason="the sanitizer's allocator is not fork-safe "
                                            "while other threads allocate"),
        ),
    ],
)
def test_a_forked_child_holding_a_backend_ends(before, in_child, after, expected):
    out, err, _ = run_child(fork_body(before, in_child, after, deadline=60), timeout=120)
    lines = out.splitlines()
    assert [line for line in lines if line.startswith("child")] == expected + ["child exit 0"], err
    if after:
        assert lines[-1] == "parent: ('DONE', {'001': 5})", err


def test_a_forked_child_does_not_wait_for_the_parents_synchronous_run():
    # The run's thread keeps taking the interpreter lock back to look for
    # Ctrl-C; the child, which lacks that thread, must not wait for it at exit
    # (the exit waits up to 10 s for threads it counts as busy).
    before = (
        "threading.Thread(target=lambda: vl.BackendV2().run("
        "slow(), shots=2**31 - 1, mode='sync'), daemon=True).start()\n"
        "time.sleep(0.5)"
    )
    # The run never sleeps: the fork cannot wait for it to.
    out, err, _ = run_child(fork_body(before, "print('child: idle')", "", deadline=8, settle=False))
    assert [line for line in out.splitlines() if line.startswith("child")] == [
        "child: idle",
        "child exit 0",
    ], err


# ---- non-finite gate matrices ----

NON_FINITE = [
    ("rx", (math.nan, 0)),
    ("u", (math.inf, 0.0, 0.0, 0)),
    ("p", (-math.inf, 0)),
    ("crz", (math.nan, 0, 1)),
    ("rzz", (math.inf, 0, 1)),
]


@pytest.mark.parametrize("method, args", NON_FINITE)
def test_a_non_finite_gate_fails_the_run(method, args):
    qc = vl.QuantumCircuit(2, 2)
    qc.h(0)
    getattr(qc, method)(*args)  # recording such a gate is allowed
    qc.measure([0, 1], [0, 1])
    backend = vl.BackendV2()
    with pytest.raises(RuntimeError, match=f"^{INVALID}$"):
        backend.run(qc, shots=4, mode="sync")
    job = backend.run(qc, shots=4, mode="async")
    job.wait_for_final_state(60, 0, lambda *a: None)
    assert job.status() == vl.JobStatus.ERROR
    assert job.result().success is False
    with pytest.raises(RuntimeError, match="Job not completed yet"):
        job.result().data(0)


def test_a_non_finite_gate_that_never_runs_does_not_fail():
    qc = vl.QuantumCircuit(1, 1)
    qc.rx(math.nan, 0).c_if(0, 1)  # bit 0 is never 1 before the measure
    qc.measure(0, 0)
    job = vl.BackendV2().run(qc, shots=3, mode="sync")
    assert job.result().get_counts() == {"0": 3}


# ---- registers ----

def test_the_most_negative_register_size_is_given_back():
    start = vl.QuantumRegister(1)[0]
    reg = vl.QuantumRegister(-(2**31))
    del reg  # its size is given back: the counter wraps around twice
    assert vl.QuantumRegister(1)[0] == start


@pytest.mark.parametrize("size", [2**27, 2**31 - 1])
@pytest.mark.parametrize("method", ["h", "reset", "barrier", "measure", "measure to bits"])
def test_a_huge_register_by_position_is_taken_as_a_list_at_once(method, size):
    qc = vl.QuantumCircuit(3)
    reg = vl.QuantumRegister(size)
    first = reg[0]  # registers take their qubits from a process-wide count
    inside = max(0, min(3 - first, size)) if first >= 0 else 0
    start = time.monotonic()
    if method == "reset":  # skips the qubits beyond the circuit
        assert qc.reset(reg).num_qubits == size
    elif method == "barrier":  # stops at the first qubit beyond the circuit
        assert qc.barrier(reg).num_qubits == inside
    elif method == "measure to bits":  # the register form comes first here
        with pytest.raises(RuntimeError, match=f"^{INVALID}$"):
            qc.measure(reg, vl.ClassicalRegister(2))
    else:
        with pytest.raises(RuntimeError, match=f"^{INVALID}$"):
            getattr(qc, method)(reg)
    assert time.monotonic() - start < 5  # not expanded index by index


def test_a_register_by_position_acts_on_its_qubits():
    reg = vl.QuantumRegister(2)
    first = reg[0]  # registers take their qubits from a process-wide count
    qc = vl.QuantumCircuit(first + 3, 2)
    assert isinstance(qc.x(reg), vl.XGate)
    qc.measure(first, 0)
    qc.measure(first + 1, 1)
    qc.measure(first + 2, 1)
    # Counts keep a character per qubit, the run says, though two share a bit.
    with pytest.warns(UserWarning, match=r"\S+\[1\] is written from several qubits"):
        counts = vl.BackendV2().run(qc, shots=2, mode="sync").result().get_counts()
    assert counts == {"011": 2}


# ---- wait_for_final_state belongs to JobV1 ----

def test_wait_for_final_state_is_a_job_method():
    assert vl.JobV1.wait_for_final_state.__doc__.splitlines()[0] == (
        "wait_for_final_state(self: VelorinLib.JobV1, arg0: float, arg1: float, "
        "arg2: function) -> None"
    )
    with pytest.raises(TypeError):
        vl.JobV1.wait_for_final_state(object(), 0, 0, print)
    job = vl.JobV1("j")
    job.cancel()
    calls = []
    assert job.wait_for_final_state(0, 0, lambda *a: calls.append(a)) is None
    assert calls == [("j", vl.JobStatus.CANCELLED, job)] and calls[0][2] is job


# ---- memory ----

def mem_available():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    pytest.skip("MemAvailable is not reported")


# A child that sizes an engine of `n` qubits, then caps its own address space
# `headroom` bytes above what it uses, as a guard should a check fail.
MEMORY_CHILD = """
import resource, sys
import VelorinLib as vl
n, headroom, readout = {n}, {headroom}, "{readout}"
qc = vl.QuantumCircuit(n)
for q in range(n):
    qc.h(q)
backend = vl.BackendV2()
result = backend.run(qc, shots=1, mode="sync").result()
warm = vl.QuantumCircuit(9)
warm.h(0)
backend.run(warm, shots=1, mode="sync").result().get_densitymatrix()  # starts the threads
try:
    vl.JobV1("x").submit()  # the first C++ exception of the thread sets up its state
except RuntimeError:
    pass
with open("/proc/self/status") as status:
    used = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    getattr(result, readout)(*([0] if readout == "data" else []))
    print("no error")
except MemoryError as error:
    print("MemoryError", error)
except Exception as error:
    print(type(error).__name__, error)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss) // 1024, file=sys.stderr)
"""

needs_plain_memory = pytest.mark.skipif(
    UNDER_ASAN or not sys.platform.startswith("linux"),
    reason="an address-space cap and the sanitizer's shadow memory exclude each other",
)


@needs_plain_memory
@pytest.mark.parametrize("readout", ["get_densitymatrix", "get_probabilities", "data"])
def test_a_read_out_too_large_for_memory_is_refused_before_it_allocates(readout):
    # The smallest register whose read-out, with its copies and the lists
    # built from it, exceeds the free memory. The native buffer alone fits.
    if readout == "get_probabilities":
        n = next(n for n in range(16, 40) if 2**n * 112 > mem_available())
    else:
        n = next(n for n in range(6, 17) if 4**n * 56 > mem_available())
        if n > 16 and readout == "data":
            pytest.skip("more free memory than data() can ever need")
    out, err, took = run_child(
        MEMORY_CHILD.format(n=n, headroom=2**30, readout=readout), timeout=120
    )
    assert out == "MemoryError bad allocation\n", err
    grown_mib = int(err.strip().splitlines()[-1])
    assert grown_mib < 256  # refused before anything large was allocated


@needs_plain_memory
@pytest.mark.parametrize(
    "readout, headroom",
    [
        ("get_densitymatrix", 180 * 2**20),  # matrix and rows fit, the lists do not
        ("data", 180 * 2**20),
        ("get_probabilities", 64 * 2**20),
        ("get_statevector", 1 * 2**20),
    ],
)
def test_an_allocation_that_fails_in_a_read_out_is_a_memory_error(readout, headroom):
    n = 16 if readout in ("get_probabilities", "get_statevector") else 11
    if readout == "get_probabilities":
        n = 22
    out, err, _ = run_child(MEMORY_CHILD.format(n=n, headroom=headroom, readout=readout))
    assert out == "MemoryError bad allocation\n", err


@needs_plain_memory
@pytest.mark.parametrize("readout", ["get_statevector", "data"])
@pytest.mark.parametrize("n", [17, 20])
def test_the_state_vector_limit_is_refused_however_little_memory_is_left(readout, n):
    # With 1 MiB left, a state vector of 20 qubits would not fit: the limit is still what the
    # caller hears of.
    out, err, _ = run_child(MEMORY_CHILD.format(n=n, headroom=2**20, readout=readout))
    assert out == "RuntimeError State Vector is supported only for 16 qubits or less.\n", err


# Copying transformations repeated until an address-space cap stops them: the
# last one fails as MemoryError before it changes the circuit, and the
# process lives on. Nested circuits double with each compose or append.
TRANSFORM_LOOP = """
import resource
import VelorinLib as vl
nested = {nested}
qc = vl.QuantumCircuit(60)
for layer in range(20):
    for q in range(60):
        qc.rx(0.1 * layer, q)
    for q in range(layer % 2, 59, 2):
        qc.cx(q, q + 1)
if nested:
    for _ in range(3):
        qc.compose(qc, inplace=True)
everything = list(range(60))
kept = []
steps = {{
    "compose": lambda: qc.compose(qc, inplace=True),
    "compose gate": lambda: qc.compose(qc.to_gate(), everything, inplace=True),
    "append": lambda: qc.append(qc, everything, list(range(qc.num_clbits))),
    "to_gate": lambda: qc.append(qc.to_gate(), everything, []),
    "copy": lambda: kept.append(qc.copy()),
    "inverse": lambda: kept.append(qc.inverse()),
    "reverse_ops": lambda: kept.append(qc.reverse_ops()),
    "reverse_bits": lambda: kept.append(qc.reverse_bits()),
    "control": lambda: kept.append(qc.control(1)),
}}
step = steps["{step}"]
def shape():
    return qc.size(), qc.num_nonlocal_gates(), len(qc.count_ops())
with open("/proc/self/status") as status:
    used = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + 2**30, resource.RLIM_INFINITY))
outcome = "no MemoryError"
try:
    for _ in range(10**6):
        before = shape()
        step()
except MemoryError:
    outcome = "MemoryError"
kept.clear()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(outcome, shape() == before)
bell = vl.QuantumCircuit(2)
bell.h(0)
bell.cx(0, 1)
print([round(abs(a) ** 2, 6) for a in vl.BackendV2().run(bell, mode="sync").result().get_statevector()])
"""


@needs_plain_memory
@pytest.mark.parametrize(
    "nested, step",
    [(True, "compose"), (True, "compose gate"), (True, "append"), (True, "to_gate"), (True, "copy")]
    + [(False, step) for step in ("copy", "inverse", "reverse_ops", "reverse_bits", "control")],
)
def test_copying_transformations_until_memory_runs_out(nested, step):
    done = child(TRANSFORM_LOOP.format(nested=nested, step=step))
    out, err = finish(done, timeout=300)
    assert done.returncode == 0, err[-2000:]
    assert out.splitlines() == ["MemoryError True", "[0.5, 0.0, 0.0, 0.5]"], err[-2000:]
