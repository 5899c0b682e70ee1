"""Pickling and deep copies of circuits, registers and results."""
import contextlib
import copy
import copyreg
import io
import os
import pathlib
import pickle
import re
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import pytest

import VelorinLib as vl
from conftest import CONDITION_WARNING, IGNORE_CONDITION_WARNING
from test_condition_warning import own_register_gate, register_further_out
from test_qasm_writer import random_circuit, random_gate


def outcome(call):
    """What a call shows the user: its value, or its error's type and text."""
    try:
        return ("value", call())
    except Exception as error:  # noqa: BLE001 - the failure is part of the view
        return ("error", type(error).__name__, str(error))


def drawing(qc):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        qc.draw()
    return out.getvalue()


def transformed_texts(qc):
    later = {
        "inverse": lambda: qc.inverse(),
        "reverse_ops": lambda: qc.reverse_ops(),
        "reverse_bits": lambda: qc.reverse_bits(),
        "repeat": lambda: qc.repeat(2),
        "copy": lambda: qc.copy("twin"),
        "copy_empty_like": lambda: qc.copy_empty_like("empty"),
        "remove_final_measurements": lambda: qc.remove_final_measurements(False),
        "control": lambda: qc.control(1),
    }
    return {name: outcome(lambda make=make: make().qasm()) for name, make in later.items()}


def view(qc):
    """Everything a circuit's methods report, apart from runs."""
    n = qc.num_qubits + qc.num_ancillas
    calls = {
        "qasm": qc.qasm,
        "draw": lambda: drawing(qc),
        "count_ops": qc.count_ops,
        "size": qc.size,
        "depth": qc.depth,
        "width": qc.width,
        "counts": lambda: (qc.num_qubits, qc.num_ancillas, qc.num_clbits, qc.num_parameters),
        "fields": lambda: (qc.header, qc.instances, qc.global_phase, qc.prefix),
        "bits": lambda: (qc.qubits, qc.ancillas, qc.clbits),
        "cls_prefix": qc.cls_prefix,
        "factors": lambda: (qc.num_connected_components(), qc.num_nonlocal_gates(),
                            qc.num_unitary_factors(), qc.num_tensor_factors()),
        # Without a run, op_start_times tells the time now.
        "times": lambda: (qc.qubit_end_time(),
                          [qc.qubit_start_time(q) for q in range(n)],
                          [qc.qubit_duration(q) for q in range(n)]),
    }
    shown = {name: outcome(call) for name, call in calls.items()}
    shown["later"] = transformed_texts(qc)
    return shown


def pickled(obj):
    return pickle.loads(pickle.dumps(obj))


COPIES = {"pickle": pickled, "deepcopy": copy.deepcopy, "copy": copy.copy}


def run_state(qc):
    result = vl.BackendV2().run(qc, shots=1, mode="sync", quiet=True).result()
    return np.array(result.get_statevector())


def transform_randomly(qc, rng):
    """A later transformation of the whole circuit, kept only when it succeeds."""
    def in_place(change):
        change()
        return qc

    ways = [lambda: qc.inverse(), lambda: qc.reverse_ops(), lambda: qc.reverse_bits(),
            lambda: qc.repeat(2), lambda: qc.copy(""), lambda: qc.control(1),
            lambda: qc.remove_final_measurements(False),
            lambda: in_place(lambda: qc.remove_final_measurements(True)),
            lambda: in_place(qc.measure_all), lambda: in_place(qc.measure_active)]
    try:
        return ways[int(rng.integers(len(ways)))]() or qc
    except RuntimeError:
        return qc


# Circuits ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("seed", range(20))
@pytest.mark.parametrize("measured", [False, True])
def test_random_circuits_copy_with_everything_they_report(how, seed, measured):
    qc, _ = random_circuit(seed, 5, measured)
    rng = np.random.default_rng(seed + 100)
    if rng.integers(2):
        qc = transform_randomly(qc, rng)
    if rng.integers(3) == 0:
        qc.barrier()
        qc.delay(int(rng.integers(1, 5)), int(rng.integers(5)), "ns")
    twin = COPIES[how](qc)
    assert twin is not qc
    assert view(twin) == view(qc)
    if "measure" not in qc.count_ops() and "reset" not in qc.count_ops():
        np.testing.assert_allclose(run_state(twin), run_state(qc), rtol=0, atol=1e-12)


@pytest.mark.parametrize("how", COPIES)
def test_a_copy_shares_nothing_with_its_original(how):
    qc, _ = random_circuit(3, 4, measured=True)
    before = view(qc)
    twin = COPIES[how](qc)
    rng = np.random.default_rng(9)
    for _ in range(5):
        random_gate(twin, rng, 4)
    twin.measure_all()
    assert view(qc) == before
    assert view(twin) != before


