"""A register condition tests the bits its register object has in the first circuit around
the conditioned record that holds that object: the circuit the gate is recorded in, the host
it is appended or composed into, any circuit of a nest of boxes. A register no such circuit
holds keeps its own numbering. Copies, pickles and the written text keep every condition's
meaning. Checked against an independent branching reference of small dense states."""
import collections
import copy
import pickle

import numpy as np
import pytest

import VelorinLib as vl
from conftest import IGNORE_CONDITION_WARNING, fresh_seeds, sweep_beyond
from dense_reference import assert_counts_likely, branch_outcomes

BACKEND = vl.BackendV2()
INVALID = "Invalid Parameter passed to the gate instruction."
COLLIDING = "placed on these qubits, two of its bits would read the same bit"
REFUSED_TEXT = (rf"^({INVALID}|The condition of (the gate|gate \w+) tests register \w+: "
                rf"{COLLIDING})$")


def final_outcomes(qc, shots, words):
    """Counts of a seeded run as {tuple of qubit values, qubit 0 first: count}."""
    counts = BACKEND._run_seeded(qc, words, shots=shots, mode="sync").result().get_counts()
    return {tuple(int(b) for b in reversed(key)): n for key, n in counts.items()}


# The reference twin of a circuit ----------------------------------------------------------------

class Twin:
    """A circuit and what the reference knows of it: its qubit count, the register objects it
    was built from, in order (so each one's bits there), and its program in its numbering."""

    def __init__(self, n, regs, qname):
        self.n = n
        self.regs = list(regs)
        self.qc = vl.QuantumCircuit(vl.QuantumRegister(n, qname), *regs)
        self.bits_of = {}
        start = 0
        for reg in regs:
            self.bits_of[id(reg)] = list(range(start, start + reg.size()))
            start += reg.size()
        # The register the circuit adds for bits its registers lack.
        self.spans = [bits for bits in self.bits_of.values()]
        if start < n:
            self.spans.append(list(range(start, n)))
        self.program = []

    def holds(self, reg):
        return id(reg) in self.bits_of


def condition_made_in(frame, reg, value):
    """(register, value, held, bits) of c_if(reg, value) on a gate of the circuit `frame`
    (None for a gate of no circuit): held there, or the register's own numbering."""
    if frame is not None and frame.holds(reg):
        return (reg, value, True, frame.bits_of[id(reg)])
    return (reg, value, False, [reg[0] + k for k in range(reg.size())])


def carried(condition, child, parent, image):
    """A condition of a record of `child` once the child's records sit in `parent`."""
    if condition is None:
        return None
    reg, value, held, bits = condition
    if not held and parent.holds(reg):
        return (reg, value, True, parent.bits_of[id(reg)])
    return (reg, value, held,
            [image[b] if b is not None and 0 <= b < child.n else None for b in bits])


def relabelled(program, child, parent, image):
    out = []
    for name, qubits, condition in program:
        if name == "group":
            qubits = relabelled(qubits, child, parent, image)
        else:
            qubits = [image[q] for q in qubits]
        out.append((name, qubits, carried(condition, child, parent, image)))
    return out


def landed(condition, own_image, parent):
    """The condition of a placed gate itself, or the text of the refusal."""
    if condition is None:
        return None
    reg, value, held, bits = condition
    if parent.holds(reg):
        return (reg, value, True, parent.bits_of[id(reg)])
    bits = [own_image.get(b, b) for b in bits]
    if held and any(not 0 <= b < parent.n for b in bits):
        return INVALID
    if held and len(set(bits)) < len(bits):
        return COLLIDING
    return (reg, value, held, bits)


def reference_program(program):
    """The twin's program as branch_outcomes reads it."""
    out = []
    for name, qubits, condition in program:
        if name == "group":
            qubits = reference_program(qubits)
        if condition is not None:
            condition = ("reg", condition[3], condition[1])
        out.append((name, qubits, condition))
    return out


def conditions_of(program):
    for name, qubits, condition in program:
        if condition is not None:
            yield condition
        if name == "group":
            yield from conditions_of(qubits)


def writable(program, spans):
    """Whether OpenQASM can say it: each condition tests a register of the host whole and in
    order, and none sits inside a conditioned group."""
    for name, qubits, condition in program:
        if condition is not None and list(condition[3]) not in spans:
            return False
        if name == "group" and not writable(qubits, spans):
            return False
        if name == "group" and condition is not None and any(conditions_of(qubits)):
            return False
    return True


