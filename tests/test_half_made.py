"""Objects that hold no native object yet: made by __new__ alone (the first
step of pickle and copy), or left so by a subclass's __setstate__. Every
member and every function that takes one refuses it with a TypeError naming
its class; nothing reads it. Also what subclasses keep through copies."""
import copy
import datetime
import pickle
import re

import pytest

import VelorinLib as vl

CLASSES = [value for value in vars(vl).values() if isinstance(value, type)]
# The members that give an object its native one.
MAKERS = {"__init__", "__setstate__"}
SIGNATURE = re.compile(r"^(?:\d+\. )?(?P<name>\w+)\((?P<params>.*)\) -> .+$")


def split_params(text):
    """The parameters of a signature, split at the top-level commas."""
    params, depth, quote, current = [], 0, None, ""
    for ch in text:
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "[({":
            depth += 1
        elif ch in "])}":
            depth -= 1
        elif ch == "," and depth == 0:
            params.append(current.strip())
            current = ""
            continue
        current += ch
    return params + [current.strip()] if current.strip() else params


def overloads(function, method=True):
    """Each overload's parameters (after self for a method), as (name, type,
    has_default), read from the signatures the docstring shows."""
    found = []
    for line in (function.__doc__ or "").splitlines():
        match = SIGNATURE.match(line)
        # A member may show the signature of the function it reuses
        # (an enum's __str__ shows name's).
        if match is None:
            continue
        params = []
        for text in split_params(match["params"])[1 if method else 0:]:
            head, _, default = text.partition(" = ")
            pname, _, ptype = head.partition(": ")
            params.append((pname, ptype, bool(default)))
        found.append(params)
    return found


def members(cls):
    """(name, kind) of every member the module gives cls, its bases' included,
    enumerated from dir(): what object and the binding library's base class
    give reads nothing of ours."""
    for name in dir(cls):
        owner = next(k for k in cls.__mro__ if name in vars(k))
        if owner.__module__ != "VelorinLib" or name in MAKERS:
            continue
        member = vars(owner)[name]
        kind = type(member).__name__
        if kind == "property":
            yield name, "property"
        elif kind == "instancemethod":
            yield name, "method"
        # Static methods and static properties take no instance; enum
        # members, docstrings and the member table are plain values.


def half_made(cls):
    return cls.__new__(cls)


def refusal(name):
    return re.compile("^%s object is not initialised$" % re.escape(name))


MEMBER_CASES = [(cls, name, kind) for cls in CLASSES for name, kind in members(cls)]


def test_every_class_and_its_members_are_enumerated():
    names = {cls.__name__ for cls, _, _ in MEMBER_CASES}
    assert names == {cls.__name__ for cls in CLASSES}
    circuit_methods = {name for cls, name, _ in MEMBER_CASES if cls is vl.QuantumCircuit}
    assert {"h", "qasm", "draw", "size", "append", "compose", "num_qubits", "__getstate__",
            "__reduce__", "_pybind11_conduit_v1_"} <= circuit_methods


# A value of each plain parameter type that converts.
PLAIN = {"int": 0, "float": 0.5, "str": "", "bool": False, "List[int]": [0],
         "List[float]": [0.5], "dict": {}, "function": lambda *args: None}


def calls_on(obj, cls, name, kind):
    """Ways to use member `name` of obj: a read, or a call of each overload
    with the arguments it needs, values that convert (obj itself where an
    object is taken)."""
    if kind == "property":
        return [lambda: getattr(obj, name)]
    if name == "_pybind11_conduit_v1_":
        capsule = datetime.datetime_CAPI
        return [lambda: obj._pybind11_conduit_v1_(b"", capsule, b"raw_pointer_ephemeral")]
    forms = overloads(getattr(cls, name))
    assert forms, f"{cls.__name__}.{name} shows no signature"
    calls = []
    for params in forms:
        values = [PLAIN.get(ptype, obj) for pname, ptype, has_default in params
                  if not has_default and not pname.startswith("*")]
        calls.append(lambda values=values: getattr(obj, name)(*values))
    return calls


PICKLING_HOOKS = {"__reduce_ex__", "__reduce__", "__getstate__"}


