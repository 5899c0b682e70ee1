# A limit on threads never ends the process. Where a pids cgroup or a cap
# on thread creation leaves a host only a few threads to spare as its first
# read-out starts, the read-out runs on the threads that can be had (fewer
# helpers, or the calling thread alone) and is right, as are those
# that follow; once the limit is lifted, the teams are as wide again as
# where there was none. Each host runs in a child of its own, bounded in
# time (thread_limit_host.py).
import json
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

from conftest import fresh_seeds, preloaded_library, sweep_beyond, with_preloaded
from dense_reference import clear_brickwork

HERE = os.path.dirname(os.path.abspath(__file__))

# Refuses pthread_create, as a limit on tasks does (EAGAIN), once `spare`
# threads started after thread_cap(spare) still run; thread_cap(-1) lifts
# it. refusal_times gives the monotonic times of the refusals.
THREAD_CAP = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>

static atomic_int spare = -1;
static atomic_int live;
static pthread_key_t counted;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static double refused_at[256];
static atomic_int refusals;

static void ended(void *value) {
  (void)value;
  atomic_fetch_sub(&live, 1);
}
static void make_key(void) { pthread_key_create(&counted, ended); }

void thread_cap(int threads) {
  pthread_once(&once, make_key);
  atomic_store(&live, 0);
  atomic_store(&spare, threads);
}

int refusal_times(double *times, int most) {
  int count = atomic_load(&refusals);
  if (count > most) count = most;
  for (int i = 0; i < count; ++i) times[i] = refused_at[i];
  return count;
}

struct start {
  void *(*routine)(void *);
  void *argument;
  int counted;
};