# Random placements -----------------------------------------------------------------------------

NAMES = ["c", "d", "k"]
PLACEMENTS = ["append", "compose", "compose in front", "compose in place",
              "append box", "compose box", "compose box in front"]
COPIES = ["none", "copy()", "copy.copy", "copy.deepcopy", "pickle"]


def copied(qc, how):
    return {"none": lambda: qc, "copy()": qc.copy, "copy.copy": lambda: copy.copy(qc),
            "copy.deepcopy": lambda: copy.deepcopy(qc),
            "pickle": lambda: pickle.loads(pickle.dumps(qc))}[how]()


class Placements:
    """One random nest: a host, a chain of 1 to 3 circuits each placed into the one before,
    registers shared between circuits, made alike, held by none, renumbered by a circuit
    built later; conditioned gates in every circuit and on boxes; copies between steps."""

    def __init__(self, rng):
        self.rng = rng
        self.regs = []      # every register object made, kept alive
        self.kinds = set()  # what the nest exercises, for the tally
        self.refusals = 0
        depth = int(rng.integers(1, 4))
        self.kinds.add(f"{depth} deep")
        # Some nests condition only on the host's registers, and never a box as a whole,
        # so that their text can be written.
        self.host_only = rng.random() < 0.35
        self.chain = [Twin(int(rng.integers(3, 5)), self.some_registers(), "hq")]
        for level in range(1, depth + 1):
            n = int(rng.integers(1, self.chain[-1].n + 1))
            self.chain.append(Twin(n, self.some_registers(), f"m{level}"))
        self.other = Twin(int(rng.integers(1, 4)), self.some_registers(), "o")
        outsider = vl.ClassicalRegister(int(rng.integers(1, 4)), "f")
        vl.QuantumCircuit(vl.QuantumRegister(3, "t"), outsider)
        self.regs.append(outsider)
        if rng.random() < 0.5:
            # Renumbers some registers in their own objects, and in no circuit above.
            picked = self.distinct_names([r for r in self.regs if rng.random() < 0.6])
            vl.QuantumCircuit(vl.QuantumRegister(1, "w"), *picked)
            self.kinds.add("renumbered by a later circuit")

    def distinct_names(self, regs):
        seen, out = set(), []
        for reg in regs:
            if reg.name() not in seen:
                seen.add(reg.name())
                out.append(reg)
        return out

    def some_registers(self):
        rng = self.rng
        chosen = []
        for _ in range(int(rng.integers(1, 3))):
            taken = {r.name() for r in chosen}
            free = [r for r in self.regs if r.name() not in taken]
            roll = rng.random()
            if free and roll < 0.35:
                chosen.append(free[int(rng.integers(len(free)))])  # one object, two circuits
                continue
            names = [name for name in NAMES if name not in taken]
            like = [r for r in free if r.name() in names]
            if like and roll < 0.65:
                model = like[int(rng.integers(len(like)))]
                reg = vl.ClassicalRegister(model.size(), model.name())  # alike, not the same
            else:
                name = names[int(rng.integers(len(names)))]
                reg = vl.ClassicalRegister(int(rng.integers(1, 4)), name)
            self.regs.append(reg)
            chosen.append(reg)
        return chosen

    def tag(self, reg, where, around):
        """Files a condition under what it exercises; `around` lists the circuits around
        the conditioned record, from the one it was made in outwards."""
        self.kinds.add(where)
        holding = [level for level, twin in enumerate(around) if twin.holds(reg)]
        self.kinds.add("register held where the gate was made" if holding[:1] == [0] else
                       f"register held {holding[0]} circuit(s) further out" if holding else
                       "register no circuit around holds")
        if sum(t.holds(reg) for t in self.chain + [self.other]) > 1:
            self.kinds.add("register shared by circuits")
        if any(t.holds(r) and r is not reg and (r.name(), r.size()) == (reg.name(), reg.size())
               for t in around for r in self.regs):
            self.kinds.add("register alike to one a circuit around holds")

    def condition(self, where, around):
        regs = [r for r in self.chain[0].regs] if self.host_only else self.regs
        reg = regs[int(self.rng.integers(len(regs)))]
        self.tag(reg, where, around)
        return condition_made_in(around[0], reg, int(self.rng.integers(0, 2 ** reg.size())))

    def around(self, twin):
        """The circuits around a record of `twin`, outwards."""
        if twin is self.other:
            return [twin]
        return self.chain[self.chain.index(twin)::-1]

    def own_gates(self, twin):
        """A few gates of the circuit itself, one of them conditioned."""
        rng = self.rng
        for _ in range(int(rng.integers(0, 3))):
            q = int(rng.integers(twin.n))
            name = ["x", "h", "measure"][int(rng.integers(3))]
            if name == "measure":
                twin.qc.measure(q, q)
            else:
                getattr(twin.qc, name)(q)
            twin.program.append((name, [q], None))
        q = int(rng.integers(twin.n))
        condition = self.condition("gate recorded in its circuit", self.around(twin))
        twin.qc.x(q).c_if(condition[0], condition[1])
        twin.program.append(("x", [q], condition))

    def gate_of_other(self, twin):
        """x on a qubit of the outside circuit, conditioned there, put into `twin`."""
        rng = self.rng
        own = int(rng.integers(self.other.n))
        gate = self.other.qc.x(own)
        condition = self.condition("gate of another circuit", [self.other] + self.around(twin))
        gate.c_if(condition[0], condition[1])
        target = int(rng.integers(twin.n))
        front = rng.random() < 0.3
        self.put(twin, lambda: twin.qc.compose(gate, [target], [], front=front),
                 ("group", [("x", [target], None)], landed(condition, {own: target}, twin)), front)

    def put(self, parent, place, group, front):
        if isinstance(group[2], str):
            size = parent.qc.size()
            with pytest.raises(RuntimeError, match=REFUSED_TEXT):
                place()
            assert parent.qc.size() == size
            self.refusals += 1
            return
        place()
        if front:
            parent.program.insert(0, group)
        else:
            parent.program.append(group)

    def place(self, child, parent):
        rng = self.rng
        form = PLACEMENTS[int(rng.integers(len(PLACEMENTS)))]
        self.kinds.add(form)
        image = [int(q) for q in rng.permutation(parent.n)]
        qubits = image[:child.n]
        body = relabelled(child.program, child, parent, dict(enumerate(qubits)))
        front = form.endswith("in front")
        qc = child.qc
        if "box" in form:
            gate = qc.to_gate()
            condition = None
            if not self.host_only and rng.random() < 0.5:
                condition = self.condition("condition on a box", [child] + self.around(parent))
                gate.c_if(condition[0], condition[1])
            condition = landed(condition, dict(enumerate(qubits)), parent)
            how = parent.qc.append if form == "append box" else (
                lambda g, q, c: parent.qc.compose(g, q, c, front=front))
            # Bits of its own qubits, or others: the run tests the same qubits either way.
            bits = qubits
            if rng.random() < 0.4:
                bits = [int(b) for b in rng.integers(parent.n, size=child.n)]
                self.kinds.add("box placed on other bits")
            self.put(parent, lambda: how(gate, qubits, bits), ("group", body, condition), front)
            return
        if form == "append":
            place = lambda: parent.qc.append(qc, image, list(range(parent.n)))
        else:
            place = lambda: parent.qc.compose(qc, qubits, front=front,
                                              inplace=form == "compose in place")
        self.put(parent, place, ("group", body, None), front)

    def build(self):
        rng = self.rng
        host = self.chain[0]
        for q in range(host.n):
            roll = rng.random()
            if roll < 0.6:
                name = "x" if roll < 0.3 else "h"
                getattr(host.qc, name)(q)
                host.program.append((name, [q], None))
            host.qc.measure(q, q)
            host.program.append(("measure", [q], None))
        for level in range(len(self.chain) - 1, -1, -1):
            twin = self.chain[level]
            how = COPIES[int(rng.integers(len(COPIES)))]
            twin.qc = copied(twin.qc, how)  # the records yet to come are made in the copy
            self.kinds.add(f"copied by {how}")
            self.own_gates(twin)
            if rng.random() < 0.4:
                self.gate_of_other(twin)
            if level + 1 < len(self.chain):
                self.place(self.chain[level + 1], twin)
            twin.qc = copied(twin.qc, COPIES[int(rng.integers(len(COPIES)))])
        for q in range(host.n):
            host.qc.measure(q, q)
            host.program.append(("measure", [q], None))
        return host