def never_pickles(cls):
    return any("__reduce_ex__" in vars(k) for k in cls.__mro__ if k.__module__ == "VelorinLib")


@pytest.mark.parametrize("cls, name, kind", MEMBER_CASES,
                         ids=[f"{cls.__name__}.{name}" for cls, name, _ in MEMBER_CASES])
def test_every_member_refuses_an_instance_without_its_object(cls, name, kind):
    obj = half_made(cls)
    for call in calls_on(obj, cls, name, kind):
        with pytest.raises(TypeError) as caught:
            call()
        # The classes that never pickle say so first in each pickling hook.
        if name in PICKLING_HOOKS and never_pickles(cls):
            assert str(caught.value).startswith(f"cannot pickle or copy a {cls.__name__}: ")
        else:
            assert refusal(cls.__name__).match(str(caught.value)), str(caught.value)


class Circuit(vl.QuantumCircuit):
    pass


def test_the_refusal_names_a_subclass():
    obj = Circuit.__new__(Circuit)
    for call in (obj.size, obj.qasm, lambda: obj.num_qubits, lambda: obj.h(0)):
        with pytest.raises(TypeError, match=refusal("Circuit")):
            call()


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_pickling_or_copying_refuses(cls, how):
    obj = half_made(cls)
    copies = {"pickle": lambda: [pickle.dumps(obj, protocol=p) for p in range(6)],
              "copy": lambda: copy.copy(obj), "deepcopy": lambda: copy.deepcopy(obj)}
    with pytest.raises(TypeError, match="(^| a )%s( object is not initialised$|: )"
                                        % re.escape(cls.__name__)):
        copies[how]()


# Functions that take such an object -----------------------------------------------------------

def circuit():
    qc = vl.QuantumCircuit(2, 2)
    qc.h(0)
    return qc


@pytest.fixture
def valid():
    """A working object of each class that a parameter names."""
    backend = vl.BackendV2()
    job = backend.run(circuit(), shots=1, mode="sync")
    return {"QuantumCircuit": circuit(), "QuantumRegister": vl.QuantumRegister(1),
            "AncillaRegister": vl.AncillaRegister(1), "ClassicalRegister": vl.ClassicalRegister(1),
            "Gate": circuit().x(1), "JobV1": job, "Result": job.result(), "BackendV2": backend}


def argument_cases():
    """One case per parameter of a bound class (self aside) in each overload
    of every module function and every member."""
    functions = [(name, f, None) for name, f in vars(vl).items()
                 if callable(f) and not isinstance(f, type)]
    seen = set()
    for cls, name, kind in MEMBER_CASES:
        member = getattr(cls, name)
        if kind == "method" and id(member) not in seen:
            seen.add(id(member))
            functions.append((name, member, cls))
    for name, function, owner in functions:
        label = f"{owner.__name__}.{name}" if owner else name
        for index, params in enumerate(overloads(function, method=owner is not None)):
            for at, (_, ptype, _) in enumerate(params):
                if ptype.startswith("VelorinLib."):
                    yield pytest.param(owner, name, params, at, id=f"{label}-{index + 1}-{at}")


ARGUMENT_CASES = list(argument_cases())


def test_the_functions_taking_objects_are_enumerated():
    ids = {case.id.rsplit("-", 2)[0] for case in ARGUMENT_CASES}
    assert {"OptimizeQuantumCircuit", "job_monitor", "BackendV2.run", "Gate.c_if",
            "QuantumCircuit.append", "QuantumCircuit.compose", "QuantumCircuit.h",
            "QuantumCircuit.measure", "QuantumCircuit.barrier"} <= ids


def arguments(params, at, valid):
    values = []
    for index, (name, ptype, has_default) in enumerate(params):
        if name.startswith("*") or (index > at and has_default):
            break
        if index == at:
            values.append(half_made(getattr(vl, ptype.split(".")[1])))
        elif ptype.startswith("VelorinLib."):
            values.append(valid[ptype.split(".")[1]])
        else:
            values.append(PLAIN[ptype] if ptype != "object" else ARGUMENT_OBJECTS[name])
    return values


# Untyped parameters of the functions above, by name, with a value each takes.
ARGUMENT_OBJECTS = {"entropy": [0]}


