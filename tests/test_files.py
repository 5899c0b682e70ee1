"""Files the module writes (drawings, OpenQASM, a run's shots) and reads (OpenQASM): every
call takes a name as open() does, a file that cannot be opened or take all of its data fails
the call with the system's reason as its cause, and a name holding a NUL is refused."""
import errno
import json
import os
import pathlib
import random
import stat
import resource
import signal
import subprocess
import sys

import pytest

import VelorinLib as vl
from conftest import fresh_seeds, sweep_beyond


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


def assert_caused_by(error, number, path):
    """`error` came from the OSError open() or a write would give for `path`."""
    cause = error.__cause__
    assert isinstance(cause, OSError), repr(cause)
    assert (cause.errno, cause.filename) == (number, os.fsdecode(path))
    assert type(cause) is type(OSError(number, "")), type(cause)  # FileNotFoundError, ...
    assert str(cause) == f"[Errno {number}] {os.strerror(number)}: {os.fsdecode(path)!r}"


@pytest.mark.parametrize("writer", WRITERS)
def test_a_full_device_fails_the_call(writer, capsys):
    write, text = WRITERS[writer]
    with pytest.raises(RuntimeError) as info:
        write("/dev/full")
    assert str(info.value) == text
    if writer != "run async":  # a job's error keeps its text alone
        assert_caused_by(info.value, errno.ENOSPC, "/dev/full")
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
    cause = error.__cause__
    print(json.dumps([type(error).__name__, str(error),
                      cause and [cause.errno, cause.filename]]))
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
    cause = None if writer == "run async" else [errno.EFBIG, str(path)]
    assert json.loads(child.stdout.splitlines()[-1]) == ["RuntimeError", text, cause]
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


