"""Pickling and deep copies of circuits, registers and results."""
import contextlib
import copy
import io
import pathlib
import pickle
import re

import numpy as np
import pytest

import VelorinLib as vl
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
        # Its conditions test the bits they held when it was written.
        for text in (qc.qasm(), again.qasm()):
            assert "if (f[1]  == 1) cx d[1], d[2];" in text
            assert "if (f == 1) rx(0.500000) d[2];" in text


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