static void *begin(void *data) {
  struct start start = *(struct start *)data;
  free(data);
  if (start.counted) pthread_setspecific(counted, (void *)1);
  return start.routine(start.argument);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *argument) {
  static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  if (!real) real = dlsym(RTLD_NEXT, "pthread_create");
  struct start *start = malloc(sizeof *start);
  if (!start) return EAGAIN;
  start->routine = routine;
  start->argument = argument;
  const int cap = atomic_load(&spare);
  start->counted = cap >= 0;
  if (start->counted && atomic_fetch_add(&live, 1) >= cap) {
    atomic_fetch_sub(&live, 1);
    free(start);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int index = atomic_fetch_add(&refusals, 1);
    if (index < 256) refused_at[index] = now.tv_sec + now.tv_nsec * 1e-9;
    return EAGAIN;
  }
  const int status = real(thread, attr, begin, start);
  if (status != 0) {
    if (start->counted) atomic_fetch_sub(&live, 1);
    free(start);
  }
  return status;
}
'''

# A refused start keeps the team threads not had from being tried again
# for this long at least (the module's first quiet span, less slack).
QUIET = 0.2


@pytest.fixture(scope="session")
def thread_cap(tmp_path_factory):
    return preloaded_library(tmp_path_factory, "threadcap", THREAD_CAP, "-ldl", "-pthread")


@pytest.fixture(scope="session")
def cases(tmp_path_factory):
    """A 20-qubit circuit fresh to the session, its dense reference and the
    distance the read-out keeps to it."""
    rng = np.random.default_rng(fresh_seeds(1, "thread limits")[0])
    ops, state, within = clear_brickwork(rng, 20, 4)
    folder = tmp_path_factory.mktemp("thread-limits")
    np.save(folder / "probabilities.npy", np.abs(state) ** 2)
    (folder / "circuit.json").write_text(json.dumps({"probabilities": ops, "tolerance": within}))
    return str(folder)


def pids_hierarchy():
    """The folder of this process's pids cgroup, and whether it is of the
    unified hierarchy; None where none is mounted."""
    with open("/proc/self/mountinfo") as file:
        mounts = [line.split() for line in file]
    with open("/proc/self/cgroup") as file:
        own = dict(line.rstrip("\n").split(":", 2)[1:] for line in file)
    for fields in mounts:
        rest = fields[fields.index("-") + 1:]
        kind, options = rest[0], rest[2].split(",")
        if kind == "cgroup" and "pids" in options:
            return os.path.join(fields[4], own.get("pids", "/").lstrip("/")), False
    for fields in mounts:
        if fields[fields.index("-") + 1] == "cgroup2" and "" in own:
            return os.path.join(fields[4], own[""].lstrip("/")), True
    return None


@pytest.fixture
def pids_cgroup():
    """A pids cgroup of its own for a child to join; skips where none can
    be made (no pids controller, no write access)."""
    found = pids_hierarchy()
    if found is None:
        pytest.skip("no pids cgroup hierarchy mounted")
    parent, unified = found
    folder = os.path.join(parent, f"velorin-thread-limit-{os.getpid()}")
    try:
        if unified:
            with open(os.path.join(parent, "cgroup.subtree_control"), "w") as file:
                file.write("+pids")
        os.mkdir(folder)
    except OSError as error:
        pytest.skip(f"no pids cgroup to be made here: {error}")
    if not os.path.exists(os.path.join(folder, "pids.max")):
        os.rmdir(folder)
        pytest.skip("the new cgroup has no pids controller")
    # A process may join it only where this one may move processes there.
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        with open(os.path.join(folder, "cgroup.procs"), "w") as file:
            file.write(str(sleeper.pid))
    except OSError as error:
        os.rmdir(folder)
        pytest.skip(f"no process can join a new pids cgroup here: {error}")
    finally:
        sleeper.kill()
        sleeper.wait()
    yield folder
    try:
        os.rmdir(folder)  # empty once its child has ended
    except OSError:
        pass


def run_child(script, how, spare, cases, env, timeout):
    """A host script in a child of its own session, ended after `timeout`
    seconds; what it said, and where, for a failure's message."""
    process = subprocess.Popen(
        [sys.executable, script, how, str(spare), cases], cwd=HERE, env=env, text=True,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"{how} {spare}: no end within {timeout} s\n{out}{err[-3000:]}")
    where = f"{how}, {spare} to spare: exit {process.returncode}\n{out}{err[-3000:]}"
    assert process.returncode == 0, where
    return json.loads(out), where


def run_host(how, spare, cases, env, width=0):
    return run_child("thread_limit_host.py", how, spare, cases, dict(env, WIDTH=str(width)), 180)


def host_env(**settings):
    env = dict(os.environ, **settings)
    env.pop("OMP_NUM_THREADS", None)
    return env


def check_under_and_after(said, where, spare, width):
    """The read-outs right; as wide as the threads to spare allow under the
    limit (the reading thread takes one); as wide as
    `width` after it."""
    assert said["teams before"] == 0, where
    assert [outcome for outcome, _ in said["under"]] == ["ok"] * len(said["under"]), where
    expected = min(max(spare - 1, 0), width)
    assert [teams for _, teams in said["under"]] == [expected] * len(said["under"]), where
    assert said["after"] == ["ok", width], where


# The width of the teams with no limit, for each CPU view.
WIDTHS = {}


def unlimited_width(how, cases, env):
    key = (how, env.get("CPU_VIEW"))
    if key not in WIDTHS:
        said, where = run_host(how, "none", cases, env)
        assert said["under"][0][0] == "ok", where
        WIDTHS[key] = said["under"][0][1]
    return WIDTHS[key]


@pytest.mark.parametrize("spare", [1, 2, 3])
def test_a_read_out_under_a_pids_limit_runs_on_the_threads_to_spare(spare, cases, pids_cgroup):
    env = host_env(THREAD_CGROUP=pids_cgroup)
    width = unlimited_width("cgroup", cases, env)
    said, where = run_host("cgroup", spare, cases, env, width)
    check_under_and_after(said, where, spare, width)


@pytest.mark.parametrize("spare", sweep_beyond(list(range(1, 12)), 3))
def test_a_read_out_under_a_cap_on_threads_at_sixteen_cpus(spare, cases, thread_cap, many_cores):
    env = with_preloaded(host_env(THREAD_CAP=thread_cap, CPU_VIEW="16"), many_cores, thread_cap)
    width = unlimited_width("cap", cases, env)
    # Fourteen threads for a team at sixteen CPUs, the caller's among them.
    assert width == 13
    said, where = run_host("cap", spare, cases, env, width)
    check_under_and_after(said, where, spare, width)
    # A refusal is tried again only after a quiet span, whatever the loops
    # meanwhile: later read-outs do not pay for it.
    refusals = said["refusals"]
    assert refusals, where
    assert all(b - a >= QUIET for a, b in zip(refusals, refusals[1:])), where


# Takes the room for threads from the module at moments of its own:
# churn_start(seed) starts a native thread that keeps starting threads that
# live 10-200 us and joining them, churn_stop(counts) ends it and gives how
# many started and were refused; lower_after(path, spare, delay_us) writes
# to `path` (a pids.max) the threads of the process then and `spare` more,
# delay_us microseconds later, from a thread of its own.
RACE = r'''
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static atomic_int stop;
static atomic_long started, refused;
static pthread_t churner;