def test_conditions_labels_and_names_survive_at_every_depth():
    inner = vl.QuantumCircuit(2, 2)
    inner.h(0)
    inner.cx(0, 1).c_if(0, 1)
    middle = vl.QuantumCircuit(3, 3)
    middle.append(inner.to_gate(label="bell pair"), [1, 2], [])
    middle.measure(0, 0)
    outer = vl.QuantumCircuit(vl.QuantumRegister(3, "data"), vl.ClassicalRegister(3, "flags"),
                              name="outer")
    outer.compose(middle, [0, 1, 2], [0, 1, 2], inplace=True)
    outer.rx(0.25, 2, label="turn").c_if(vl.ClassicalRegister(3, "flags"), 5)
    for how in COPIES.values():
        assert view(how(outer)) == view(outer)


def test_the_placement_of_the_qubit_order_search_is_kept():
    qc = vl.QuantumCircuit(6)
    for q in range(0, 6, 2):
        qc.h(q)
        qc.cx(q, 5 - q)
        qc.rzz(0.3, q, (q + 3) % 6)
    vl.OptimizeQuantumCircuit(qc)
    for how in COPIES.values():
        twin = how(qc)
        assert view(twin) == view(qc)
        np.testing.assert_allclose(run_state(twin), run_state(qc), rtol=0, atol=1e-12)


def test_shots_and_run_settings_are_kept():
    qc = vl.QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure_all()
    vl.BackendV2().run(qc, shots=37, mode="sync", performance="HighestEfficiency").result()
    twin = pickled(qc)
    # A run that does not name the shots runs the circuit's stored count.
    result = vl.BackendV2().run(twin, mode="sync").result()
    assert sum(result.get_counts().values()) == 37


def test_timings_of_the_last_run_are_kept():
    qc = vl.QuantumCircuit(3)
    qc.h(0)
    qc.delay(2, 1, "ms")
    qc.cx(0, 2)
    vl.BackendV2().run(qc, shots=1, mode="sync").result()
    assert qc.qubit_end_time() >= 2
    for how in COPIES.values():
        twin = how(qc)
        assert view(twin)["times"] == view(qc)["times"]
        assert twin.op_start_times == qc.op_start_times


# Registers ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", [vl.QuantumRegister, vl.AncillaRegister, vl.ClassicalRegister])
@pytest.mark.parametrize("how", COPIES)
def test_registers_copy_without_moving_the_counters(cls, how):
    first = cls(3, "first")
    twin = COPIES[how](first)
    after = cls(2, "after")
    assert (twin.name(), twin.size(), list(twin)) == (first.name(), first.size(), list(first))
    # The copy stands for the same range: the next register starts right after.
    assert list(after)[0] == list(first)[-1] + 1
    del twin
    assert list(cls(1))[0] == list(after)[-1] + 1


# Results -----------------------------------------------------------------------------------------

def result_view(r):
    calls = {
        "counts": r.get_counts,
        "memory": r.get_memory,
        "results": lambda: r.results,
        "success": lambda: r.success,
        "texts": lambda: (r.backend_name, r.backend_version, r.qobj_id, r.job_id, r.date,
                          r.status, r.header),
        "to_dict": r.to_dict,
        "statevector": r.get_statevector,
        "probabilities": r.get_probabilities,
        "densitymatrix": r.get_densitymatrix,
        "amplitudes": r.get_unitary,
        "creg": r.get_classicalregister,
        "data": lambda: r.data(0),
    }
    return {name: outcome(call) for name, call in calls.items()}


@IGNORE_CONDITION_WARNING  # random conditions may test bits before they are written
@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("measured", [False, True])
def test_results_copy_with_every_accessor(how, seed, measured):
    qc, _ = random_circuit(seed, 5, measured)
    if measured:
        qc.measure_all()
    result = vl.BackendV2().run(qc, shots=20, mode="sync").result()
    twin = COPIES[how](result)
    assert twin is not result
    assert result_view(twin) == result_view(result)


def test_a_result_of_a_wide_circuit_keeps_its_truncated_chain():
    qc = vl.QuantumCircuit(20)
    rng = np.random.default_rng(4)
    for _ in range(6):
        for q in range(20):
            qc.u(*[float(a) for a in rng.uniform(-3, 3, 3)], q)
        for q in range(int(rng.integers(2)), 19, 2):
            qc.cx(q, q + 1)
    result = vl.BackendV2().run(qc, shots=3, mode="sync").result()
    twin = pickled(result)
    assert result_view(twin)["counts"] == result_view(result)["counts"]
    assert outcome(twin.get_statevector) == outcome(result.get_statevector)  # refused alike
    np.testing.assert_array_equal(twin.get_probabilities(), result.get_probabilities())
    assert twin.get_classicalregister() == result.get_classicalregister()