class OwnPath:
    """A path type of a program's own: all that open() asks of it is __fspath__."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


# What Python's open() takes as a file's name, each made from a str.
NAME_FORMS = {
    "str": str,
    "bytes": os.fsencode,
    "Path": pathlib.Path,
    "own PathLike of str": OwnPath,
    "own PathLike of bytes": lambda name: OwnPath(os.fsencode(name)),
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
            form = rng.choice(list(NAME_FORMS))
            with pytest.raises(ValueError, match="^embedded null byte$"):
                use(NAME_FORMS[form](name))
            # Nothing was read as another file, nothing was written anywhere.
            assert sorted(os.listdir(folder)) == ["prog.qasm"], (seed, call, form, repr(name))
            assert (folder / "prog.qasm").read_text() == program, (seed, call, form, repr(name))


def test_a_name_with_a_nul_is_refused(tmp_path):
    check_nul_names_are_refused(0, tmp_path)


@pytest.mark.sweep
@pytest.mark.parametrize("seed", list(range(1, 6)) + fresh_seeds(2, __name__))
def test_names_with_a_nul_anywhere_are_refused(seed, tmp_path):
    check_nul_names_are_refused(seed, tmp_path)


# Every call that takes a file's name, with what it writes or reads checked -----------------------

def shots_circuit():
    qc = vl.QuantumCircuit(3, 3)
    qc.h(0)
    qc.cx(0, 1)
    qc.rx(1.1, 2)
    qc.measure(range(3), range(3))
    return qc


def wait_done(job):
    assert wait(job).status() == vl.JobStatus.DONE, job.error_message()
    return job.result().get_memory()


def check_drawing(name, path, capsys):
    shots_circuit().draw(filename=name)
    shown = capsys.readouterr().out
    # A byte-order mark, then the rows the console shows, each ended by "\r".
    assert path.read_bytes()[:2] == b"\xff\xfe"
    with open(path, encoding="utf-16") as drawing:
        assert drawing.read() == shown
    assert "H" in shown


def check_qasm(name, path, capsys):
    qc = shots_circuit()
    assert qc.qasm(filename=name) == path.read_text() == qc.qasm()


def check_shots(start):
    def check(name, path, capsys):
        backend = vl.BackendV2()  # kept until the job is done
        memory = wait_done(start(backend, shots_circuit(), name))
        assert path.read_text().splitlines() == memory and len(memory) == 9
    return check


def check_reader(load):
    def check(name, path, capsys):
        qc = shots_circuit()
        with open(name, "w") as program:  # open() takes the same name
            program.write(qc.qasm())
        assert load(name).qasm() == qc.qasm()
    return check


NAME_TAKERS = {
    "draw": check_drawing,
    "qasm": check_qasm,
    "run keyword sync": check_shots(lambda b, qc, f: b.run(qc, shots=9, mode="sync", file=f)),
    "run keyword async": check_shots(lambda b, qc, f: b.run(qc, shots=9, file=f)),
    "run positional sync": check_shots(lambda b, qc, f: b.run(qc, 9, True, 3, True, f)),
    "run positional async": check_shots(lambda b, qc, f: b.run(qc, 9, False, 3, True, f)),
    "run positional by keyword": check_shots(
        lambda b, qc, f: b.run(run_input=qc, shots=9, sync_mode=True, file=f)),
    "run seeded": check_shots(lambda b, qc, f: b._run_seeded(qc, [3], shots=9, file=f)),
    "from_qasm_file": check_reader(vl.QuantumCircuit.from_qasm_file),
    "qasm2.load": check_reader(lambda name: vl.qasm2().load(name)),
}


@pytest.mark.parametrize("form", NAME_FORMS)
@pytest.mark.parametrize("call", NAME_TAKERS)
def test_every_call_takes_a_name_as_open_does(call, form, tmp_path, capsys):
    # Beyond ASCII, and one byte no encoding gives, as a folder listing returns it.
    path = tmp_path / "é folder" / os.fsdecode(b"out \xff.txt")
    path.parent.mkdir()
    NAME_TAKERS[call](NAME_FORMS[form](str(path)), path, capsys)
    assert os.listdir(path.parent) == [path.name]


def random_file_name(rng):
    """Any bytes but NUL and "/", some as the UTF-8 of characters far beyond ASCII, given to
    Python as a folder listing would give them."""
    parts = []
    for _ in range(rng.randint(1, 24)):
        if rng.random() < 0.5:
            parts.append(bytes([rng.choice([b for b in range(1, 256) if b != 0x2F])]))
        else:
            parts.append(chr(rng.choice([0xE9, 0x3C0, 0x91CF, 0x1F600, 0x10330])).encode())
    raw = b"".join(parts)
    return os.fsdecode(raw + b"_" if raw in (b".", b"..") else raw)


def check_random_names(seed, tmp_path, capsys):
    rng = random.Random(seed)
    for number, call in enumerate(NAME_TAKERS):
        folder = tmp_path / str(number)
        folder.mkdir()
        path = folder / random_file_name(rng)
        form = rng.choice(list(NAME_FORMS))
        try:
            NAME_TAKERS[call](NAME_FORMS[form](str(path)), path, capsys)
        except Exception as error:
            raise AssertionError((seed, call, form, os.fsencode(path.name))) from error
        assert os.listdir(folder) == [path.name], (seed, call, form, os.fsencode(path.name))


@pytest.mark.parametrize("seed", sweep_beyond(list(range(2)) + fresh_seeds(4, "names"), 2))
def test_random_names_in_every_form_reach_their_files(seed, tmp_path, capsys):
    check_random_names(seed, tmp_path, capsys)


@pytest.mark.parametrize("call", NAMED)
@pytest.mark.parametrize("name", [3, None, bytearray(b"x.qasm"), ["x.qasm"]], ids=repr)
def test_what_open_refuses_as_a_name_is_refused(call, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    if call.startswith("run keyword") or call == "run seeded":
        with pytest.raises(RuntimeError, match='^Invalid input for "file". Try with a file name.$'):
            NAMED[call](name)
    else:
        with pytest.raises(TypeError):
            NAMED[call](name)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("call", NAMED)
def test_a_path_whose_fspath_fails_raises_as_open_does(call, tmp_path):
    class Broken:
        def __fspath__(self):
            raise KeyError("no path today")

    class NotAName:
        def __fspath__(self):
            return 7

    with pytest.raises(KeyError, match="no path today"):
        NAMED[call](Broken())
    with pytest.raises(TypeError, match=r"__fspath__\(\) to return str or bytes, not int"):
        NAMED[call](NotAName())


# Writers whose file cannot be opened: the text stays, the cause names the file -----------------

def no_permission(tmp_path):
    """A file even root may not open for writing; skipped where there is none."""
    path = pathlib.Path("/proc/sys/kernel/osrelease")
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    except PermissionError:
        return path
    except OSError:
        pass
    pytest.skip("no file here refuses this user a write")


def fifo(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    return tmp_path / "pipe"


def under_a_plain_file(tmp_path):
    (tmp_path / "plain").write_text("")
    return tmp_path / "plain" / "out"


UNOPENABLE = {
    "in a missing folder": (lambda tmp: tmp / "missing" / "out", errno.ENOENT),
    "a folder": (lambda tmp: tmp, errno.EISDIR),
    "under a plain file": (under_a_plain_file, errno.ENOTDIR),
    "no permission": (no_permission, errno.EACCES),
    "a pipe nobody reads": (fifo, errno.ENXIO),
}

OPENING_WRITERS = {
    "draw": (lambda p: shots_circuit().draw(filename=p), "Unable to open file for writing circuit"),
    "qasm": (lambda p: shots_circuit().qasm(filename=p), "Unable to open file for writing QASM"),
    "run keyword sync": (lambda p: vl.BackendV2().run(shots_circuit(), shots=2, mode="sync",
                                                      file=p), "Error opening file."),
    "run positional sync": (lambda p: vl.BackendV2().run(shots_circuit(), 2, True, 3, True, p),
                            "Error opening file."),
    "run seeded sync": (lambda p: vl.BackendV2()._run_seeded(shots_circuit(), [1], shots=2,
                                                             mode="sync", file=p),
                        "Error opening file."),
}


@pytest.mark.parametrize("form", ["str", "Path", "bytes"])
@pytest.mark.parametrize("kind", UNOPENABLE)
@pytest.mark.parametrize("writer", OPENING_WRITERS)
def test_a_file_that_cannot_be_opened_is_named_with_the_reason(writer, kind, form, tmp_path,
                                                                capsys):
    make, number = UNOPENABLE[kind]
    path = make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    write, text = OPENING_WRITERS[writer]
    with pytest.raises(RuntimeError) as info:
        write(NAME_FORMS[form](str(path)))
    assert str(info.value) == text
    assert_caused_by(info.value, number, path)
    assert capsys.readouterr().out == ""  # neither a drawing nor a run's first line
    assert sorted(os.listdir(tmp_path)) == before