static void pause_us(long us) {
  struct timespec span = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&span, NULL);
}

static void *brief(void *life) {
  pause_us((long)(size_t)life);
  return NULL;
}

static void *churn(void *data) {
  unsigned seed = (unsigned)(size_t)data;
  while (!atomic_load(&stop)) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, brief, (void *)(size_t)(10 + rand_r(&seed) % 191)) == 0) {
      atomic_fetch_add(&started, 1);
      pthread_join(thread, NULL);
    } else {
      atomic_fetch_add(&refused, 1);
      pause_us(20);
    }
  }
  return NULL;
}

int churn_start(unsigned seed) { return pthread_create(&churner, NULL, churn, (void *)(size_t)seed); }

void churn_stop(long *counts) {
  atomic_store(&stop, 1);
  pthread_join(churner, NULL);
  counts[0] = atomic_load(&started);
  counts[1] = atomic_load(&refused);
}

struct lowering {
  char path[4096];
  int spare;
  long delay_us;
};

static void *lower(void *data) {
  struct lowering *lowering = data;
  pause_us(lowering->delay_us);
  int tasks = 0;
  DIR *folder = opendir("/proc/self/task");
  if (folder) {
    for (struct dirent *entry; (entry = readdir(folder));) tasks += entry->d_name[0] != '.';
    closedir(folder);
  }
  FILE *file = fopen(lowering->path, "w");
  if (file) {
    fprintf(file, "%d", tasks + lowering->spare);
    fclose(file);
  }
  free(lowering);
  return NULL;
}

int lower_after(const char *path, int spare, long delay_us) {
  struct lowering *lowering = calloc(1, sizeof *lowering);
  if (!lowering) return -1;
  strncpy(lowering->path, path, sizeof lowering->path - 1);
  lowering->spare = spare;
  lowering->delay_us = delay_us;
  pthread_t thread;
  const int status = pthread_create(&thread, NULL, lower, lowering);
  if (status != 0) {
    free(lowering);
    return status;
  }
  return pthread_detach(thread);
}
'''


@pytest.fixture(scope="session")
def race(tmp_path_factory):
    return preloaded_library(tmp_path_factory, "race", RACE, "-pthread")


def run_race(how, spare, cases, env):
    """thread_race_host.py in a child bounded in time; its read-outs."""
    said, where = run_child("thread_race_host.py", how, spare, cases, env, 120)
    assert said["outcomes"] and all(outcome == "ok" for outcome in said["outcomes"]), where
    return said


def race_env(pids_cgroup, race, many_cores, view, **settings):
    env = with_preloaded(host_env(THREAD_CGROUP=pids_cgroup, RACE=race, CPU_VIEW=str(view)),
                         many_cores)
    return dict(env, **{name: str(value) for name, value in settings.items()})


# Whatever takes a task between two starts of the module's threads, a start
# refused narrows a loop and never ends the process.
@pytest.mark.parametrize("view, spare", sweep_beyond([(16, 3), (64, 5), (16, 6), (64, 4)], 2))
def test_read_outs_beside_a_host_library_that_keeps_starting_threads(
        view, spare, cases, pids_cgroup, race, many_cores):
    seed = fresh_seeds(1, f"churn {view} {spare}")[0]
    said = run_race("churn", spare, cases,
                    race_env(pids_cgroup, race, many_cores, view, SEED=seed))
    assert sum(said["churned"]) > 0


@pytest.mark.parametrize("view, spare", sweep_beyond([(64, 2), (160, 4), (64, 5), (160, 3)], 2))
def test_a_limit_lowered_while_a_read_out_starts_its_helpers(
        view, spare, cases, pids_cgroup, race, many_cores):
    delay = fresh_seeds(1, f"lower {view} {spare}")[0] % 4000
    run_race("lower", spare, cases,
             race_env(pids_cgroup, race, many_cores, view, DELAY_US=delay))


@pytest.mark.parametrize("spare", [5, 8])
def test_a_fork_pool_under_a_shared_limit_answers_every_read_out(
        spare, cases, pids_cgroup, race, many_cores):
    run_race("forks", spare, cases, race_env(pids_cgroup, race, many_cores, 16, FORKS=4))


# Each read-out's bytes, from a child whose loops have `threads` threads in
# all or, with CAP set, as many as a cap of that many spare threads leaves.
SAME_BITS = r'''
import ctypes, hashlib, json, math, os, random, sys
import numpy as np
import VelorinLib as vl
backend = vl.BackendV2()
if os.environ.get("CAP"):
    ctypes.CDLL(os.environ["THREAD_CAP"]).thread_cap(int(os.environ["CAP"]))