def check_placements(seed, shots=2000):
    """Runs one random nest against the reference; returns its tally."""
    nest = Placements(np.random.default_rng(seed))
    host = nest.build()
    expected = branch_outcomes(host.n, reference_program(host.program))
    runs = []

    def check(qc):
        # Each run from streams of its own, so that the runs draw apart.
        counts = final_outcomes(qc, shots, [seed, 7, len(runs)])
        assert_counts_likely(counts, expected, shots)
        runs.append(counts)

    for how in COPIES:
        check(copied(host.qc, how))
    # The written text reads back as the same circuit; only what OpenQASM cannot say may
    # keep it from being written.
    try:
        text = host.qc.qasm()
    except RuntimeError as error:
        assert not writable(host.program, host.spans), str(error)
        nest.kinds.add("text refused")
    else:
        check(vl.QuantumCircuit.from_qasm_str(text))
        nest.kinds.add("text read back")
    # Together the runs see a small drift of one qubit that none sees alone.
    total = sum(map(collections.Counter, runs), collections.Counter())
    assert_counts_likely(dict(total), expected, shots * len(runs))
    return nest


FIXED_SEEDS = list(range(200))
SEEDS = FIXED_SEEDS + fresh_seeds(4, __name__)


# Random placements move measures and conditions onto other qubits' bits on
# purpose: the run's warning about it is tested where it is the subject.
@IGNORE_CONDITION_WARNING
@pytest.mark.parametrize("seed", sweep_beyond(SEEDS, 20))
def test_random_placements_run_like_the_reference(seed):
    check_placements(seed)


