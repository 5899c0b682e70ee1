# A child forked by the host is as safe as its parent. Whatever the parent
# called before the fork (read-outs whose loops run on helper threads,
# splits on the BLAS library's pool, asynchronous jobs), every call in the
# child gives the parent's results. The module's helpers are threads of its
# own, made afresh in a child: the host's own OpenMP code, on the same
# runtime, keeps its pools and their threadprivate data through the forks,
# and the module's read-outs start helpers in any child, also one forked from
# a thread whose team's threads the fork left behind, before the import or
# after. The host's descriptors come through every fork untouched, also
# where the host closed the module's own and took its number.
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import VelorinLib
from conftest import fresh_seeds, preloaded_library, sweep_beyond, with_preloaded
from dense_reference import brickwork_ops, clear_brickwork, random_circuit

HERE = os.path.dirname(os.path.abspath(__file__))

# Forwards the OpenMP runtime's entry points and watches them. An entry made
# by the module's own code on a thread not its own (named "velorin-...", as
# are the threads its threads start) ends the process with status 87; any
# entry, the host's or the module's, on a thread that had started a team of
# more than one before a fork it came through (the runtime then waits for
# threads the child does not have) with status 86; both name the entry.
# Only the entries the module may make: the BLAS library asks
# omp_in_parallel, through a weak reference bound to whatever the process
# offers, about its caller's own state, and other libraries are not watched.
OPENMP_WATCH = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdbool.h>
#include <string.h>
#include <unistd.h>

static __thread bool started_team, left_behind;
static void in_child(void) {
  if (started_team) left_behind = true;
}
__attribute__((constructor)) static void watch(void) { pthread_atfork(0, 0, in_child); }

static void end(int status, const char *why, const char *name) {
  (void)!write(2, why, strlen(why));
  (void)!write(2, name, strlen(name));
  (void)!write(2, "\n", 1);
  _exit(status);
}

static void entered(const char *name, void *caller) {
  if (left_behind) end(86, "OpenMP runtime entered on a thread a fork left without its team: ", name);
  Dl_info info;
  if (dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "VelorinLib")) {
    char thread[16] = "";
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    if (strncmp(thread, "velorin-", 8) != 0) {
      end(87, "the module entered the OpenMP runtime on a thread not its own: ", name);
    }
  }
}

