# A fork while engines run wide decompositions on other threads: the fork
# waits only for the library calls in flight, the program's other threads run
# meanwhile, the child's own runs are right, and the parent then exits cleanly
# with the runs still going.
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import sigint_at_default
from test_hardening import needs_plain_memory

BUSY_FORK = """
import os, sys, threading, time
import numpy as np
import VelorinLib as vl
from dense_reference import random_circuit, reference_state, record
from guard_page_run import brickwork

ticks = []
def ticker():
    while True:
        ticks.append(time.monotonic())
        time.sleep(0.005)
threading.Thread(target=ticker, daemon=True).start()

# Each run lasts far longer than the test: its splits grow to the widest the
# engine allows, back to back, on the engine's threads.
backends = [vl.BackendV2() for _ in range(2)]
jobs = [b.run(brickwork(40, 24, seed), shots=1) for seed, b in enumerate(backends)]
while any(job.status() != vl.JobStatus.RUNNING for job in jobs):
    time.sleep(0.01)
time.sleep(3)
began = time.monotonic()
pid = os.fork()
if pid == 0:
    # A circuit whose splits go to the library, against a dense reference.
    ops = random_circuit(np.random.default_rng(7), 12, 300)
    qc = vl.QuantumCircuit(12)
    record(qc, ops)
    state = np.array(vl.BackendV2().run(qc, shots=1, mode="sync", quiet=True).result().get_statevector())
    expected = reference_state(12, ops)
    print("child matches the dense state", abs(np.vdot(expected, state)) ** 2 > 1 - 1e-6, flush=True)
    os._exit(0)
forked = time.monotonic()
statuses = [job.status().name for job in jobs]
during = sum(began < t < forked for t in ticks)
_, status = os.waitpid(pid, 0)
print("child exit", os.waitstatus_to_exitcode(status))
print("jobs at fork return", statuses)
print("fork took", forked - began, "ticks meanwhile", during, flush=True)
"""


@pytest.mark.skipif(bool(os.environ.get("VELORIN_EXPECT_BUILD")),
                    reason="the sanitizer's allocator is not fork-safe while other threads allocate")
def test_a_fork_beside_two_busy_engines_waits_for_one_call_and_frees_the_interpreter():
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(BUSY_FORK)],
        capture_output=True, text=True, timeout=600, preexec_fn=sigint_at_default,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    lines = process.stdout.splitlines()
    # The parent exits while both runs are inside the library: its calls in
    # flight end before the library's own exit code unmaps their buffers.
    assert process.returncode == 0, process.stdout + process.stderr[-3000:]
    assert lines[:3] == [
        "child matches the dense state True",
        "child exit 0",
        # The fork came back while both runs went on: it waited for the calls
        # in flight, not for a run to end.
        "jobs at fork return ['RUNNING', 'RUNNING']",
    ], process.stdout + process.stderr[-3000:]
    took, ticks = float(lines[3].split()[2]), int(lines[3].split()[5])
    # Another thread of the program ran while the fork waited (a 5 ms ticker).
    assert ticks >= 1 or took < 0.5, lines[3]


# Under an address-space limit set before the module loads, as `ulimit -v` or
# `prlimit --as` set it: backends loop on asynchronous runs whose splits go to
# the library on the engine's threads, and the program forks again and again,
# each child leaving at once through the interpreter's exit. A child whose
# exit waits for more than a few seconds has hung; it is killed and counted.
FORKS_UNDER_A_LIMIT = """
import os, resource, signal, sys, threading, time
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), resource.RLIM_INFINITY))
import VelorinLib as vl
from guard_page_run import brickwork

stop = False
def loop(seed):
    backend, qc = vl.BackendV2(), brickwork(40, 16, seed)
    while not stop:
        job = backend.run(qc, shots=1)
        while not job.in_final_state():
            time.sleep(0.01)
threads = [threading.Thread(target=loop, args=(seed,), daemon=True) for seed in range(3)]
for thread in threads:
    thread.start()
time.sleep(1)
hung, forks, end = 0, 0, time.monotonic() + float(sys.argv[2])
while time.monotonic() < end and not hung:
    time.sleep(0.05 + 0.1 * (forks % 3))
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    forks += 1
    deadline = time.monotonic() + 5
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            hung += 1
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            break
        time.sleep(0.01)
print("forks", forks, "hung", hung, flush=True)
os._exit(0)
"""


@needs_plain_memory
@pytest.mark.skipif(bool(os.environ.get("VELORIN_EXPECT_BUILD")),
                    reason="the sanitizer's allocator is not fork-safe while other threads allocate")
def test_children_forked_beside_busy_engines_under_an_address_space_limit_exit():
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(FORKS_UNDER_A_LIMIT), str(64 * 2**30), "8"],
        capture_output=True, text=True, timeout=300,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )
    assert process.returncode == 0, process.stdout + process.stderr[-3000:]
    label, forks, label2, hung = process.stdout.split()
    assert (label, label2, hung) == ("forks", "hung", "0"), process.stdout
    assert int(forks) >= 10, process.stdout
