"""Shared timing helper of the Python benchmarks."""
import os
import time


def best_of(repeats, run):
    """The shortest of `repeats` timed calls of `run`, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def load_average():
    """The system's load averages over 1, 5 and 15 minutes, as one text."""
    return " ".join(f"{load:.2f}" for load in os.getloadavg())