// The runtime's own `name`: the runtime the module loaded, which is not in
// the global scope.
static void *runtime(void) {
  static void *handle;
  if (!handle) handle = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
  return handle;
}
#define REAL(name) \
  entered(#name, __builtin_return_address(0)); \
  static __typeof__(&name) real; \
  if (!real) real = (__typeof__(&name))dlsym(runtime(), #name)

void GOMP_parallel(void (*fn)(void *), void *data, unsigned threads, unsigned flags) {
  REAL(GOMP_parallel);
  if (threads != 1) started_team = true;
  real(fn, data, threads, flags);
}

#define LOOP_START(name) \
  bool name(long start, long end, long step, long chunk, long *from, long *to) { \
    REAL(name); \
    return real(start, end, step, chunk, from, to); \
  }
#define LOOP_NEXT(name) \
  bool name(long *from, long *to) { \
    REAL(name); \
    return real(from, to); \
  }
#define VOID(name) \
  void name(void) { \
    REAL(name); \
    real(); \
  }
#define NAMED(name) \
  void name(void **lock) { \
    REAL(name); \
    real(lock); \
  }
#define QUERY(name) \
  int name(void) { \
    REAL(name); \
    return real(); \
  }

LOOP_START(GOMP_loop_dynamic_start)
LOOP_START(GOMP_loop_nonmonotonic_dynamic_start)
LOOP_START(GOMP_loop_static_start)
LOOP_START(GOMP_loop_guided_start)
LOOP_NEXT(GOMP_loop_dynamic_next)
LOOP_NEXT(GOMP_loop_nonmonotonic_dynamic_next)
LOOP_NEXT(GOMP_loop_static_next)
LOOP_NEXT(GOMP_loop_guided_next)
VOID(GOMP_loop_end)
VOID(GOMP_loop_end_nowait)
VOID(GOMP_barrier)
VOID(GOMP_critical_start)
VOID(GOMP_critical_end)
VOID(GOMP_atomic_start)
VOID(GOMP_atomic_end)
NAMED(GOMP_critical_name_start)
NAMED(GOMP_critical_name_end)
QUERY(omp_get_max_threads)
QUERY(omp_get_num_threads)
QUERY(omp_get_thread_num)
QUERY(omp_get_thread_limit)
QUERY(omp_get_level)
'''


@pytest.fixture(scope="session")
def openmp_watch(tmp_path_factory):
    return preloaded_library(tmp_path_factory, "openmp_watch", OPENMP_WATCH, "-ldl", "-pthread")


def test_the_watch_sees_every_entry_the_module_makes_into_the_openmp_runtime():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm to list the module's imports")
    listed = subprocess.run([nm, "-D", "--undefined-only", VelorinLib.__file__],
                            capture_output=True, text=True, check=True, timeout=60).stdout
    imported = {line.split()[-1].split("@")[0] for line in listed.splitlines()}
    runtime = {name for name in imported if name.startswith(("GOMP_", "omp_"))}
    watched = {line[line.index("(") + 1:line.index(")")] for line in OPENMP_WATCH.splitlines()
               if line.startswith(("LOOP_", "VOID(", "NAMED(", "QUERY("))}
    watched.add("GOMP_parallel")
    assert runtime and runtime <= watched, sorted(runtime - watched)


@pytest.fixture(scope="session")
def cases(tmp_path_factory):
    """The calls' random circuits, fresh to the session, their dense
    references and tolerances, in a folder for forking_host.py."""
    rng = np.random.default_rng(fresh_seeds(1, "forked calls")[0])
    probabilities, state_20, within_20 = clear_brickwork(rng, 20, 4)
    density, state_10, within_10 = clear_brickwork(rng, 10, 6)
    gates = {
        "probabilities": probabilities,
        "density": density,
        "tolerances": {"probabilities": within_20, "density": within_10},
        "shots": [random_circuit(rng, 12, 30), random_circuit(rng, 12, 15)],
        "echo": brickwork_ops(rng, 18, 18),
    }
    folder = tmp_path_factory.mktemp("forked-calls")
    np.save(folder / "probabilities.npy", np.abs(state_20) ** 2)
    np.save(folder / "density.npy", np.outer(state_10, state_10.conj()))
    # The echo's large splits may drop values near the threshold, which
    # leaves its shots a small chance beside the zeros: they are seeded, and
    # checked here once before any fork.
    for _ in range(20):
        gates["seed"] = int(rng.integers(2**32))
        (folder / "circuit.json").write_text(json.dumps(gates))
        code, out, err = run_host(["forking_host.py", "echo", str(folder)], dict(os.environ), 120)
        assert code == 0, err[-3000:]
        if out.strip() == "ok":
            return str(folder)
    raise AssertionError(f"no seed of 20 reads the echo's zeros: {out}")


def run_host(arguments, env, timeout):
    """Runs a host program in a session of its own, all of which a hang ends."""
    process = subprocess.Popen([sys.executable, *arguments], cwd=HERE, env=env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        pytest.fail(f"{arguments}: no end within {timeout} s\n{out}{err[-3000:]}")
    return process.returncode, out, err


EVERY_CALL = ["probabilities", "density", "shots", "echo", "job"]
READ_OUTS = ["probabilities", "density"]

# (way, what the parent called before the fork, the calls, CPUs seen: None
# for the machine's own). The parent calls on the forking thread ("calls"),
# or runs a job on the backend's worker ("job"), which may still be at work
# as the fork comes ("running"); each child, and each of its children,
# starts its teams on threads of its own.
FORKS = [
    ("fork", "calls", EVERY_CALL, None),
    ("pool", "calls", EVERY_CALL, None),
    ("popen", "calls", EVERY_CALL, None),
    ("thread", "calls", EVERY_CALL, None),
    ("nested", "nothing", EVERY_CALL, None),
    ("pool", "nothing", READ_OUTS, None),
    ("fork", "job", ["job", *READ_OUTS], None),
    ("pool", "job", ["job", *READ_OUTS], None),
    ("nested", "calls", READ_OUTS, None),
    ("fork", "running", READ_OUTS, None),
    ("pool", "running", READ_OUTS, None),
    *((way, "calls", READ_OUTS, view) for view in (4, 16, 64, 160) for way in ("fork", "pool")),
]


def watched_env(view, openmp_watch, many_cores):
    """The environment of a host whose entries into the OpenMP runtime are
    watched, with `view` CPUs in view (None: the machine's own)."""
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    libraries = [openmp_watch]
    if view is not None:
        libraries.append(many_cores)
        env["CPU_VIEW"] = str(view)
    return with_preloaded(env, *libraries)


@pytest.mark.parametrize("way, before, calls, view", sweep_beyond(FORKS, 3))
def test_a_forked_child_gives_the_parents_results(way, before, calls, view, cases, openmp_watch,
                                                   many_cores):
    code, out, err = run_host(["forking_host.py", way, before, cases, ",".join(calls)],
                              watched_env(view, openmp_watch, many_cores), timeout=240)
    where = f"{way} after {before}, {view or 'all'} CPUs: exit {code}\n{out}{err[-3000:]}"
    assert code == 0, where
    said = {line["who"]: line for line in map(json.loads, out.splitlines())}
    parent, child = said["parent"]["outcomes"], said["child"]
    assert sorted(parent) == sorted(calls), where
    # The dense references hold; shots are a digest of the seeded run's.
    assert all(outcome == "ok" for name, outcome in parent.items() if name != "shots"), where
    assert child["status"] == 0, where
    assert child["outcomes"] == parent, where
    if before in ("job", "running"):
        assert said["parent job"]["outcomes"] == {"job": "ok"}, where


# A host that closes every descriptor above 2, as daemons and process
# managers do, the module's own among them, then opens its files: the one
# named first gets the lowest number, the module's. `statm` is the host's
# own /proc/self/statm, the same file as the module's. With a limit set, the
# module reads its statm; a call between the opens and the fork lets it
# notice on its own. In a child of os.fork and in one started through
# subprocess with preexec_fn and pass_fds, the host's files are its own.
HOST_FILES = """
import os, resource, subprocess, sys
import VelorinLib as vl

first, limit, between, folder = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]

def call():
    qc = vl.QuantumCircuit(12)
    for q in range(12):
        qc.h(q)
    for q in range(11):
        qc.cx(q, q + 1)
    return round(sum(vl.BackendV2().run(qc, mode="sync").result().get_probabilities()), 9)

if limit == "limit":
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (8 << 30), resource.RLIM_INFINITY))
call()
os.closerange(3, resource.getrlimit(resource.RLIMIT_NOFILE)[0])

log_path, passed_path = os.path.join(folder, "log"), os.path.join(folder, "passed")
with open(passed_path, "w") as file:
    file.write("the passed file")
def log():
    return os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
def pipe():
    read, write = os.pipe()
    os.write(write, b"the parent's message")
    return read
def passed():
    return os.open(passed_path, os.O_RDONLY)
def statm():
    fd = os.open("/proc/self/statm", os.O_RDONLY)
    os.lseek(fd, 3, os.SEEK_SET)
    return fd
opens = {"log": log, "pipe": pipe, "passed": passed, "statm": statm}
fds = {name: opens[name]() for name in [first] + sorted(set(opens) - {first})}
if between == "call":
    call()

def look(name, fd):
    try:
        if name == "log":
            return "wrote" if os.write(fd, b"a line of the child\\n") else "wrote nothing"
        if name == "pipe":
            return os.read(fd, 20).decode(errors="replace")
        if name == "passed":
            return os.pread(fd, 15, 0).decode(errors="replace")
        return f"at {os.lseek(fd, 0, os.SEEK_CUR)}"
    except OSError as error:
        return f"{type(error).__name__} {error.errno}"

pid = os.fork()
if pid == 0:
    sums = call()
    print("fork", sums, {name: look(name, fds[name]) for name in sorted(fds)}, flush=True)
    os._exit(0)
os.waitpid(pid, 0)

program = "import os, sys; print('popen', os.pread(int(sys.argv[1]), 15, 0).decode(errors='replace'))"
child = subprocess.Popen([sys.executable, "-c", program, str(fds["passed"])],
                         pass_fds=[fds["passed"]], preexec_fn=call)
child.wait(60)
with open(log_path) as file:
    print("log", file.read().strip())
"""

UNTOUCHED = {"log": "wrote", "passed": "the passed file", "pipe": "the parent's message",
             "statm": "at 3"}


@pytest.mark.parametrize("limit, between", [("none", "-"), ("limit", "-"), ("limit", "call")])
@pytest.mark.parametrize("first", sorted(UNTOUCHED))
def test_the_hosts_descriptors_are_untouched_in_a_child(first, limit, between, tmp_path):
    code, out, err = run_host(["-c", textwrap.dedent(HOST_FILES), first, limit, between,
                               str(tmp_path)], dict(os.environ), timeout=120)
    where = f"exit {code}\n{out}{err[-3000:]}"
    assert code == 0, where
    assert out.splitlines() == [f"fork 1.0 {UNTOUCHED}", "popen the passed file",
                                "log a line of the child"], where


# OpenMP code of the host's own, built with the system's compiler: it shares
# the module's runtime, whose pools are per thread.
HOST_OPENMP = r'''
#include <omp.h>

// The sum of 1..n on a team as wide as the runtime makes it; how many
// threads took part in *threads.
double host_team(long n, int *threads) {
  double sum = 0;
  int seen = 0;
#pragma omp parallel reduction(+ : sum)
  {
#pragma omp for schedule(static)
    for (long i = 1; i <= n; ++i) sum += (double)i;
#pragma omp master
    seen = omp_get_num_threads();
  }
  *threads = seen;
  return sum;
}

// Calls `inside` on the first thread of a team of two.
void in_a_team(void (*inside)(void)) {
#pragma omp parallel num_threads(2)
  if (omp_get_thread_num() == 0) inside();
}

// Data kept per thread of the pool: each call adds one on every thread of
// a team of four and returns the sum, k times four at the k-th call.
static int counter;
#pragma omp threadprivate(counter)
int bump(void) {
  int sum = 0;
#pragma omp parallel num_threads(4) reduction(+ : sum)
  sum += ++counter;
  return sum;
}
'''


@pytest.fixture(scope="session")
def host_openmp(tmp_path_factory):
    return preloaded_library(tmp_path_factory, "host_openmp", HOST_OPENMP, "-fopenmp")


# A host that counts in its OpenMP threads' own data, reads out (a team of
# the module's) between its third and fourth call where asked, and forks
# between the fourth and the fifth, its child ending at once.
THREADPRIVATE_HOST = """
import ctypes, multiprocessing, os, subprocess, sys
import VelorinLib as vl

library, way, read = ctypes.CDLL(sys.argv[1]), sys.argv[2], sys.argv[3] == "read"

def read_out():
    qc = vl.QuantumCircuit(20)
    for q in range(20):
        qc.h(q)
    return round(sum(vl.BackendV2().run(qc, mode="sync", quiet=True).result().get_probabilities()), 9)

def fork():
    if way == "fork":
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    elif way == "popen":
        subprocess.Popen([sys.executable, "-c", "pass"], preexec_fn=lambda: None).wait(60)
    elif way == "process":
        process = multiprocessing.get_context("fork").Process(target=int)
        process.start()
        process.join(60)
    else:
        with multiprocessing.get_context("fork").Pool(2) as pool:
            pool.map(abs, [1, 2])

sums = []
for call in range(1, 9):
    if call == 4 and read:
        print("read out", read_out())
    if call == 5:
        fork()
    sums.append(library.bump())
print(sums)
"""


@pytest.mark.parametrize("read", ["read", "imported"])
@pytest.mark.parametrize("way", ["fork", "popen", "process", "pool"])
def test_the_hosts_threadprivate_data_comes_through_a_fork(way, read, host_openmp, openmp_watch):
    code, out, err = run_host(["-c", textwrap.dedent(THREADPRIVATE_HOST), host_openmp, way, read],
                              watched_env(None, openmp_watch, None), timeout=120)
    expected = ["read out 1.0"] if read == "read" else []
    assert (code, out.splitlines()) == (0, [*expected, str([4 * k for k in range(1, 9)])]), err[-3000:]


# (what ran on the forking thread before the fork, CPUs seen: None for the
# machine's own); see shared_runtime_host.py.
SHARED_RUNTIME = [
    ("module", None),
    ("host", None),
    ("beside", None),
    ("inside", None),
    ("import", None),
    ("import", 8),
    *((before, view) for view in (16, 160) for before in ("module", "host")),
    ("beside", 16),
]

# The host's own teams in a child, where the forking thread had started one
# of its own: the runtime's limit, which the host's code must heed.
HOSTS_TEAM_LEFT_BEHIND = {"host", "inside", "import"}


@pytest.mark.parametrize("before, view", sweep_beyond(SHARED_RUNTIME, 5))
def test_the_hosts_openmp_code_and_the_modules_run_in_a_child_forked_after_the_others_team(
        before, view, cases, host_openmp, openmp_watch, many_cores):
    code, out, err = run_host(["shared_runtime_host.py", host_openmp, before, cases],
                              watched_env(view, openmp_watch, many_cores), timeout=240)
    where = f"after {before}, {view or 'all'} CPUs: exit {code}\n{out}{err[-3000:]}"
    assert code == 0, where
    said = {line["who"]: line for line in map(json.loads, out.splitlines())}
    assert sorted(said) == ["child", "grandchild", "parent"], where
    assert said["parent"]["child"] == 0 and said["child"]["child"] == 0, where
    parent = said["parent"]["outcomes"]
    assert parent["host"][0] == "ok" and parent["host"][1] > 1, where
    assert parent["probabilities"] == parent["density"] == "ok", where
    # Every process reads out on teams of threads of the module's own where
    # it sees enough CPUs for a team; the host's team in the children is as
    # wide as the parent's where the forking thread had not started one.
    teams = (view or len(os.sched_getaffinity(0))) > 3
    assert (parent["teams"] > 0) == teams, where
    for child in ("child", "grandchild"):
        outcomes = said[child]["outcomes"]
        assert (outcomes["teams"] > 0) == teams, where
        expected = dict(parent, teams=outcomes["teams"])
        if before in HOSTS_TEAM_LEFT_BEHIND:
            del expected["host"]
        assert outcomes == expected, where
