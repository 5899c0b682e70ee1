"""The shipped type stubs claim no more than the module takes: the typed lines
of typing/qubit_arguments.py run, and every parameter the stubs widen past
the module's own signatures (any integer with __index__, any number with
__float__, any sequence, numpy's arrays too) takes such values and does with
them what it does with an int, a float or a list."""
import ast
import fractions
import pathlib
import types

import numpy as np
import pytest

import VelorinLib as vl

HERE = pathlib.Path(__file__).resolve().parent
STUB = HERE.parent / "python" / "VelorinLib.pyi"

INDEX = "typing.SupportsIndex"
NUMBER = "typing.SupportsFloat | typing.SupportsIndex"
INDICES = "_SequenceLike[typing.SupportsIndex]"
NUMBERS = f"_SequenceLike[{NUMBER}]"
WIDENED = (INDEX, NUMBER, INDICES, NUMBERS)
COEFFICIENT = "typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex"
OBSERVABLE = (f"str | typing.Sequence[tuple[str, {COEFFICIENT}] | "
              f"tuple[str, typing.Sequence[typing.SupportsIndex], {COEFFICIENT}]]")


def typed_lines():
    # By path: the folder's name would hide the standard library's typing.
    path = HERE / "typing" / "qubit_arguments.py"
    module = types.ModuleType("qubit_arguments")
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module


def test_the_typed_lines_run_as_their_plain_twins_do():
    lines = typed_lines()
    qc = lines.build()
    qubits = vl.QuantumRegister(4, "q")
    plain = vl.QuantumCircuit(qubits, vl.ClassicalRegister(4, "c"))
    pair = vl.QuantumCircuit(2, name="pair")
    pair.cx(0, 1)
    plain.h([0, 1])
    plain.barrier([0, 1, 2])
    plain.compose(pair, qubits=[2, 3], inplace=True)
    plain.mcx([0, 1, 2], 3)
    plain.measure([0, 1])
    plain.cx(0, 1)
    plain.h([0, 1])
    plain.measure(2, 2)
    plain.cx(1, 2).c_if(0, 1)
    plain.measure([2, 3], [2, 3])
    plain.append(pair.to_gate(), [1, 2], [])
    plain.mcx([0, 1], 2, ancilla_qubits=[])
    plain.delay(5, [0, 3])
    plain.reset([0])
    plain.compose(pair, qubits=[0, 1], clbits=[], front=True, inplace=True)
    plain.x(qubits[1])
    plain.cp(0.5, 0, 1)
    plain.mcx([0, 1], 2)
    assert qc.qasm() == plain.qasm()
    assert qc.count_ops() == plain.count_ops()
    assert sum(lines.counts(qc).values()) == 8


def widened_forms():
    """(class name or None, function) of every form in the stubs with a
    widened parameter."""
    def annotated(function):
        params = function.args.posonlyargs + function.args.args
        return {ast.unparse(p.annotation) for p in params if p.annotation is not None}

    for node in ast.parse(STUB.read_text()).body:
        items = node.body if isinstance(node, ast.ClassDef) else [node]
        for item in items:
            if isinstance(item, ast.FunctionDef) and annotated(item) & set(WIDENED):
                yield (node.name if isinstance(node, ast.ClassDef) else None), item


FORMS = list(widened_forms())


def form_id(form):
    owner, function = form
    params = function.args.posonlyargs + function.args.args
    return f"{owner}.{function.name}({','.join(p.arg for p in params if p.arg != 'self')})"


# Numbers other than angles, at values that work and that a float32 holds exactly.
PLAIN_NUMBER = {"scale": 1.0, "global_phase": 0.0}
# Integers other than qubit and bit numbers, at values that work.
PLAIN_INDEX = {"interval": 0, "protocol": 2, "fold": 80, "experiment": 0, "decimals": 0,
               "num_ctrl_qubits": 1, "performance": 3, "shots": 4, "val": 1, "value": 1,
               "duration": 5}