def test_an_empty_result_copies():
    result = vl.Result()
    assert result_view(pickled(result)) == result_view(result)


# Bad bytes ---------------------------------------------------------------------------------------

def restore(cls, state):
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


def sample_states():
    qc, _ = random_circuit(1, 4, measured=True)
    with warnings.catch_warnings():  # its conditions test bits before they are written
        warnings.filterwarnings("ignore", CONDITION_WARNING, UserWarning)
        result = vl.BackendV2().run(qc, shots=4, mode="sync").result()
    return [(vl.QuantumCircuit, qc.__getstate__()), (vl.Result, result.__getstate__()),
            (vl.QuantumRegister, vl.QuantumRegister(2, "r").__getstate__()),
            (vl.ClassicalRegister, vl.ClassicalRegister(2, "k").__getstate__())]


@pytest.mark.parametrize("cls, state", sample_states(), ids=lambda v: getattr(v, "__name__", ""))
def test_bad_bytes_raise_a_clear_error(cls, state):
    assert isinstance(state, bytes)
    restore(cls, state)  # the untouched state restores
    for cut in sorted({0, 3, 7, 8, len(state) // 2, len(state) - 1}):
        with pytest.raises(ValueError, match=r"^cannot restore the \w+: "):
            restore(cls, state[:cut])
    with pytest.raises(ValueError, match="left over"):
        restore(cls, state + b"\0")
    with pytest.raises(ValueError, match="not its byte form"):
        restore(cls, b"XXXX" + state[4:])
    with pytest.raises(TypeError):
        restore(cls, "not bytes")


@pytest.mark.parametrize("cls, state", sample_states(), ids=lambda v: getattr(v, "__name__", ""))
def test_an_unknown_version_is_named(cls, state):
    current = int.from_bytes(state[4:8], "little")
    newer = state[:4] + (current + 1).to_bytes(4, "little") + state[8:]
    read = f"version {current}" if current == 1 else f"versions 1 to {current}"
    with pytest.raises(ValueError, match=rf"version {current + 1} is not supported \(this module "
                                         rf"reads {read}\)"):
        restore(cls, newer)
    older = state[:4] + (0).to_bytes(4, "little") + state[8:]
    with pytest.raises(ValueError,
                       match=rf"version 0 is not supported \(this module reads {read}\)"):
        restore(cls, older)


def test_flipped_bytes_never_crash():
    rng = np.random.default_rng(5)
    for cls, state in sample_states():
        for _ in range(300):
            bad = bytearray(state)
            for i in rng.integers(8, len(bad), int(rng.integers(1, 4))):
                bad[int(i)] = int(rng.integers(256))
            try:
                obj = restore(cls, bytes(bad))
            except ValueError as error:
                assert str(error).startswith("cannot restore the ")
                continue
            if cls is vl.QuantumCircuit:
                view(obj)
            elif cls is vl.Result:
                result_view(obj)


def register_size_at(state, name):
    """Offset of the size field of the register called name: its size, then
    its name as a length-prefixed string."""
    raw = len(name).to_bytes(8, "little") + name.encode()
    at = state.index(raw)
    assert state.find(raw, at + 1) == -1
    return at - 4


@pytest.mark.parametrize("name, size", [("qq", 2**30), ("qq", 2), ("qq", -1),
                                        ("aa", 2**31 - 1), ("kk", -5)])
def test_registers_that_do_not_fit_the_qubits_are_refused(name, size):
    # A register claiming more qubits than the circuit has would make every
    # reader of its qubits allocate for qubits that are not there.
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "qq"), vl.AncillaRegister(1, "aa"),
                           vl.ClassicalRegister(2, "kk"))
    state = qc.__getstate__()
    at = register_size_at(state, name)
    bad = state[:at] + size.to_bytes(4, "little", signed=True) + state[at + 4:]
    with pytest.raises(ValueError, match="^cannot restore the QuantumCircuit: "
                                         "(the registers do not fit the qubits|"
                                         "a register has a negative size)$"):
        restore(vl.QuantumCircuit, bad)


def test_a_large_classical_register_round_trips():
    # Only qubits are capped; a classical register is as large as its maker chose.
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), vl.ClassicalRegister(10**6, "big"))
    qc.h(0)
    qc.measure(0, 0)
    twin = pickled(qc)
    assert twin.qasm() == qc.qasm()
    assert len(twin.clbits) == len(qc.clbits) == 10**6


# Texts the module never makes --------------------------------------------------------------------

def text_at(state, text):
    """Offsets of text in state as a byte form writes it: its length, then its bytes."""
    raw = len(text.encode()).to_bytes(8, "little") + text.encode()
    at = state.find(raw)
    while at != -1:
        yield at + 8
        at = state.find(raw, at + 1)


