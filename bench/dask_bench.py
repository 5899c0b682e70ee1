"""velorin_dask against a loop in one process: one line per case, side by side.

- 32 brickwork circuits of 30 qubits and 14 layers: a loop here (its engine
  uses threads of its own), then velorin_dask.run on local clusters of 1, 2
  and 4 single-threaded workers (started beforehand: what is left without
  their start), and on one worker of 2 threads, whose speed-up should be close
  to that of two 1-thread workers; then the same call on the embedded
  cluster, its start included.
- 10 000 GHZ-5 circuits: a loop here against velorin_dask.run on 1 and 2 workers.
- sample of a 20-qubit GHZ circuit against a loop of runs of 10 000 shots.
- sample of 10^6 and 10^7 shots of H on 30 qubits (nearly every shot a new
  outcome), each in a client process of its own: time, and the client's peak
  memory beside the size of the dictionary it returns.
- cancel latency on 2 single-threaded workers for circuits whose every shot
  reruns them whole (a reset first; a chunk of 10 000 shots of the 14 x 10
  one takes about a minute on one core): the seconds from Ctrl-C in sample,
  or from a cancel by a second client, until a small batch has come back.

BENCH_QUICK=1 runs a quarter of each workload.
"""
import _thread
import logging
import math
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np

import VelorinLib as vl

try:
    import distributed
    import velorin_dask
except ImportError as error:
    velorin_dask = None
    MISSING = str(error)


def brickwork(n, depth, seed, reset=False):
    """With `reset`, a reset first: every shot reruns the whole circuit."""
    rng = np.random.default_rng(seed)
    qc = vl.QuantumCircuit(n)
    if reset:
        qc.reset(0)
    for layer in range(depth):
        for q in range(n):
            qc.u(*(float(a) for a in rng.uniform(-math.pi, math.pi, 3)), q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    qc.measure_all()
    return qc


def executing(client):
    return sum(client.run(lambda dask_worker: dask_worker.state.executing_count).values())


def interrupt_main(client):
    _thread.interrupt_main()


def cancel_from_a_second_client(client):
    with distributed.Client(client.scheduler.address, set_as_default=False) as other:
        keys = other.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.tasks))
        other.cancel([distributed.Future(key, other) for key in keys], force=True)


def cancel_latency(client, circuit, cancel):
    """Seconds from `cancel`, once every worker runs a chunk, until a small
    batch has come back; on this (the main) thread, which Ctrl-C reaches."""
    marks = {}

    def cancel_when_busy():
        threads = sum(client.nthreads().values())
        while executing(client) < threads:
            time.sleep(0.02)
        time.sleep(1.0)
        marks["cancel"] = time.perf_counter()
        cancel(client)

    helper = threading.Thread(target=cancel_when_busy)
    helper.start()
    try:
        velorin_dask.sample(circuit, shots=10**9, client=client, progress=False)
    except (KeyboardInterrupt, velorin_dask.WorkLostError):
        pass
    helper.join()
    results = velorin_dask.run([ghz(3)] * 4, shots=50, client=client, progress=False)
    assert all(set(r.get_counts()) <= {"000", "111"} for r in results)
    return time.perf_counter() - marks["cancel"]


def ghz(n):
    qc = vl.QuantumCircuit(n)
    qc.h(0)
    for q in range(n - 1):
        qc.cx(q, q + 1)
    qc.measure_all()
    return qc


def timed(call):
    start = time.perf_counter()
    value = call()
    return time.perf_counter() - start, value


def local_loop(circuits, shots):
    backend = vl.BackendV2()
    return [backend.run(c, shots=shots, mode="sync", quiet=True).result() for c in circuits]


def cluster(workers, threads):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=threads, dashboard_address="127.0.0.1:0",
                                    host="127.0.0.1", silence_logs=logging.CRITICAL)


def on_cluster(workers, threads, call):
    """Seconds `call(client)` takes on a cluster started beforehand and warmed
    up by one call."""
    with cluster(workers, threads) as running, distributed.Client(running, set_as_default=False) as client:
        call(client)
        return timed(lambda: call(client))


# The client of a sample, in a process of its own so that its memory is its own.
SAMPLE_CLIENT = textwrap.dedent(
    """
    import sys, threading, time
    import distributed, psutil
    import VelorinLib as vl
    import velorin_dask

    shots = int(sys.argv[2])
    qc = vl.QuantumCircuit(30)
    for q in range(30):
        qc.h(q)
    qc.measure_all()
    process = psutil.Process()
    with distributed.Client(sys.argv[1], set_as_default=False) as client:
        velorin_dask.sample(qc, shots=10**5, client=client, progress=False)
        base = process.memory_info().rss
        peak = [base]
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                peak[0] = max(peak[0], process.memory_info().rss)
                time.sleep(0.005)

        watcher = threading.Thread(target=watch)
        watcher.start()
        start = time.perf_counter()
        counts = velorin_dask.sample(qc, shots=shots, client=client, progress=False)
        seconds = time.perf_counter() - start
        stop.set()
        watcher.join()
        held = process.memory_info().rss - base
        assert sum(counts.values()) == shots
        size = sys.getsizeof(counts) + sum(sys.getsizeof(key) + sys.getsizeof(value)
                                           for key, value in counts.items())
        print(seconds, peak[0] - base, held, size, len(counts))
    """
)


