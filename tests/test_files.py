"""Files the module writes (drawings, OpenQASM, a run's shots) and reads (OpenQASM): a file
that cannot take all of its data fails the call, and a name holding a NUL is refused."""
import json
import os
import random
import resource
import signal
import subprocess
import sys

import pytest

import VelorinLib as vl
from conftest import fresh_seeds


def wait(job, timeout=60):
    job.wait_for_final_state(timeout, 0, lambda *args: None)
    return job


def big_circuit(gates=4000, qubits=12):
    """A circuit whose drawing, program text and shot lines all run to tens of kilobytes."""
    qc = vl.QuantumCircuit(qubits, qubits)
    for k in range(gates):
        qc.h(k % qubits) if k % 3 else qc.cx(k % qubits, (k + 1) % qubits)
    qc.measure(range(qubits), range(qubits))
    return qc


def run_async(path, shots):
    backend = vl.BackendV2()  # kept: a backend that goes cancels what it has not run
    job = wait(backend.run(big_circuit(gates=12), shots=shots, file=path))
    assert job.status() in (vl.JobStatus.DONE, vl.JobStatus.ERROR)
    if job.error_message() is not None:
        raise RuntimeError(job.error_message().split(": ", 1)[1])


# Every call that writes a file, and what it says when the file cannot take the data.
WRITERS = {
    "draw": (lambda p: big_circuit().draw(filename=p, fold=-1),
             "Unable to write the circuit drawing to the file"),
    "qasm": (lambda p: big_circuit().qasm(filename=p), "Unable to write QASM to the file"),
    "run sync": (lambda p: vl.BackendV2().run(big_circuit(gates=12), shots=3000, mode="sync",
                                              file=p),
                 "Error writing file."),
    "run positional": (lambda p: vl.BackendV2().run(big_circuit(gates=12), 3000, True, 3, True, p),
                       "Error writing file."),
    "run async": (lambda p: run_async(p, 3000), "Error writing file."),
}


@pytest.mark.parametrize("writer", WRITERS)
def test_a_full_device_fails_the_call(writer, capsys):
    write, text = WRITERS[writer]
    with pytest.raises(RuntimeError) as info:
        write("/dev/full")
    assert str(info.value) == text
    if writer == "draw":  # the file goes first: nothing is printed of a drawing it lost
        assert capsys.readouterr().out == ""


FSIZE_CHILD = r"""
import json, sys
sys.path[:0] = json.loads(sys.argv[3])
import test_files
try:
    test_files.WRITERS[sys.argv[1]][0](sys.argv[2])
    print(json.dumps(None))
except Exception as error:
    print(json.dumps([type(error).__name__, str(error)]))
"""

LIMIT = 30_000


def limit_file_size():
    # The limit makes a write that would pass it fail with EFBIG rather than end the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


@pytest.mark.parametrize("writer", WRITERS)
def test_a_file_size_limit_fails_the_call(writer, tmp_path):
    write, text = WRITERS[writer]
    path = tmp_path / "out"
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run(
        [sys.executable, "-c", FSIZE_CHILD, writer, str(path), json.dumps([here] + sys.path)],
        capture_output=True, text=True, timeout=120, preexec_fn=limit_file_size)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == ["RuntimeError", text]
    assert path.stat().st_size == LIMIT  # it was cut at the limit: the data did not fit
    # The same call without the limit writes more than the limit allows.
    path.unlink()
    write(str(path))
    assert path.stat().st_size > LIMIT


# Every call that takes a file name; each gets the name and the folder it is in.
NAMED = {
    "draw": lambda p: big_circuit(gates=3).draw(filename=p),
    "qasm": lambda p: big_circuit(gates=3).qasm(filename=p),
    "run keyword sync": lambda p: vl.BackendV2().run(big_circuit(gates=3), shots=2, mode="sync",
                                                     file=p),
    "run keyword async": lambda p: vl.BackendV2().run(big_circuit(gates=3), shots=2, file=p),
    "run positional sync": lambda p: vl.BackendV2().run(big_circuit(gates=3), 2, True, 3, True, p),
    "run positional async": lambda p: vl.BackendV2().run(big_circuit(gates=3), 2, False, 3, True,
                                                         p),
    "run seeded": lambda p: vl.BackendV2()._run_seeded(big_circuit(gates=3), [1], shots=2, file=p),
    "from_qasm_file": lambda p: vl.QuantumCircuit.from_qasm_file(p),
    "qasm2.load": lambda p: vl.qasm2().load(p),
}


def names_with_nul(folder, rng):
    """Names of files in `folder` with a NUL somewhere: before the cut stands a file that
    can be read and written, or the folder itself."""
    name = str(folder / "prog.qasm")
    return ([name + "\0", name + "\0.bak", str(folder) + "\0/prog.qasm", "\0" + name] +
            [name[:k] + "\0" + name[k:] for k in rng.sample(range(1, len(name)), 4)])


def check_nul_names_are_refused(seed, tmp_path):
    rng = random.Random(seed)
    program = big_circuit(gates=3).qasm()
    for call, use in NAMED.items():
        folder = tmp_path / call.replace(" ", "_")
        folder.mkdir()
        (folder / "prog.qasm").write_text(program)
        for name in names_with_nul(folder, rng):
            with pytest.raises(ValueError, match="^embedded null byte$"):
                use(name)
            # Nothing was read as another file, nothing was written anywhere.
            assert sorted(os.listdir(folder)) == ["prog.qasm"], (seed, call, repr(name))
            assert (folder / "prog.qasm").read_text() == program, (seed, call, repr(name))


def test_a_name_with_a_nul_is_refused(tmp_path):
    check_nul_names_are_refused(0, tmp_path)


@pytest.mark.sweep
@pytest.mark.parametrize("seed", list(range(1, 6)) + fresh_seeds(2, __name__))
def test_names_with_a_nul_anywhere_are_refused(seed, tmp_path):
    check_nul_names_are_refused(seed, tmp_path)