def result_text_at(state, field):
    """Offset of a result's text: six texts (backend name, version, qobj id, job id, date,
    header) open its byte form, then a flag and its shots."""
    at = 8
    for _ in range(min(field, 6)):
        at += 8 + int.from_bytes(state[at:at + 8], "little")
    if field >= 6:
        at += 1 + 8  # the flag, the number of shots
    return [at + 8]


def ran(qc):
    return vl.BackendV2().run(qc, shots=2, mode="sync").result()


def marked_circuit():
    """A circuit whose texts are each its own, beyond ASCII, run once (the run's records and start
    time are kept)."""
    k = vl.ClassicalRegister(2, "k\u00e9")
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q\u00e9"), k, name="n\u00e9")
    box = vl.QuantumCircuit(1)
    box.x(0)
    qc.append(box.to_gate(label="box\u00e9"), [1], [])
    qc.x(0, label="x\u00e9")
    qc.measure(0, 0)
    qc.measure(1, 1)
    qc.y(1).c_if(k, 1)
    ran(qc)
    return qc


def by_text(text):
    return lambda state, obj: list(text_at(state, text(obj) if callable(text) else text))


REGISTER = "a register's name"
# What holds a text of its own, where its byte form keeps it, and what the refusal calls it.
TEXTS = {
    "QuantumRegister": (lambda: vl.QuantumRegister(2, "r\u00e9"), by_text("r\u00e9"), {REGISTER}),
    "ClassicalRegister": (lambda: vl.ClassicalRegister(2, "r\u00e9"), by_text("r\u00e9"),
                          {REGISTER}),
    "quantum register": (marked_circuit, by_text("q\u00e9"), {REGISTER}),
    "classical register": (marked_circuit, by_text("k\u00e9"),
                           {REGISTER, "a condition's register name"}),
    "circuit name": (marked_circuit, by_text("n\u00e9"), {"the circuit's name"}),
    "box label": (marked_circuit, by_text("box\u00e9"), {"a gate's name"}),
    "gate label": (marked_circuit, by_text("x\u00e9"), {"a gate's name"}),
    "header": (marked_circuit, by_text(lambda qc: qc.header), {"the header"}),
    "prefix": (marked_circuit, by_text(lambda qc: qc.prefix), {"the name prefix"}),
    "start time": (marked_circuit, by_text(lambda qc: qc.op_start_times),
                   {"the last run's start time"}),
    "result backend": (lambda: ran(marked_circuit()), lambda s, r: result_text_at(s, 0),
                       {"the backend's name"}),
    "result version": (lambda: ran(marked_circuit()), lambda s, r: result_text_at(s, 1),
                       {"the backend's version"}),
    "result job id": (lambda: ran(marked_circuit()), lambda s, r: result_text_at(s, 3),
                      {"the job id"}),
    "result date": (lambda: ran(marked_circuit()), lambda s, r: result_text_at(s, 4),
                    {"the date"}),
    "result shot": (lambda: ran(marked_circuit()), lambda s, r: result_text_at(s, 6),
                    {"a shot"}),
}


@pytest.mark.parametrize("case", TEXTS)
def test_a_text_that_is_not_utf8_is_refused_wherever_it_is_kept(case):
    # Every text reaches Python as a str, and none the module makes is anything but UTF-8: a
    # spoiled one restored would fail only later, in whatever call shows it.
    make, where, called = TEXTS[case]
    obj = make()
    state = obj.__getstate__()
    offsets = where(state, obj)
    assert offsets
    assert restore(type(obj), state).__getstate__() == state
    refusals = set()
    for at in offsets:
        for spoiled in (b"\xff", b"\x80"):  # never in UTF-8; a continuation with no lead
            bad = state[:at] + spoiled + state[at + 1:]
            with pytest.raises(ValueError) as info:
                restore(type(obj), bad)
            prefix = f"cannot restore the {type(obj).__name__}: "
            message = str(info.value)
            assert message.startswith(prefix) and message.endswith(" is not valid UTF-8"), message
            refusals.add(message[len(prefix):-len(" is not valid UTF-8")])
    assert refusals == called


# What cannot pickle ------------------------------------------------------------------------------

def refusers():
    backend = vl.BackendV2()
    qc = vl.QuantumCircuit(1)
    qc.h(0)
    job = backend.run(qc, shots=1, mode="sync")
    return [(backend, "worker thread"), (job, "worker thread"),
            (vl.VelorinProvider(), "settings file")]


@pytest.mark.parametrize("how", [pickle.dumps, copy.deepcopy, copy.copy])
def test_objects_holding_threads_or_files_refuse_with_the_reason(how):
    for obj, reason in refusers():
        with pytest.raises(TypeError, match=r"^cannot pickle or copy a %s: .*%s"
                                            % (type(obj).__name__, reason)):
            how(obj)