def test_the_fixed_seeds_cover_every_kind_of_placement():
    seen = set()
    for seed in FIXED_SEEDS:
        nest = Placements(np.random.default_rng(seed))
        nest.build()
        seen |= nest.kinds
    wanted = {f"{d} deep" for d in (1, 2, 3)} | set(PLACEMENTS)
    wanted |= {f"copied by {how}" for how in COPIES}
    wanted |= {"gate recorded in its circuit", "gate of another circuit", "condition on a box",
               "register held where the gate was made", "register no circuit around holds",
               "register shared by circuits", "register alike to one a circuit around holds",
               "renumbered by a later circuit", "box placed on other bits"}
    wanted |= {f"register held {k} circuit(s) further out" for k in (1, 2, 3)}
    assert wanted <= seen, wanted - seen


# The faults seen before, one by one ------------------------------------------------------------

def nested_host():
    """A host that holds q[3], c[2] and f[1] and reads c == 1."""
    q, c, f = vl.QuantumRegister(3, "q"), vl.ClassicalRegister(2, "c"), vl.ClassicalRegister(1, "f")
    host = vl.QuantumCircuit(q, c, f)
    host.x(0)
    host.measure(0, 0)
    host.measure(1, 1)
    return host, c


@pytest.mark.parametrize("value", [0, 1, 2])
@pytest.mark.parametrize("depth", [2, 3])
@pytest.mark.parametrize("middle_qubits", [1, 2, 3])
def test_a_box_in_middle_circuits_tests_the_hosts_register(middle_qubits, depth, value):
    # A one-qubit box on the host's c sits in the last of depth - 1 middle circuits, none of
    # which holds c, each boxed into the one before, the first into the host.
    host, c = nested_host()
    inner = vl.QuantumCircuit(1)
    inner.x(0)
    box = inner.to_gate()
    box.c_if(c, value)
    on = [middle_qubits - 1]  # then the whole of each middle circuit
    for _ in range(depth - 1):
        middle = vl.QuantumCircuit(middle_qubits)
        middle.append(box, on, [])
        box = middle.to_gate()
        on = list(range(middle_qubits))
    host.append(box, list(range(3 - middle_qubits, 3)), [])
    host.measure(2, 2)
    fired = value == 1  # c reads 1
    assert BACKEND.run(host, shots=10, mode="sync").result().get_counts() == {
        ("1" if fired else "0") + "01": 10}
    again = vl.QuantumCircuit.from_qasm_str(host.qasm())
    assert f"if (c == {value}) " in host.qasm()
    assert BACKEND.run(again, shots=10, mode="sync").result().get_counts() == {
        ("1" if fired else "0") + "01": 10}


RESTORED = {
    "the circuit itself": lambda qc: qc,
    "copy()": lambda qc: qc.copy(),
    "copy.deepcopy": copy.deepcopy,
    "pickle": lambda qc: pickle.loads(pickle.dumps(qc)),
}