def sample_in_own_client(address, shots):
    out = subprocess.run([sys.executable, "-c", SAMPLE_CLIENT, address, str(shots)], capture_output=True,
                         text=True, check=True)
    seconds, peak, held, size, keys = out.stdout.split()
    return float(seconds), int(peak), int(held), int(size), int(keys)


def main():
    if velorin_dask is None:
        print(f"dask: skipped ({MISSING})")
        return
    quick = os.environ.get("BENCH_QUICK", "") not in ("", "0")
    cores = len(os.sched_getaffinity(0))
    load = os.getloadavg()[0]
    mib = 1 << 20

    count = 8 if quick else 32
    circuits = [brickwork(30, 14, seed) for seed in range(count)]
    here, _ = timed(lambda: local_loop(circuits, 100))
    batch = lambda client: velorin_dask.run(circuits, shots=100, client=client, progress=False)  # noqa: E731
    seconds = {}
    for workers, threads in [(1, 1), (2, 1), (4, 1), (1, 2)]:
        there, results = on_cluster(workers, threads, batch)
        assert len(results) == count
        seconds[workers, threads] = there
        # The loop's engine uses threads of its own; a worker's keeps to one.
        print(f"dask  run {count} brickwork 30x14, 100 shots, {workers} worker(s) x {threads} thread(s): "
              f"loop {here:7.2f} s, velorin_dask {there:7.2f} s, speed-up {here / there:5.2f} on the loop, "
              f"{seconds[1, 1] / there:5.2f} on one 1-thread worker ({cores} cores, load {load:.1f})")
    print(f"dask  a 2-thread worker against a 1-thread one: {seconds[1, 1] / seconds[1, 2]:5.2f} x "
          f"(two 1-thread workers: {seconds[1, 1] / seconds[2, 1]:5.2f} x)")
    there, _ = timed(lambda: velorin_dask.run(circuits, shots=100, progress=False))
    print(f"dask  run {count} brickwork 30x14, 100 shots, embedded cluster of {cores} workers, its start "
          f"included: velorin_dask {there:7.2f} s, speed-up {here / there:5.2f}")

    small = [ghz(5)] * (2_500 if quick else 10_000)
    here, _ = timed(lambda: local_loop(small, 100))
    for workers in (1, 2):
        there, results = on_cluster(
            workers, 1, lambda client: velorin_dask.run(small, shots=100, client=client, progress=False))
        assert len(results) == len(small)
        print(f"dask  run {len(small)} GHZ-5, 100 shots, {workers} worker(s): loop {here:7.2f} s, "
              f"velorin_dask {there:7.2f} s ({there / here:5.2f} x the loop)")

    shots = 10**7 // (4 if quick else 1)
    chunk = velorin_dask.CHUNK_SHOTS
    circuit = ghz(20)
    here, _ = timed(lambda: local_loop([circuit] * (shots // chunk), chunk))
    workers = min(cores, 4)
    there, counts = on_cluster(
        workers, 1, lambda client: velorin_dask.sample(circuit, shots=shots, client=client, progress=False))
    assert sum(counts.values()) == shots
    print(f"dask  sample GHZ-20, {shots:.0e} shots, {workers} workers: loop {here:7.2f} s, "
          f"velorin_dask {there:7.2f} s, speed-up {here / there:5.2f} ({shots / there:.3g} shots/s)")

    with cluster(workers, 1) as running:
        for shots in (10**6 // (4 if quick else 1), 10**7 // (4 if quick else 1)):
            seconds, peak, held, size, keys = sample_in_own_client(running.scheduler_address, shots)
            print(f"dask  sample H on 30 qubits, {shots:.0e} shots, {workers} workers: {seconds:7.2f} s "
                  f"({shots / seconds:.3g} shots/s), {keys} outcomes; client peak {peak / mib:6.0f} MiB "
                  f"above its start, result {size / mib:6.0f} MiB ({peak / size:4.2f} x), "
                  f"held after {held / mib:6.0f} MiB")

    with cluster(2, 1) as running, distributed.Client(running, set_as_default=False) as client:
        for n, depth in [(14, 10), (12, 8)]:
            circuit = brickwork(n, depth, 11, reset=True)
            shots = 200
            there, _ = timed(lambda: velorin_dask.run([circuit], shots=shots, client=client, progress=False))
            chunk = there * velorin_dask.CHUNK_SHOTS / shots
            for name, cancel in [("Ctrl-C", interrupt_main), ("a second client's cancel", cancel_from_a_second_client)]:
                seconds = cancel_latency(client, circuit, cancel)
                print(f"dask  cancel latency, sample of {n}x{depth} with a reset (a chunk takes about "
                      f"{chunk:4.0f} s on a worker), {name}: the next small batch after {seconds:6.2f} s")


if __name__ == "__main__":
    main()