# Every protocol ----------------------------------------------------------------------------------

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def small_circuit():
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "data"), vl.ClassicalRegister(2, "flags"),
                           name="small")
    qc.h(0)
    qc.cx(0, 2)
    qc.rz(0.25, 1).c_if(vl.ClassicalRegister(2, "flags"), 1)
    qc.measure(2, 1)
    return qc


def small_result():
    qc = vl.QuantumCircuit(2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure_all()
    return vl.BackendV2().run(qc, shots=30, mode="sync").result()


def register_view(r):
    return (r.name(), r.size(), list(r), r.prefix())


# The classes that pickle, with an object of each and what it shows.
PICKLING = {
    "QuantumCircuit": (small_circuit, view),
    "QuantumRegister": (lambda: vl.QuantumRegister(3, "qq"), register_view),
    "AncillaRegister": (lambda: vl.AncillaRegister(2, "aa"), register_view),
    "ClassicalRegister": (lambda: vl.ClassicalRegister(4, "cc"), register_view),
    "Result": (small_result, result_view),
    "JobStatus": (lambda: vl.JobStatus.RUNNING, lambda s: (s, int(s), s.name, repr(s))),
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("kind", PICKLING)
def test_every_class_pickles_at_every_protocol(kind, protocol):
    make, see = PICKLING[kind]
    obj = make()
    twin = pickle.loads(pickle.dumps(obj, protocol=protocol))
    assert type(twin) is type(obj) and type(obj).__name__ == kind
    assert see(twin) == see(obj)


GATE_CLASSES = [cls for cls in vars(vl).values()
                if isinstance(cls, type) and issubclass(cls, vl.Gate) and cls is not vl.Gate]
IN_CIRCUIT = "records inside its circuit"

# The objects that never pickle, with a word of the reason each gives.
REFUSING = {
    "BackendV2": (vl.BackendV2, "worker thread"),
    "JobV1": (lambda: vl.BackendV2().run(vl.QuantumCircuit(1), shots=1, mode="sync"),
              "worker thread"),
    "VelorinProvider": (vl.VelorinProvider, "settings file"),
    "qasm2": (vl.qasm2, "declarations"),
    "HGate from h": (lambda: vl.QuantumCircuit(1).h(0), IN_CIRCUIT),
    "CCXGate from ccx": (lambda: vl.QuantumCircuit(3).ccx(0, 1, 2), IN_CIRCUIT),
    "Gate from to_gate": (lambda: vl.QuantumCircuit(2).to_gate(), IN_CIRCUIT),
    **{f"{cls.__name__}()": (cls, IN_CIRCUIT) for cls in GATE_CLASSES},
}


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("kind", REFUSING)
def test_classes_that_never_pickle_refuse_at_every_protocol(kind, protocol):
    make, reason = REFUSING[kind]
    obj = make()
    assert kind.startswith(type(obj).__name__)
    with pytest.raises(TypeError, match=r"^cannot pickle or copy a %s: .*%s"
                                        % (type(obj).__name__, reason)):
        pickle.dumps(obj, protocol=protocol)


def test_every_class_pickles_or_refuses():
    refusing = {kind.split()[0].rstrip("()") for kind in REFUSING}
    covered = set(PICKLING) | refusing
    assert covered == {name for name, value in vars(vl).items() if isinstance(value, type)}


# Pickles as earlier releases wrote them (protocols 2 and 4) still load.
STORED = [
    (b"\x80\x02cVelorinLib\nQuantumRegister\nq\x00)\x81q\x01c_codecs\nencode\nq\x02X\x1c\x00\x00"
     b"\x00VLRQ\x01\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00kept\x00\x00\x00"
     b"\x00q\x03X\x06\x00\x00\x00latin1q\x04\x86q\x05Rq\x06b.",
     lambda r: (type(r), r.name(), r.size(), list(r)) == (vl.QuantumRegister, "kept", 2, [0, 1])),
    (b"\x80\x04\x95H\x00\x00\x00\x00\x00\x00\x00\x8c\nVelorinLib\x94\x8c\x11ClassicalRegister\x94"
     b"\x93\x94)\x81\x94C\x1dVLRC\x01\x00\x00\x00\x03\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00"
     b"flags\x07\x00\x00\x00\x94b.",
     lambda r: (type(r), r.name(), list(r)) == (vl.ClassicalRegister, "flags", [7, 8, 9])),
    (b"\x80\x02cVelorinLib\nJobStatus\nq\x00)\x81q\x01K\x03b.",
     lambda s: s == vl.JobStatus.RUNNING and s.name == "RUNNING"),
]


@pytest.mark.parametrize("stored, check", STORED, ids=["QuantumRegister", "ClassicalRegister",
                                                       "JobStatus"])
def test_stored_pickles_still_load(stored, check):
    assert check(pickle.loads(stored))


STORED_FORMS = pathlib.Path(__file__).parent / "serialize"
STORED_CIRCUITS = ["bell_circuit", "conditions_and_composites", "huge_classical_register",
                   "run_span_past_int_range", "timed_circuit"]


@pytest.mark.parametrize("name", STORED_CIRCUITS)
def test_circuits_in_the_first_byte_form_still_load(name):
    data = (STORED_FORMS / name).read_bytes()[1:]  # the first byte picks the fuzzed form
    assert data[4:8] == (1).to_bytes(4, "little")
    qc = restore(vl.QuantumCircuit, data)
    again = pickle.loads(pickle.dumps(qc))  # through the current form
    assert (again.num_qubits, again.num_clbits, again.count_ops(), again.size()) == (
        qc.num_qubits, qc.num_clbits, qc.count_ops(), qc.size())
    if name == "conditions_and_composites":
        # Its conditions test the bits they held when it was written; the box's reads the bit
        # it was given, which the text, testing the bit of the qubit, says.
        for circuit in (qc, again):
            with pytest.warns(UserWarning, match=r"box 'pair' reads f\[0\], the bit the box was "
                                                 r"given there, but the text tests f\[1\]"):
                text = circuit.qasm()
            assert "if (f[1]  == 1) cx d[1], d[2];" in text
            assert "if (f == 1) rx(0.500000) d[2];" in text


def placed_boxes():
    """Sub-circuits placed every way a box is made, with conditions inside and on boxes: each
    qubit keeps its own bit, so a run warns only that c[1] is written from two qubits."""
    sub = vl.QuantumCircuit(vl.QuantumRegister(2, "k"), vl.ClassicalRegister(2, "kb"), name="sub")
    sub.h(0)
    sub.measure(0, 0)
    sub.x(1).c_if(0, 1)
    body = vl.QuantumCircuit(vl.QuantumRegister(2, "b"), vl.ClassicalRegister(2, "bb"),
                             name="body")
    body.x(0)
    beyond = body.to_gate(label="beyond")
    beyond.c_if(2, 1)
    around = vl.QuantumCircuit(vl.QuantumRegister(3, "a"), vl.ClassicalRegister(3, "ab"),
                               name="around")
    around.compose(sub, qubits=[2, 0], clbits=[2, 0], inplace=True)
    qc = vl.QuantumCircuit(vl.QuantumRegister(4, "q"), vl.ClassicalRegister(4, "c"), name="host")
    qc.x(1)
    qc.measure(1, 1)
    qc.compose(sub, qubits=[1, 2], clbits=[1, 2], inplace=True)
    qc.compose(sub, qubits=[0, 2], clbits=[1, 0], inplace=True)
    qc.append(sub, [3, 2, 1, 0], [3, 2, 1, 0])
    qc.append(beyond, [2, 0], [2, 0])
    qc.append(around.to_gate(label="nest"), [1, 2, 3], [1, 2, 3])
    qc.measure(2, 2)
    return qc


def condition_warnings(qc):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vl.BackendV2().run(qc, shots=1, mode="sync")
    return [str(w.message) for w in caught if CONDITION_WARNING in str(w.message)]


# Its circuit boxes hold no record of their bits: see the end.
@IGNORE_CONDITION_WARNING
def test_boxes_in_the_second_byte_form_still_load_as_written():
    """Written before boxes kept what they were placed with: the circuit is the same, and
    written, drawn and counted as a fresh build of it is."""
    data = (STORED_FORMS / "placed_boxes_v2").read_bytes()[1:]
    assert data[4:8] == (2).to_bytes(4, "little")
    qc = restore(vl.QuantumCircuit, data)
    assert view(qc) == view(placed_boxes())
    assert view(pickled(qc)) == view(qc)
    # Its circuit boxes' conditions are read at the boxes' own bit numbers, by its run and
    # so by its text, which tests other bits.
    assert "a condition in box 'sub' reads c[0]" in condition_warnings(qc)[0]
    with pytest.warns(UserWarning, match=r"a condition in box 'sub' reads c\[0\], the bit the "
                                         r"box was given there, but the text tests c\[1\]"):
        qc.qasm()


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("make, part, absent", [
    (placed_boxes, "c[1] is written from several qubits", "box"),
    # Its register's bits are told apart only by where the register was found.
    (lambda: register_further_out([1, 0], [3, 2]), "a condition in box 'step' reads c[3]",
     "written from several"),
    # Where its own register's bits were placed is kept with the box.
    (own_register_gate, "a condition on box 'flipk' reads c[0], but tests q[2]", "written from"),
], ids=["placed_boxes", "register_further_out", "own_register_gate"])
def test_copies_keep_what_boxes_were_placed_with(how, make, part, absent):
    qc = make()
    caught = condition_warnings(qc)
    assert len(caught) == 1 and part in caught[0] and absent not in caught[0]
    assert condition_warnings(COPIES[how](qc)) == caught


@pytest.mark.parametrize("state, error, text", [
    (7, ValueError, "7 is not a job status"),
    (-1, ValueError, "-1 is not a job status"),
    (2**70, ValueError, "is not a job status"),
    (3.0, TypeError, "from a float: its state is an int"),
    ("3", TypeError, "from a str: its state is an int"),
])
def test_a_job_status_restores_only_the_seven_statuses(state, error, text):
    status = vl.JobStatus.__new__(vl.JobStatus)
    with pytest.raises(error, match=re.escape(text)):
        status.__setstate__(state)
    for value in range(7):
        restored = vl.JobStatus.__new__(vl.JobStatus)
        restored.__setstate__(value)
        assert int(restored) == value


# Every hook a serialiser or debugger may call ----------------------------------------------------
# Beside pickle.dumps and copy, tools call the reduction hooks and the
# reconstruction helpers directly. Each must return a reduction that rebuilds
# an equal object, or raise TypeError; an object a helper makes must refuse
# use with TypeError until it is restored. Each case runs in a child process,
# so that a case that ends the interpreter fails here with its name.

class CircuitWithAttributes(vl.QuantumCircuit):
    pass


class LabelledH(vl.HGate):
    pass


def circuit_with_attributes():
    qc = CircuitWithAttributes(2)
    qc.h(0)
    qc.note = "kept"
    return qc


HOOK_OBJECTS = {
    **{kind: make for kind, (make, _) in PICKLING.items()},
    **{kind: make for kind, (make, _) in REFUSING.items()},
    "JobV1('7')": lambda: vl.JobV1("7"),
    "Result()": vl.Result,
    "QuantumCircuit subclass": circuit_with_attributes,
    "HGate subclass": LabelledH,
}


def instance_hooks(x):
    """The reductions a serialiser may ask an object for."""
    hooks = {"x.__reduce__()": lambda: x.__reduce__(),
             "object.__reduce__(x)": lambda: object.__reduce__(x)}
    for p in PROTOCOLS:
        hooks[f"x.__reduce_ex__({p})"] = lambda p=p: x.__reduce_ex__(p)
        hooks[f"object.__reduce_ex__(x, {p})"] = lambda p=p: object.__reduce_ex__(x, p)
    # copyreg's own reduction serves protocols 0 and 1 only.
    for p in (0, 1):
        hooks[f"copyreg._reduce_ex(x, {p})"] = lambda p=p: copyreg._reduce_ex(x, p)
    # The state alone, restored as pickle restores it (object has a default
    # __getstate__ from Python 3.11 on).
    if hasattr(x, "__getstate__"):
        hooks["x.__getstate__()"] = lambda: (copyreg.__newobj__, (type(x),), x.__getstate__())
    return hooks


def class_hooks(x):
    """What reconstruction helpers make of the object's class and its bases,
    without running a constructor."""
    cls = type(x)
    hooks = {"copyreg.__newobj__(cls)": lambda: copyreg.__newobj__(cls),
             "copyreg._reconstructor(cls, object, None)":
                 lambda: copyreg._reconstructor(cls, object, None)}
    for base in cls.__mro__[:-1]:
        hooks[f"{base.__name__}.__new__(cls)"] = lambda base=base: base.__new__(cls)
    return hooks


def constructor_hooks(x):
    """Reconstruction helpers that run a base's constructor: copyreg's
    reduction at protocols 0 and 1 calls base(x) for the base it finds, and
    its _reconstructor base.__init__(obj, state). Each constructor may refuse
    in its own way."""
    cls = type(x)
    hooks = {}
    for base in cls.__mro__[:-1]:
        name = base.__name__
        hooks[f"copyreg._reconstructor(cls, {name}, None)"] = (
            lambda base=base: copyreg._reconstructor(cls, base, None))
        hooks[f"{name}(x)"] = lambda base=base: base(x)
        hooks[f"{name}()"] = base
    return hooks


def rebuild(reduction):
    """What pickle makes of a reduction."""
    if isinstance(reduction, str):
        raise AssertionError(f"the reduction names a global: {reduction}")
    make, args, state, items, pairs = (tuple(reduction) + (None,) * 3)[:5]
    obj = make(*args)
    if state is not None:
        setstate = getattr(obj, "__setstate__", None)
        if setstate is not None:
            setstate(state)
        else:
            attributes, slots = state if isinstance(state, tuple) else (state, None)
            obj.__dict__.update(attributes or {})
            for name, value in (slots or {}).items():
                setattr(obj, name, value)
    for item in items or ():
        obj.append(item)
    for key, value in pairs or ():
        obj[key] = value
    return obj


def state_of(obj):
    return obj.__getstate__()


def judge(x, hook, value):
    """The outcome of a hook that returned: what the rebuilt or made object shows."""
    if hook in instance_hooks(x):
        rebuilt = rebuild(value)
        assert type(rebuilt) is type(x), f"rebuilt a {type(rebuilt).__name__}"
        assert state_of(rebuilt) == state_of(x), "rebuilt with another state"
        return "rebuilt"
    # A made object holds its native object or refuses every use.
    assert isinstance(value, type(x).__mro__[-2]), f"made a {type(value).__name__}"
    try:
        pickle.dumps(value)
    except TypeError:
        return "made, refuses use"
    return "made"


def run_hook_cases(start):
    """The child: runs every case from `start` on, a line before and after each."""
    os.environ["APPDATA"] = tempfile.mkdtemp()
    index = 0
    for kind, make in HOOK_OBJECTS.items():
        x = make()
        for hook, call in {**instance_hooks(x), **class_hooks(x), **constructor_hooks(x)}.items():
            if index >= start:
                print(f"case\t{index}\t{kind}\t{hook}", flush=True)
                try:
                    shown = judge(x, hook, call())
                except TypeError as error:
                    shown = f"TypeError: {error}"
                except Exception as error:  # noqa: BLE001 - reported to the parent
                    shown = f"raised {type(error).__name__}: {error}"
                print("done\t" + shown.replace("\n", " "), flush=True)
            index += 1


@pytest.fixture(scope="module")
def hook_outcomes():
    """{(kind, hook): outcome} from children; one that dies is reported and the
    next child goes on after its case."""
    outcomes, start = {}, 0
    while True:
        child = subprocess.run(
            [sys.executable, "-c", f"import test_pickle; test_pickle.run_hook_cases({start})"],
            cwd=os.path.dirname(__file__), capture_output=True, text=True, timeout=600)
        case = None
        for line in child.stdout.splitlines():
            fields = line.split("\t")
            if fields[0] == "case":
                case = (int(fields[1]), fields[2], fields[3])
            elif fields[0] == "done" and case is not None:
                outcomes[case[1:]] = fields[1]
                case = None
        if case is None:
            assert child.returncode == 0, child.stderr
            return outcomes
        outcomes[case[1:]] = (f"DIED with exit code {child.returncode}: "
                              + " | ".join(child.stderr.strip().splitlines()[-3:]))
        start = case[0] + 1


@pytest.mark.parametrize("kind", HOOK_OBJECTS)
def test_every_pickling_hook_returns_a_reduction_or_refuses(hook_outcomes, kind):
    mine = {hook: shown for (k, hook), shown in hook_outcomes.items() if k == kind}
    x = HOOK_OBJECTS[kind]()
    constructors = constructor_hooks(x)
    assert set(mine) == {*instance_hooks(x), *class_hooks(x), *constructors}
    bad = {hook: shown for hook, shown in mine.items()
           if shown.startswith("DIED") or not (
               hook in constructors or shown.startswith(("rebuilt", "made", "TypeError: ")))}
    assert not bad, "\n".join(f"{hook}: {shown}" for hook, shown in bad.items())
    # A class that pickles gives a working reduction through its own hooks at
    # every protocol; one that does not names its reason in each.
    own = [hook for hook in mine if hook.startswith(("x.", "object.__reduce_ex__"))]
    if kind in PICKLING or kind in ("Result()", "QuantumCircuit subclass"):
        assert all(mine[hook] == "rebuilt" for hook in own), {h: mine[h] for h in own}
    else:
        assert all(mine[hook].startswith("TypeError: cannot pickle or copy a ") for hook in own), \
            {h: mine[h] for h in own}


def test_the_common_base_of_the_classes_makes_no_instance():
    """copyreg's reduction calls the common base of the bound classes; it, and
    a Python class derived from it alone, refuse to make an instance."""
    code = """if True:
        import copyreg, VelorinLib as vl
        base = vl.Gate.__mro__[-2]
        class Bare(base):
            def __init__(self, *args):
                pass
        for make in (base, lambda: base(vl.HGate()), lambda: base.__new__(base), Bare,
                     lambda: Bare.__new__(Bare), lambda: copyreg.__newobj__(Bare)):
            try:
                print("made", make(), flush=True)
            except TypeError as error:
                print(error, flush=True)
    """
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        f"cannot create '{name}' instances: no bound class is among its bases"
        for name in ["pybind11_object"] * 3 + ["Bare"] * 3], child.stdout