@pytest.mark.parametrize("owner, name, params, at", ARGUMENT_CASES)
def test_every_function_refuses_such_an_argument(owner, name, params, at, valid):
    target = params[at][1].split(".")[1]
    if owner is None:
        function = getattr(vl, name)
        before = None
    else:
        self = valid[owner.__name__]
        function = getattr(self, name)
        before = self.qasm() if owner is vl.QuantumCircuit else None
    with pytest.raises(TypeError, match=refusal(target)):
        function(*arguments(params, at, valid))
    if before is not None:
        assert self.qasm() == before


@pytest.mark.parametrize("cls", [vl.QuantumRegister, vl.AncillaRegister, vl.ClassicalRegister],
                         ids=lambda cls: cls.__name__)
def test_registers_among_positional_arguments_are_refused(cls):
    qc = circuit()
    before = qc.qasm()
    for call in (lambda: vl.QuantumCircuit(vl.QuantumRegister(1), half_made(cls)),
                 lambda: qc.has_register(half_made(cls))):
        with pytest.raises(TypeError, match=refusal(cls.__name__)):
            call()
    assert qc.qasm() == before


# What gives an object its native one ----------------------------------------------------------

def test_init_makes_a_half_made_circuit_whole_and_a_second_init_changes_nothing():
    qc = half_made(vl.QuantumCircuit)
    qc.__init__(3, 1, "made")
    qc.h(2)
    before = qc.qasm()
    assert qc.__init__(5) is None
    assert (qc.num_qubits, qc.qasm()) == (3, before)


@pytest.mark.parametrize("make, make_other", [
    (circuit, lambda: vl.QuantumCircuit(3, name="other")),
    (lambda: vl.QuantumRegister(2, "r"), lambda: vl.QuantumRegister(5, "other")),
    (lambda: vl.JobStatus.QUEUED, lambda: vl.JobStatus.DONE),
], ids=["QuantumCircuit", "QuantumRegister", "JobStatus"])
def test_setstate_restores_a_half_made_object_and_refuses_a_whole_one(make, make_other):
    state = make().__getstate__()
    obj = half_made(type(make()))
    assert obj.__setstate__(state) is None
    assert obj.__getstate__() == state
    other = make_other()
    other_state = other.__getstate__()
    assert other_state != state
    with pytest.raises(TypeError, match="^%s object is already initialised$"
                                        % type(other).__name__):
        other.__setstate__(state)
    assert other.__getstate__() == other_state


def test_a_failed_setstate_leaves_the_object_refusing():
    obj = half_made(vl.QuantumCircuit)
    with pytest.raises(ValueError):
        obj.__setstate__(circuit().__getstate__()[:-3])
    with pytest.raises(TypeError, match=refusal("QuantumCircuit")):
        obj.size()
    obj.__setstate__(circuit().__getstate__())
    assert obj.size() == 1


# Subclasses ------------------------------------------------------------------------------------

class Forgetful(vl.QuantumCircuit):
    def __setstate__(self, state):
        self.kept = state  # the base state never reaches the circuit


class Careful(vl.QuantumCircuit):
    def __getstate__(self):
        return super().__getstate__(), self.extra

    def __setstate__(self, state):
        super().__setstate__(state[0])
        self.extra = state[1]


def test_a_subclass_that_forgets_the_base_state_gets_refusals_not_a_crash():
    qc = Forgetful(2)
    qc.h(0)
    twin = pickle.loads(pickle.dumps(qc))
    assert type(twin) is Forgetful and isinstance(twin.kept, bytes)
    backend = vl.BackendV2()
    host = circuit()
    for call in (twin.size, twin.draw, twin.qasm, lambda: twin.h(0), lambda: backend.run(twin),
                 lambda: backend.run(twin, shots=1, mode="sync"),
                 lambda: vl.OptimizeQuantumCircuit(twin), lambda: host.append(twin, [0, 1], []),
                 lambda: pickle.dumps(twin), lambda: copy.deepcopy(twin)):
        with pytest.raises(TypeError, match=refusal("Forgetful")):
            call()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_subclass_that_passes_the_state_on_keeps_its_own(protocol):
    qc = Careful(2)
    qc.cx(0, 1)
    qc.extra = {"note": [1, 2]}
    twin = pickle.loads(pickle.dumps(qc, protocol=protocol))
    assert (type(twin), twin.extra, twin.qasm()) == (Careful, qc.extra, qc.qasm())