said = {}
for n, depth in ((20, 4), (16, 6), (10, 8)):
    qc = vl.QuantumCircuit(n)
    rng = random.Random(int(sys.argv[1]) + n)
    for layer in range(depth):
        for q in range(n):
            qc.u(*(rng.uniform(-math.pi, math.pi) for _ in range(3)), q)
        for q in range(layer % 2, n - 1, 2):
            qc.cx(q, q + 1)
    result = backend.run(qc, mode="sync").result()
    reads = [result.get_probabilities()]
    if n <= 16:
        reads.append(result.get_statevector())
    if n <= 10:
        reads.append(result.get_densitymatrix())
    said[n] = [hashlib.sha256(np.asarray(read).tobytes()).hexdigest() for read in reads]
print(json.dumps(said))
'''


def test_loops_narrowed_by_a_limit_or_a_setting_give_the_same_bits(thread_cap, many_cores):
    seed = str(fresh_seeds(1, "same bits")[0])
    base = with_preloaded(host_env(THREAD_CAP=thread_cap, CPU_VIEW="16"), many_cores, thread_cap)
    envs = {"sixteen CPUs": base, "one thread": dict(base, OMP_NUM_THREADS="1"),
            "two to spare": dict(base, CAP="2"), "five to spare": dict(base, CAP="5")}
    said = {}
    for name, env in envs.items():
        out = subprocess.run([sys.executable, "-c", SAME_BITS, seed], cwd=HERE, env=env,
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, f"{name}: {out.stderr[-3000:]}"
        said[name] = json.loads(out.stdout)
    assert all(read == said["sixteen CPUs"] for read in said.values()), said


# The helpers a read-out took under a limit end once idle, and the host has
# its room back.
def test_idle_helpers_give_the_host_its_room_back(cases, pids_cgroup, race, many_cores):
    said = run_race("idle", 3, cases, race_env(pids_cgroup, race, many_cores, 8))
    assert said["host thread"] == "started", said


def test_under_a_limit_on_tasks_the_blas_pool_never_grows(pids_cgroup):
    """Nothing can hold the room for the threads the BLAS library starts
    until they run, and it does not survive a refusal: under a limit, even
    one with room to spare, it keeps the threads its pool runs (none here)."""
    process = subprocess.run(
        [sys.executable, "blas_limit_host.py", pids_cgroup], cwd=HERE, env=host_env(),
        capture_output=True, text=True, timeout=150)
    assert process.returncode == 0, process.stderr[-3000:]
    said = json.loads(process.stdout)
    assert said["bond"] >= 256, said  # its splits have 512 rows or more: several threads' work
    assert said["large"] == said["small"], said