@pytest.mark.parametrize("restore", sorted(RESTORED))
def test_a_register_of_two_circuits_tests_its_bits_in_the_circuit_of_the_gate(restore):
    q, d, c = vl.QuantumRegister(2, "q"), vl.ClassicalRegister(1, "d"), vl.ClassicalRegister(1, "c")
    built = vl.QuantumCircuit(q, d, c)  # d is bit 0, c bit 1
    vl.QuantumCircuit(vl.QuantumRegister(2, "r"), c, d)  # renumbers c and d in their objects
    h = RESTORED[restore](built)
    h.x(1)
    h.measure(1, 1)
    h.x(0).c_if(c, 1)  # c is bit 1 of h, which reads 1
    h.measure(0, 0)
    assert BACKEND.run(h, shots=10, mode="sync").result().get_counts() == {"11": 10}
    text = h.qasm()
    assert "if (c == 1) x q[0];" in text
    again = vl.QuantumCircuit.from_qasm_str(text)
    assert BACKEND.run(again, shots=10, mode="sync").result().get_counts() == {"11": 10}


@pytest.mark.parametrize("restore", sorted(RESTORED))
def test_a_waiting_condition_survives_copies_of_the_middle_circuit(restore):
    # The middle circuit holds an alike c; its condition waits for the host's own c.
    host, c = nested_host()
    middle = vl.QuantumCircuit(vl.QuantumRegister(2, "b"), vl.ClassicalRegister(2, "c"))
    middle.x(1).c_if(c, 1)
    middle = RESTORED[restore](middle)
    host.compose(middle, [1, 2], inplace=True)
    host.measure(2, 2)
    assert BACKEND.run(host, shots=10, mode="sync").result().get_counts() == {"101": 10}


# The widest bits of a register ------------------------------------------------------------------

def widest_bits_circuit(width, ones, value):
    """A one-bit register `a` and a `width`-bit register `c` on the qubits after it, all
    measured: `a` reads 1 and `c` reads 1 at the bits `ones`; then an x on one more qubit,
    conditioned on c == value, and that qubit measured."""
    a, c, t = (vl.ClassicalRegister(1, "a"), vl.ClassicalRegister(width, "c"),
               vl.ClassicalRegister(1, "t"))
    qc = vl.QuantumCircuit(vl.QuantumRegister(width + 2, "q"), a, c, t)
    qc.x(0)
    for k in ones:
        qc.x(1 + k)
    for q in range(width + 1):
        qc.measure(q, q)
    qc.x(width + 1).c_if(c, value)
    qc.measure(width + 1, width + 1)
    return qc


def condition_holds(ones, value):
    """A register reads the sum of 2^k over its bits k that read 1, and a condition holds
    when that equals its value: a signed 64-bit number, which c_if takes as its unsigned
    bits (2^63 and up stand for the negative numbers). A bit past 62 that reads 1 thus
    makes a sum no condition value equals."""
    signed = value - 2 ** 64 if value >= 2 ** 63 else value
    return sum(2 ** k for k in ones) == signed


WIDEST_BITS = [  # (register width, its bits that read 1, condition value)
    (63, [62], 2 ** 62),
    (63, [62, 0], 2 ** 62 + 1),
    (63, [62, 0], 2 ** 62),
    (63, [61], 2 ** 62),
    (63, [62], 2 ** 61),
    (64, [62, 5], 2 ** 62 + 2 ** 5),
    (64, [62], 0),
    (64, [], 0),
    (64, [63], 2 ** 63),
    (64, [63, 3], 8),
    (64, [63, 62], 2 ** 63 + 2 ** 62),
    (64, [63], 2 ** 64 - 1),
    (65, [62], 2 ** 62),
    (65, [64, 62], 2 ** 62),
]


@pytest.mark.parametrize("width,ones,value", [
    pytest.param(*case, id=f"{case[0]} bits, ones {case[1]}, value {case[2]:#x}")
    for case in WIDEST_BITS])
def test_conditions_on_the_widest_bits_of_a_register(width, ones, value):
    qc = widest_bits_circuit(width, ones, value)
    holds = condition_holds(ones, value)
    measured = "".join("1" if q - 1 in ones or q == 0 else "0" for q in reversed(range(width + 1)))
    expected = {str(int(holds)) + measured: 3}
    assert BACKEND.run(qc, shots=3, mode="sync").result().get_counts() == expected
    if value < 2 ** 63:  # the text reader takes condition values up to 2^63 - 1
        again = vl.QuantumCircuit.from_qasm_str(qc.qasm())
        assert BACKEND.run(again, shots=3, mode="sync").result().get_counts() == expected