# A subclass of each class that copies, with what its objects show natively.
NATIVE_VIEWS = {
    vl.QuantumCircuit: (lambda cls: cls(2, 1, "own"), lambda qc: (qc.qasm(), qc.size())),
    vl.QuantumRegister: (lambda cls: cls(3, "qq"), lambda r: (r.name(), r.size(), list(r))),
    vl.AncillaRegister: (lambda cls: cls(2, "aa"), lambda r: (r.name(), r.size(), list(r))),
    vl.ClassicalRegister: (lambda cls: cls(4, "cc"), lambda r: (r.name(), r.size(), list(r))),
    vl.Result: (lambda cls: cls(), lambda r: (r.get_counts(), r.to_dict())),
    vl.JobStatus: (lambda cls: cls(3), lambda s: (int(s), s.name)),
}


def own_subclass(base, slots):
    name = f"Own{base.__name__}{'Slots' if slots else ''}"
    body = {"__module__": __name__, "__qualname__": name}
    if slots:
        body["__slots__"] = ("tag", "me")
    cls = type(name, (base,), body)
    globals()[name] = cls  # pickle finds it by name
    return cls


SUBCLASSES = [own_subclass(base, False) for base in NATIVE_VIEWS] + [
    own_subclass(vl.QuantumCircuit, True)]
WAYS = ["copy", "deepcopy"] + [f"pickle{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)]


def duplicate(obj, way):
    if way.startswith("pickle"):
        return pickle.loads(pickle.dumps(obj, protocol=int(way[-1])))
    return getattr(copy, way)(obj)


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("cls", SUBCLASSES, ids=lambda cls: cls.__name__)
def test_a_subclass_keeps_its_class_and_its_attributes(cls, way):
    make, view = NATIVE_VIEWS[cls.__mro__[1]]
    obj = make(cls)
    if isinstance(obj, vl.QuantumCircuit):
        obj.h(0)
        obj.measure(1, 0)
    obj.tag = {"runs": [1, 2]}
    obj.me = obj  # refers back to its object
    twin = duplicate(obj, way)
    assert type(twin) is cls and twin is not obj
    assert view(twin) == view(obj)
    assert twin.tag == {"runs": [1, 2]}
    if way == "copy":  # shallow: the same attribute objects
        assert twin.tag is obj.tag and twin.me is obj
    else:
        assert twin.tag is not obj.tag and twin.me is twin


def test_a_subclass_copy_changes_apart_from_its_original():
    cls = OwnQuantumCircuit  # noqa: F821 - made by own_subclass
    obj = cls(2)
    obj.tag = ["first"]
    twin = copy.deepcopy(obj)
    twin.tag.append("second")
    twin.x(1)
    assert obj.tag == ["first"] and obj.size() == 0


@pytest.mark.parametrize("state, error, text", [
    ((b"", {}, {}, {}), TypeError, "a tuple state holds"),
    ((b"",), TypeError, "a tuple state holds"),
    (("text", {}), TypeError, "from a str: its byte form is bytes"),
    ((None, {}), TypeError, "from a NoneType"),
    ((b"x", [("a", 1)]), TypeError, "a tuple state holds"),
])
def test_malformed_states_are_refused(state, error, text):
    obj = half_made(vl.QuantumCircuit)
    with pytest.raises(error, match=re.escape(text)):
        obj.__setstate__(state)
    with pytest.raises(TypeError, match=refusal("QuantumCircuit")):
        obj.size()


def test_attributes_for_a_class_without_them_are_refused():
    state = (circuit().__getstate__(), {"tag": 1})
    obj = half_made(vl.QuantumCircuit)
    with pytest.raises(TypeError, match="a QuantumCircuit object has no attribute dictionary"):
        obj.__setstate__(state)
    with pytest.raises(TypeError, match=refusal("QuantumCircuit")):
        obj.size()
