import gc
import os
import random
import shutil
import signal
import subprocess

import pytest

import VelorinLib


# One seed for the session's fresh random inputs, drawn by the first process
# and inherited by parallel workers, so that every worker collects the same
# cases; every run ends with a line giving it (SEED_LINE), and
# VELORIN_FRESH_SEED=<seed> repeats a run.
os.environ.setdefault("VELORIN_FRESH_SEED", str(random.SystemRandom().getrandbits(63)))


# The first words of the warning a run gives where outcomes kept per qubit can
# differ from classical bits. An unexpected one fails the test (pyproject.toml);
# a test that builds such programs without the warning being its subject
# expects it or takes this mark.
CONDITION_WARNING = "outcomes are kept per qubit, not in classical bits"
IGNORE_CONDITION_WARNING = pytest.mark.filterwarnings(f"ignore:{CONDITION_WARNING}:UserWarning")


def fresh_seeds(count, salt):
    """`count` seeds new to this session; `salt` keeps two sweeps apart."""
    rng = random.Random(f"{os.environ['VELORIN_FRESH_SEED']}:{salt}")
    return [rng.getrandbits(32) for _ in range(count)]


def sweep_beyond(cases, keep):
    """`cases` as parameters, all past the first `keep` marked as a sweep: the
    sanitized run takes those few through the native code."""
    return [case if i < keep else
            pytest.param(*(case if isinstance(case, tuple) else (case,)), marks=pytest.mark.sweep)
            for i, case in enumerate(cases)]


SEED_LINE = "fresh random inputs: VELORIN_FRESH_SEED={}"


def pytest_report_header(config):
    return [f"VelorinLib from {VelorinLib.__file__}",
            SEED_LINE.format(os.environ["VELORIN_FRESH_SEED"])]


def pytest_terminal_summary(terminalreporter):
    # -q hides the header, and a failing fresh case cannot be repeated without
    # its seed: the summary, which -q keeps, says it again beside the failures.
    terminalreporter.write_line(SEED_LINE.format(os.environ["VELORIN_FRESH_SEED"]))


expected = os.environ.get("VELORIN_EXPECT_BUILD")
if expected and not os.path.abspath(VelorinLib.__file__).startswith(expected):
    raise RuntimeError(f"testing {VelorinLib.__file__}, expected a build from {expected}")


def sigint_at_default():
    """A child's `preexec_fn`: a child of a program that ignores Ctrl-C (a
    background job, nohup, some CI runners) would inherit that, and its
    interpreter would then not turn SIGINT into KeyboardInterrupt. Every child
    that is sent SIGINT starts as if run from a terminal."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def preloaded_library(tmp_path_factory, name, source, *libraries):
    """`source` (C) built as a library for LD_PRELOAD, linked with `libraries`."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip(f"no C compiler to make the {name} library")
    folder = tmp_path_factory.mktemp(name)
    (folder / f"{name}.c").write_text(source)
    library = folder / f"{name}.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(folder / f"{name}.c"),
                    *libraries], check=True, timeout=60)
    return str(library)


def with_preloaded(env, *libraries):
    """`env` with `libraries` preloaded after what it preloads already (the
    sanitizers' runtimes must come first)."""
    return dict(env, LD_PRELOAD=":".join(filter(None, [env.get("LD_PRELOAD"), *libraries])))


# Makes a process see CPU_VIEW CPUs (64 when unset), whatever the machine
# has: the engine sizes its teams by the affinity mask, and the OpenMP
# runtime by the thread's own.
MANY_CORES = r'''
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set) {
  (void)pid;
  const char *view = getenv("CPU_VIEW");
  int count = view ? atoi(view) : 64;
  memset(set, 0, size);
  for (int i = 0; i < count && i < (int)(size * 8); ++i) CPU_SET_S(i, size, set);
  return 0;
}
int pthread_getaffinity_np(pthread_t thread, size_t size, cpu_set_t *set) {
  (void)thread;
  return sched_getaffinity(0, size, set);
}
'''


@pytest.fixture(scope="session")
def many_cores(tmp_path_factory):
    return preloaded_library(tmp_path_factory, "cores", MANY_CORES)


@pytest.fixture
def vl():
    return VelorinLib


@pytest.fixture(autouse=True)
def collect_garbage_first():
    # Register counters are process-wide: objects of earlier tests freed in
    # the middle of a test would move them.
    gc.collect()


def pytest_collection_finish(session):
    # What exists once the tests are collected lives for the whole session:
    # keep it out of every later collection, which then scans only what the
    # tests made since.
    gc.collect()
    gc.freeze()