def made(annotation, name, place):
    """A plain value of a parameter, and the values the stubs add. Qubits
    and bits: 5, 4, 3, ... by place among the integers, [0, 1] for a list."""
    if annotation == INDEX:
        value = PLAIN_INDEX.get(name, 5 - place)
        return value, [np.int64(value)]
    if annotation == NUMBER:
        value = PLAIN_NUMBER.get(name, 0.5)
        return value, [np.float32(value), np.float64(value), fractions.Fraction(value)]
    if annotation == INDICES:
        return [0, 1], [(np.int64(0), np.int32(1)), range(2), np.array([0, 1])]
    if annotation == NUMBERS:
        return [0.5, 1.0], [(0.5, 1.0), (np.float64(0.5), 1), np.array([0.5, 1.0]),
                            (np.float32(0.5), np.int64(1))]
    others = {
        "str": lambda: "a", "bool": lambda: False, "typing.Callable": lambda: print,
        "QuantumCircuit": lambda: vl.QuantumCircuit(2, 2),
        "Gate": lambda: vl.QuantumCircuit(2, 2).h(0),
        "QuantumRegister": lambda: vl.QuantumRegister(2), "AncillaRegister": lambda: vl.AncillaRegister(2),
        "ClassicalRegister": lambda: vl.ClassicalRegister(2),
        "JobV1": lambda: vl.BackendV2().run(vl.QuantumCircuit(1), 1, True),
        # Result's read-outs of a large state, on a result of two qubits.
        "typing.Iterable[str | typing.SupportsIndex]": lambda: ["01", 2],
        OBSERVABLE: lambda: [("ZX", 0.5), ("Z", [1], 2)],
    }
    return others[annotation](), []


def measured():
    qc = vl.QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure_all()
    return vl.BackendV2().run(qc, 4, True).result()


OWNERS = {
    "QuantumCircuit": lambda: vl.QuantumCircuit(vl.QuantumRegister(5, "q"), vl.AncillaRegister(1, "a"),
                                                vl.ClassicalRegister(6, "c")),
    "Result": measured, "BackendV2": vl.BackendV2, "VelorinProvider": vl.VelorinProvider,
    "qasm2": vl.qasm2, "JobV1": lambda: vl.BackendV2().run(vl.QuantumCircuit(1), 1, True),
    "Gate": lambda: vl.QuantumCircuit(2, 2).h(0),
    **{name: lambda name=name: getattr(vl, name)(4)
       for name in ("QuantumRegister", "AncillaRegister", "ClassicalRegister")},
}


# Owners a call changes, made afresh for each call.
CHANGED = {"QuantumCircuit", "Gate"}


def written(qc):
    try:
        return qc.qasm()
    except RuntimeError as error:
        return str(error)


def outcome(owner, call):
    """What a call does, as far as the caller sees: its error, or its value
    and the circuit it leaves."""
    try:
        value = call()
    except Exception as error:  # the plain call's error is what the others must give
        return type(error).__name__, str(error)
    if not isinstance(value, (bool, int, float, str, list, dict, vl.JobStatus)):
        value = type(value).__name__
    if isinstance(owner, vl.QuantumCircuit):
        return value, owner.count_ops(), written(owner)
    return value


@pytest.fixture(autouse=True)
def settings_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("APPDATA", str(tmp_path))


@pytest.mark.parametrize("form", FORMS, ids=form_id)
def test_every_widened_parameter_takes_what_its_stub_says(form, capsys):
    owner_name, function = form
    params = [p for p in function.args.posonlyargs + function.args.args if p.arg != "self"]
    defaults = [None] * (len(params) - len(function.args.defaults)) + function.args.defaults
    annotations = [ast.unparse(p.annotation) for p in params]
    wide = [i for i, a in enumerate(annotations) if a in WIDENED]
    # By position up to the last widened or required one, defaults where not widened.
    used = range(max(wide + [i for i, d in enumerate(defaults) if d is None]) + 1)
    plain, extra = {}, {}
    for i in used:
        if i in wide or defaults[i] is None:
            place = sum(annotations[j] == INDEX for j in range(i))
            plain[i], extra[i] = made(annotations[i], params[i].arg, place)
        else:
            plain[i] = ast.literal_eval(defaults[i])
    shared = OWNERS[owner_name]() if owner_name in OWNERS and owner_name not in CHANGED else vl

    def run(changed):
        arguments = [changed.get(i, plain[i]) for i in used]
        if function.name == "__init__":
            return outcome(None, lambda: getattr(vl, owner_name)(*arguments))
        owner = OWNERS[owner_name]() if owner_name in CHANGED else shared
        return outcome(owner, lambda: getattr(owner, function.name)(*arguments))

    expected = run({})
    assert "incompatible" not in str(expected), expected  # the plain values fit the form
    for i in wide:
        for value in extra[i]:
            assert run({i: value}) == expected, (params[i].arg, value)
    capsys.readouterr()
