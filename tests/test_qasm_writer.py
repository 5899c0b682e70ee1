"""OpenQASM text written by circuits: it reads back as the same circuit, here
and in a standard OpenQASM 2.0 reader with qelib1.inc.

The standard reader below is written from the language and the gate
definitions of qelib1.inc alone; it shares nothing with the module."""
import math
import re
import struct

import numpy as np
import pytest

import VelorinLib as vl
from dense_reference import GATES, SWAP, DenseState, H, X, Y, Z, controlled, expm_herm, pair, phase
from dense_reference import assert_counts_likely, rx, ry, rz, u
from conftest import IGNORE_CONDITION_WARNING, fresh_seeds, sweep_beyond

BACKEND = vl.BackendV2()
SX = 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])
IDENTIFIER = re.compile(r"[a-z][A-Za-z0-9_]*\Z")


def loads(text):
    return vl.qasm2().loads(text)


def statevector(qc):
    return np.array(BACKEND.run(qc, shots=1, mode="sync").result().get_statevector())


def counts(qc, shots):
    return BACKEND.run(qc, shots=shots, mode="sync").result().get_counts()


def instruction_lines(text):
    return text.split("// Instructions\n")[1].splitlines()


def definition_names(text):
    return re.findall(r"^gate (\S+)", text, re.M)


def assert_equal_states(actual, expected):
    """Equal, global phase included."""
    np.testing.assert_allclose(actual, expected, atol=1e-9)


def assert_equal_up_to_phase(actual, expected):
    overlap = np.vdot(expected, actual)
    assert abs(overlap) == pytest.approx(1, abs=1e-9)
    np.testing.assert_allclose(actual * np.conj(overlap) / abs(overlap), expected, atol=1e-9)


# A standard reader ---------------------------------------------------------------------


def controlled_on_all(m, k):
    """m on the last of k qubits when the others are all 1 (bit i = i-th qubit)."""
    out = np.eye(2**k, dtype=complex)
    on = (1 << (k - 1)) - 1
    for a in range(2):
        for b in range(2):
            out[on | (a << (k - 1)), on | (b << (k - 1))] = m[a, b]
    return out


def unitary_of(k, steps):
    """The matrix of (matrix, qubits) steps on k qubits, in the index convention above."""
    out = np.zeros((2**k, 2**k), dtype=complex)
    for column in range(2**k):
        state = DenseState(k)
        state.psi = np.zeros([2] * k, dtype=complex)
        state.psi.reshape(-1)[column] = 1
        for m, qubits in steps:
            state.apply(m, qubits)
        out[:, column] = state.vector()
    return out


CX = controlled(X)
U2_0_PI = u(np.pi / 2, 0, np.pi)
T, TDG = phase(np.pi / 4), phase(-np.pi / 4)
CSWAP = np.eye(8, dtype=complex)[[0, 1, 2, 5, 4, 3, 6, 7]]
# qelib1.inc's relative-phase Toffolis, step by step.
RCCX = unitary_of(3, [(U2_0_PI, [2]), (T, [2]), (CX, [1, 2]), (TDG, [2]), (CX, [0, 2]), (T, [2]),
                      (CX, [1, 2]), (TDG, [2]), (U2_0_PI, [2])])
RC3X = unitary_of(4, [(U2_0_PI, [3]), (T, [3]), (CX, [2, 3]), (TDG, [3]), (U2_0_PI, [3]),
                      (CX, [0, 3]), (T, [3]), (CX, [1, 3]), (TDG, [3]), (CX, [0, 3]), (T, [3]),
                      (CX, [1, 3]), (TDG, [3]), (U2_0_PI, [3]), (T, [3]), (CX, [2, 3]),
                      (TDG, [3]), (U2_0_PI, [3])])

# name -> (parameters, qubits, matrix from parameters), global phases as qelib1.inc has them
QELIB1 = {
    "u3": (3, 1, u), "u": (3, 1, u), "u2": (2, 1, lambda p, l: u(np.pi / 2, p, l)),
    "u1": (1, 1, phase), "p": (1, 1, phase), "u0": (1, 1, lambda g: np.eye(2)),
    "id": (0, 1, lambda: np.eye(2)), "x": (0, 1, lambda: X), "y": (0, 1, lambda: Y),
    "z": (0, 1, lambda: Z), "h": (0, 1, lambda: H), "s": (0, 1, lambda: phase(np.pi / 2)),
    "sdg": (0, 1, lambda: phase(-np.pi / 2)), "t": (0, 1, lambda: T), "tdg": (0, 1, lambda: TDG),
    "sx": (0, 1, lambda: SX), "sxdg": (0, 1, lambda: SX.conj().T), "rx": (1, 1, rx),
    "ry": (1, 1, ry), "rz": (1, 1, phase),
    "cx": (0, 2, lambda: CX), "cy": (0, 2, lambda: controlled(Y)), "cz": (0, 2, lambda: controlled(Z)),
    "ch": (0, 2, lambda: controlled(H)), "swap": (0, 2, lambda: SWAP),
    "csx": (0, 2, lambda: controlled(SX)), "crx": (1, 2, lambda t: controlled(rx(t))),
    "cry": (1, 2, lambda t: controlled(ry(t))), "crz": (1, 2, lambda t: controlled(rz(t))),
    "cu1": (1, 2, lambda t: controlled(phase(t))), "cp": (1, 2, lambda t: controlled(phase(t))),
    "cu3": (3, 2, lambda t, p, l: controlled(u(t, p, l))),
    "cu": (4, 2, lambda t, p, l, g: controlled(np.exp(1j * g) * u(t, p, l))),
    "rxx": (1, 2, lambda t: expm_herm(pair(X, X), t)), "rzz": (1, 2, lambda t: expm_herm(pair(Z, Z), t)),
    "ccx": (0, 3, lambda: controlled_on_all(X, 3)), "cswap": (0, 3, lambda: CSWAP),
    "rccx": (0, 3, lambda: RCCX), "rc3x": (0, 4, lambda: RC3X),
    "c3x": (0, 4, lambda: controlled_on_all(X, 4)), "c3sqrtx": (0, 4, lambda: controlled_on_all(SX, 4)),
    "c4x": (0, 5, lambda: controlled_on_all(X, 5)),
}
# The 23 gates of the published qelib1.inc; the others above came later.
PUBLISHED = {name: QELIB1[name] for name in ["u3", "u2", "u1", "cx", "id", "x", "y", "z", "h", "s", "sdg", "t",
                                             "tdg", "rx", "ry", "rz", "cz", "cy", "ch", "ccx", "crz", "cu1",
                                             "cu3"]}
KEYWORDS = {"OPENQASM", "include", "qreg", "creg", "gate", "opaque", "barrier", "measure", "reset",
            "if", "pi", "sin", "cos", "tan", "exp", "ln", "sqrt", "U", "CX"}
FUNCTIONS = {"pi": math.pi, "sin": math.sin, "cos": math.cos, "tan": math.tan, "exp": math.exp,
             "ln": math.log, "sqrt": math.sqrt}


class StandardReader:
    """OpenQASM 2.0 with qelib1.inc, run on dense states, measurements branching.

    Lenient mode also takes this library's two extensions: a condition on one
    bit, "if (c[0] == 1)", and "delay(t)", an identity. A bit never measured
    is then -1 as this library keeps it: a condition on the bit never holds,
    in the register's value it counts as 0."""

    def __init__(self, text, lenient=False, library=QELIB1):
        self.lenient = lenient
        self.library = library
        self.qregs, self.cregs, self.gates, self.program = {}, {}, {}, []
        self.num_qubits = 0
        body = re.sub(r"//[^\n]*", "", text)
        header = re.match(r'\s*OPENQASM 2\.0;\s*include "qelib1\.inc";', body)
        assert header, "program must start with the version and the include"
        position = header.end()
        gate = re.compile(r"\s*gate\s+(\w+)\s*(?:\(([^)]*)\))?\s*([^{]*)\{([^}]*)\}")
        while body[position:].strip():
            match = gate.match(body, position)
            if match:
                self.define(*match.groups())
                position = match.end()
                continue
            end = body.index(";", position)
            self.declare_or_keep(body[position:end].strip())
            position = end + 1

    def new_name(self, name):
        assert re.match(r"[a-z][A-Za-z0-9_]*\Z", name), "not an identifier: %r" % name
        assert name not in KEYWORDS and name not in self.library, "%s is taken" % name
        assert name not in self.gates and name not in self.qregs and name not in self.cregs, (
            "%s is defined twice" % name)

    def define(self, name, params, args, body):
        self.new_name(name)
        params = [p.strip() for p in params.split(",")] if params and params.strip() else []
        args = [a.strip() for a in args.split(",")]
        for formal in params + args:
            assert re.match(r"[a-z][A-Za-z0-9_]*\Z", formal), formal
        statements = [s.strip() for s in body.split(";") if s.strip()]
        for statement in statements:
            word = re.match(r"(\w+)", statement).group(1)
            # A gate body calls gates already defined, and barriers; nothing else.
            assert word == "barrier" or word in self.library or word in self.gates or (
                self.lenient and word == "delay"), "%s in the body of %s" % (word, name)
        self.gates[name] = (params, args, statements)

    def declare_or_keep(self, statement):
        declaration = re.match(r"(qreg|creg)\s+(\w+)\s*\[\s*(\d+)\s*\]\Z", statement)
        if declaration:
            kind, name, size = declaration.group(1), declaration.group(2), int(declaration.group(3))
            self.new_name(name)
            if kind == "qreg":
                self.qregs[name] = (self.num_qubits, size)
                self.num_qubits += size
            else:
                self.cregs[name] = size
        else:
            self.program.append(statement)

    @staticmethod
    def value(expression, env):
        assert re.match(r"[\w\s.+\-*/^()]*\Z", expression), expression
        return float(eval(expression.replace("^", "**"), {"__builtins__": {}}, {**FUNCTIONS, **env}))

    def qubit(self, operand):
        match = re.match(r"(\w+)\s*\[\s*(\d+)\s*\]\Z", operand.strip())
        start, size = self.qregs[match.group(1)]
        assert int(match.group(2)) < size
        return start + int(match.group(2))

    def clbit(self, operand):
        match = re.match(r"(\w+)\s*\[\s*(\d+)\s*\]\Z", operand.strip())
        assert int(match.group(2)) < self.cregs[match.group(1)]
        return match.group(1), int(match.group(2))

    def apply(self, state, name, params, qubits):
        if name == "barrier" or (self.lenient and name == "delay"):
            return
        if name in self.library:
            n_params, n_qubits, make = self.library[name]
            assert (len(params), len(qubits)) == (n_params, n_qubits), name
            assert len(set(qubits)) == len(qubits)
            state.apply(make(*params), qubits)
            return
        formals, args, statements = self.gates[name]
        assert (len(params), len(qubits)) == (len(formals), len(args)), name
        env = dict(zip(formals, params))
        bound = dict(zip(args, qubits))
        for statement in statements:
            call, inner_params, operands = self.split_call(statement)
            self.apply(state, call, [self.value(p, env) for p in inner_params],
                       [bound[o.strip()] for o in operands])

    @staticmethod
    def split_call(statement):
        match = re.match(r"(\w+)\s*(?:\(([^)]*)\))?\s*(.*)\Z", statement, re.S)
        params = [p for p in match.group(2).split(",")] if match.group(2) else []
        operands = [o for o in match.group(3).split(",") if o.strip()]
        return match.group(1), params, operands

    def run(self):
        """Branches (probability, state, classical bits) at the end of the program."""
        unset = -1 if self.lenient else 0
        branches = [(1.0, DenseState(self.num_qubits),
                     {name: [unset] * size for name, size in self.cregs.items()})]
        for statement in self.program:
            condition = re.match(r"if\s*\(\s*(\w+)\s*(?:\[\s*(\d+)\s*\])?\s*==\s*(\d+)\s*\)\s*(.*)\Z",
                                 statement, re.S)
            test = None
            if condition:
                register, bit, value = condition.group(1), condition.group(2), int(condition.group(3))
                assert register in self.cregs
                assert bit is None or self.lenient, "a condition on one bit is not OpenQASM 2.0"
                statement = condition.group(4)
                if bit is None:
                    test = lambda bits, r=register, v=value: sum(
                        max(b, 0) << i for i, b in enumerate(bits[r])) == v
                else:
                    test = lambda bits, r=register, i=int(bit), v=value: bits[r][i] == v
            next_branches = []
            for probability, state, bits in branches:
                if test is not None and not test(bits):
                    next_branches.append((probability, state, bits))
                else:
                    next_branches.extend(self.step(statement, probability, state, bits))
            branches = [b for b in next_branches if b[0] > 1e-14]
        return branches

    def step(self, statement, probability, state, bits):
        measure = re.match(r"measure\s+(.+?)\s*->\s*(.+)\Z", statement)
        reset = re.match(r"reset\s+(.+)\Z", statement)
        if measure or reset:
            qubit = self.qubit((measure or reset).group(1))
            out = []
            for outcome in (0, 1):
                projected = DenseState(self.num_qubits)
                psi = state.psi.copy()
                index = [slice(None)] * self.num_qubits
                index[state.axis(qubit)] = 1 - outcome
                psi[tuple(index)] = 0
                weight = float(np.sum(np.abs(psi) ** 2))
                if weight < 1e-14:
                    continue
                projected.psi = psi / np.sqrt(weight)
                new_bits = {name: list(value) for name, value in bits.items()}
                if measure:
                    register, offset = self.clbit(measure.group(2))
                    new_bits[register][offset] = outcome
                elif outcome == 1:
                    projected.apply(X, [qubit])
                out.append((probability * weight, projected, new_bits))
            return out
        name, params, operands = self.split_call(statement)
        new_state = DenseState(self.num_qubits)
        new_state.psi = state.psi.copy()
        self.apply(new_state, name, [self.value(p, {}) for p in params], [self.qubit(o) for o in operands])
        return [(probability, new_state, bits)]

    def state(self):
        (probability, state, _), = self.run()
        return state.vector()

    def distribution(self):
        """Outcome strings of every classical bit, the last first, with their probabilities."""
        out = {}
        for probability, _, bits in self.run():
            key = "".join(str(b) for b in reversed(sum(bits.values(), [])))
            out[key] = out.get(key, 0.0) + probability
        return out


def assert_round_trip(qc, lenient=False):
    """The text reads back here as the same state, and means it to a standard reader."""
    text = qc.qasm()
    expected = statevector(qc)
    again = loads(text)
    assert_equal_states(statevector(again), expected)
    assert_equal_up_to_phase(StandardReader(text, lenient).state(), expected)
    # Written once more, the copy still means the same.
    assert_equal_states(statevector(loads(again.qasm())), expected)
    for name in definition_names(text):
        assert IDENTIFIER.match(name), name
    return text


def prepared(n, seed, *registers):
    """A circuit whose qubits start in a random product state, and its dense twin."""
    rng = np.random.default_rng(seed)
    qc = vl.QuantumCircuit(vl.QuantumRegister(n, "q"), *registers)
    state = DenseState(n)
    for q in range(n):
        angles = [float(a) for a in rng.uniform(-np.pi, np.pi, size=3)]
        qc.u(*angles, q)
        state.apply(u(*angles), [q])
    return qc, state


# Gates that qelib1.inc lacks -----------------------------------------------------------

R = lambda t, p: np.array([[np.cos(t / 2), -1j * np.exp(-1j * p) * np.sin(t / 2)],
                           [-1j * np.exp(1j * p) * np.sin(t / 2), np.cos(t / 2)]])


def rv_matrix(vx, vy, vz):
    return expm_herm(vx * X + vy * Y + vz * Z, 1.0)


ISWAP = np.array([[1, 0, 0, 0], [0, 0, 1j, 0], [0, 1j, 0, 0], [0, 0, 0, 1]])
ECR = np.array([[0, 1, 0, 1j], [1, 0, -1j, 0], [0, 1j, 0, 1], [-1j, 0, 1, 0]]) / np.sqrt(2)
RZX = lambda t: expm_herm(pair(Z, X), t)
EXTRA_GATES = [
    ("r", [0.7, -1.3], R(0.7, -1.3)),
    ("r", [np.pi, np.pi / 2], R(np.pi, np.pi / 2)),
    ("r", [0.4, 1e300], R(0.4, 1e300)),
    ("rv", [0.3, -0.4, 1.2], rv_matrix(0.3, -0.4, 1.2)),
    ("rv", [0.0, 0.0, 2.5], rv_matrix(0.0, 0.0, 2.5)),
    ("rv", [3.0, 0.0, 0.0], rv_matrix(3.0, 0.0, 0.0)),
    ("rv", [0.0, 0.0, 0.0], np.eye(2)),
    ("cs", [], controlled(phase(np.pi / 2))),
    ("csdg", [], controlled(phase(-np.pi / 2))),
    ("dcx", [], unitary_of(2, [(CX, [0, 1]), (CX, [1, 0])])),
    ("iswap", [], ISWAP),
    ("ryy", [0.9], GATES["ryy"][2](0.9)),
    ("rzx", [0.9], RZX(0.9)),
    ("rzx", [1e-9], RZX(1e-9)),
    ("ecr", [], ECR),
]


@pytest.mark.parametrize("name,params,matrix", EXTRA_GATES,
                         ids=["%s%s" % (g[0], g[1]) for g in EXTRA_GATES])
def test_gates_qelib1_lacks_get_definitions_that_read_back(name, params, matrix):
    qc, state = prepared(3, len(name))
    getattr(qc, name)(*params, *[2, 0][: int(np.log2(len(matrix)))])
    state.apply(matrix, [2, 0][: int(np.log2(len(matrix)))])
    assert_equal_states(statevector(qc), state.vector())
    text = assert_round_trip(qc)
    assert len(definition_names(text)) == 1
    assert instruction_lines(text)[-1].split("(")[0].split(" ")[0] == definition_names(text)[0]
    # What the definition reads back as is written as the same gate again.
    assert loads(text).qasm() == text


@pytest.mark.parametrize("make,matrix,qubits,name", [
    (lambda: sub_circuit(2, lambda s: s.csx(0, 1)), controlled(SX), [1, 0], "csxdg"),
    (lambda: sub_circuit(2, lambda s: s.iswap(1, 0)), ISWAP, [0, 1], "iswapdg"),
    (lambda: sub_circuit(1, lambda s: s.t(0)).control(1), controlled(T), [1, 0], "ctdg"),
], ids=["csx", "iswap", "ct"])
def test_inverted_gates_qelib1_lacks_are_written_as_their_inverse(make, matrix, qubits, name):
    # Inverting keeps the gate's name and takes the adjoint matrix.
    qc, state = prepared(2, 6)
    qc.compose(make().inverse(), [1, 0], inplace=True)
    state.apply(matrix.conj().T, qubits)
    assert_equal_states(statevector(qc), state.vector())
    text = assert_round_trip(qc)
    assert "\ngate %s q_a, q_b {\n" % name in text
    assert loads(text).qasm() == text


def test_controlled_t_of_a_controlled_circuit_is_defined():
    sub = vl.QuantumCircuit(1)
    sub.t(0)
    qc, state = prepared(2, 5)
    qc.compose(sub.control(1), [1, 0], inplace=True)
    state.apply(controlled(T), [1, 0])
    assert_equal_states(statevector(qc), state.vector())
    assert "gate ct q_a, q_b {" in assert_round_trip(qc)


def test_every_extra_gate_is_defined_once_whatever_it_is_used_by():
    qc, _ = prepared(3, 1)
    for _ in range(2):
        qc.r(0.1, 0.2, 0)
        qc.iswap(0, 1)
    inner = vl.QuantumCircuit(2, name="pair")
    inner.iswap(1, 0)
    inner.rv(0.1, 0.2, 0.3, 0)
    qc.append(inner.to_gate(label="pair"), [2, 1], [])
    qc.rv(0.1, 0.2, 0.3, 2)  # the same rotation shares its definition
    qc.rv(0.1, 0.2, 0.4, 2)
    text = assert_round_trip(qc)
    names = definition_names(text)
    assert len(names) == len(set(names))
    assert sorted(names) == ["iswap", "pair_1", "r", "rv_2", "rv_3"]
    # Whatever a body calls is defined before it.
    assert text.index("gate rv_2 ") < text.index("gate pair_1 ")


def test_a_definition_names_its_operands_after_its_first_call_in_the_program():
    qc, _ = prepared(3, 2)
    qc.rv(0.1, 0.2, 0.3, 1)
    inner = vl.QuantumCircuit(1)
    inner.rv(0.1, 0.2, 0.3, 0)
    qc.append(inner.to_gate(label="wrap"), [2], [])
    text = assert_round_trip(qc)
    assert "\ngate rv_1 (p0, p1, p2) q_b {\n" in text
    assert "\ngate wrap_2 q_c {\nrv_1(0.100000, 0.200000, 0.300000) q_c;\n}\n" in text
    assert loads(text).qasm() == text


# Composites under library names -----------------------------------------------------------


def sub_circuit(k, build, name=""):
    sub = vl.QuantumCircuit(k, name=name) if name else vl.QuantumCircuit(k)
    build(sub)
    return sub


LIBRARY_METHODS = [
    ("ccx", lambda qc: qc.ccx(2, 0, 1), "ccx q[2], q[0], q[1];"),
    ("toffoli", lambda qc: qc.toffoli(0, 2, 1), "ccx q[0], q[2], q[1];"),
    ("cswap", lambda qc: qc.cswap(1, 2, 0), "cswap q[1], q[2], q[0];"),
    ("fredkin", lambda qc: qc.fredkin(1, 2, 0), "cswap q[1], q[2], q[0];"),
    ("rccx", lambda qc: qc.rccx(0, 1, 2), "rccx q[0], q[1], q[2];"),
    ("rc3x", lambda qc: qc.rc3x(3, 1, 2, 0), "rc3x q[3], q[1], q[2], q[0];"),
    ("rcccx", lambda qc: qc.rcccx(0, 1, 2, 3), "rc3x q[0], q[1], q[2], q[3];"),
    ("c3x", lambda qc: qc.c3x(0, 1, 2, 3), "c3x q[0], q[1], q[2], q[3];"),
    ("mcx3", lambda qc: qc.mcx([2, 0, 1], 3), "c3x q[0], q[1], q[2], q[3];"),
    ("c3sqrtx", lambda qc: qc.c3sqrtx(3, 2, 1, 0), "c3sqrtx q[3], q[2], q[1], q[0];"),
    ("c4x", lambda qc: qc.c4x(0, 1, 2, 3, 4), "c4x q[0], q[1], q[2], q[3], q[4];"),
    ("labelled", lambda qc: qc.ccx(0, 1, 2, label="CCX"), "ccx q[0], q[1], q[2];"),
]


@pytest.mark.parametrize("build,line", [m[1:] for m in LIBRARY_METHODS],
                         ids=[m[0] for m in LIBRARY_METHODS])
def test_library_composites_are_written_under_their_library_name(build, line):
    qc, _ = prepared(5, 3)
    build(qc)
    text = assert_round_trip(qc)
    assert instruction_lines(text)[-1] == line
    assert "gate " not in text


def hadamards(sub):
    for q in range(sub.num_qubits):
        sub.h(q)


def rotations(sub):
    sub.rx(0.4, 0)
    sub.cry(0.7, 0, 1)


# Each builds, on qubits (2, 0, 1) of a prepared circuit, something named like
# a library gate that is not that gate, and applies the same to the dense state.
IMPOSTORS = [
    ("to_gate Ccx", lambda qc: qc.append(sub_circuit(3, hadamards).to_gate(label="Ccx"), [2, 0, 1], []),
     [(H, [2]), (H, [0]), (H, [1])]),
    ("to_gate CCX", lambda qc: qc.append(sub_circuit(3, hadamards).to_gate(label="CCX"), [2, 0, 1], []),
     [(H, [2]), (H, [0]), (H, [1])]),
    ("to_gate CSWAP", lambda qc: qc.append(sub_circuit(3, hadamards).to_gate(label="CSWAP"), [2, 0, 1], []),
     [(H, [2]), (H, [0]), (H, [1])]),
    ("to_gate Crx", lambda qc: qc.append(sub_circuit(2, rotations).to_gate(label="Crx"), [2, 0], []),
     [(rx(0.4), [2]), (controlled(ry(0.7)), [2, 0])]),
    ("to_gate crx", lambda qc: qc.append(sub_circuit(2, rotations).to_gate(label="crx"), [2, 0], []),
     [(rx(0.4), [2]), (controlled(ry(0.7)), [2, 0])]),
    ("circuit named ccx", lambda qc: qc.compose(sub_circuit(3, hadamards, "ccx"), [2, 0, 1], inplace=True),
     [(H, [2]), (H, [0]), (H, [1])]),
    ("circuit named c4x", lambda qc: qc.compose(sub_circuit(3, hadamards, "c4x"), [2, 0, 1], inplace=True),
     [(H, [2]), (H, [0]), (H, [1])]),
    ("ccx label on rccx", lambda qc: qc.rccx(2, 0, 1, label="ccx"), [(RCCX, [2, 0, 1])]),
    ("circuit ccx holding cswap", lambda qc: qc.compose(sub_circuit(3, lambda s: s.cswap(0, 1, 2), "ccx"),
                                                        [2, 0, 1], inplace=True), [(CSWAP, [2, 0, 1])]),
]


@pytest.mark.parametrize("build,steps", [i[1:] for i in IMPOSTORS], ids=[i[0] for i in IMPOSTORS])
def test_composites_named_like_library_gates_get_their_own_definition(build, steps):
    qc, state = prepared(3, 4)
    build(qc)
    for m, qubits in steps:
        state.apply(m, qubits)
    assert_equal_states(statevector(qc), state.vector())
    text = assert_round_trip(qc)
    assert len(definition_names(text)) == 1


# Definition names ---------------------------------------------------------------------------


@pytest.mark.parametrize("label,name", [
    ("Bell", "bell_1"), ("Gms_1", "gms_1"), ("my gate", "my_gate_1"), ("9lives", "g9lives_1"),
    ("_hidden", "g_hidden_1"), ("été", "g__t___1"), ("x", "x_1"), ("gate", "gate_1"),
    ("bell_7", "bell_7"), ("U", "u_1"), ("pi", "pi_1"), ("q_a", "q_a_1"),
])
def test_definition_names_are_identifiers_made_from_the_label(label, name):
    qc, state = prepared(2, 8)
    sub = vl.QuantumCircuit(2)
    sub.h(1)
    sub.cx(1, 0)
    qc.append(sub.to_gate(label=label), [1, 0], [])
    state.apply(H, [0])
    state.apply(CX, [0, 1])
    assert_equal_states(statevector(qc), state.vector())
    text = assert_round_trip(qc)
    assert definition_names(text) == [name]


def test_library_methods_default_names_start_in_lower_case():
    qc, _ = prepared(3, 2)
    qc.gms(0.4, [0, 2, 1])
    qc.pauli([0, 1, 2], "XYZ")
    qc.ccz(1, 0, 2)
    text = assert_round_trip(qc)
    assert definition_names(text) == ["gms_1", "pauli_2", "ccz_3"]


def test_numbered_names_survive_repeated_round_trips():
    program = ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[3];\n'
               "gate ghz_2 a, b, c { h a; cx a, b; cx b, c; }\n"
               "gate twice_4(th) a { rz(th) a; rz(th) a; }\n"
               "ghz_2 q[0], q[1], q[2];\ntwice_4(0.5) q[1];\ntwice_4(0.25) q[2];\n")
    qc = loads(program)
    expected = statevector(qc)
    text = qc.qasm()
    for _ in range(3):
        qc = loads(text)
        assert_equal_states(statevector(qc), expected)
        again = qc.qasm()
        assert again == text
        text = again
    # A unique numbered name stays; two definitions of one name get suffixes.
    assert definition_names(text) == ["ghz_2", "twice_4_1", "twice_4_2"]


def test_definition_names_avoid_register_names():
    q = vl.QuantumRegister(2, "bell_1")
    others = [vl.QuantumRegister(1, name) for name in ("r", "iswap", "ghz_2", "rv_1")]
    qc = vl.QuantumCircuit(q, *others)
    bell = vl.QuantumCircuit(2, name="bell")
    bell.h(0)
    bell.cx(0, 1)
    qc.append(bell.to_gate(label="bell"), [0, 1], [])
    ghz = vl.QuantumCircuit(3, name="ghz_2")
    ghz.h(0)
    ghz.cx(0, 1)
    ghz.cx(1, 2)
    ghz = ghz.to_gate(label="ghz_2")
    qc.append(ghz, [2, 1, 0], [])
    qc.r(0.3, 0.4, 3)
    qc.iswap(3, 4)
    qc.rv(0.2, 0.1, 0.0, 5)
    qc.append(ghz, [3, 4, 5], [])
    text = assert_round_trip(qc)
    names = definition_names(text)
    registers = {"bell_1", "r", "iswap", "ghz_2", "rv_1"}
    assert not registers & set(names)
    assert len(set(names)) == len(names)
    assert {"r_1", "iswap_1"} <= set(names)


# Composites a gate body cannot hold ------------------------------------------------------------


def teleport_like(measure_first=True):
    sub = vl.QuantumCircuit(vl.QuantumRegister(2, "a"), vl.ClassicalRegister(2, "b"), name="tele")
    sub.h(0)
    sub.cx(0, 1)
    if measure_first:
        sub.measure(0, 0)
        sub.x(1).c_if(0, 1)
    sub.reset(0)
    return sub


def test_composites_with_measures_resets_and_conditions_are_written_inline():
    c = vl.ClassicalRegister(3, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "q"), c)
    qc.ry(1.1, 0)
    # A circuit is appended with an entry for every qubit and clbit.
    qc.append(teleport_like(), [0, 2, 1], [0, 2, 1])
    qc.append(teleport_like(False), [1, 0, 2], [1, 0, 2])
    for q in range(3):
        qc.measure(q, q)
    text = qc.qasm()
    assert "gate " not in text
    assert instruction_lines(text)[:9] == [
        "ry(1.100000) q[0];",
        "h q[0];", "cx q[0], q[2];", "measure q[0] -> c[0];", "if (c[0]  == 1) x q[2];", "reset q[0];",
        "h q[1];", "cx q[1], q[0];", "reset q[1];"]
    assert_same_distribution(qc, text, shots=10000)


def assert_same_distribution(qc, text, shots=4000):
    """Measured qubits q are measured into clbits q, as this library keeps them."""
    exact = StandardReader(text, lenient=True).distribution()
    for circuit in (qc, loads(text)):
        assert_counts_likely(counts(circuit, shots), exact, shots)
    # Written again, the text means the same.
    again = StandardReader(loads(text).qasm(), lenient=True).distribution()
    assert again.keys() == exact.keys()
    for key in exact:
        assert again[key] == pytest.approx(exact[key], abs=1e-9)


def conditioned_block(*records):
    """A composite "fix" of the records on two qubits and two bits."""
    sub = vl.QuantumCircuit(2, 2, name="fix")
    for record in records:
        record(sub)
    gate = sub.to_gate(label="fix")
    return gate


def box_under_c_is_1(before, records):
    """A host (q: 3, c: 2, d: 1) that runs `before`, then a box "fix" of `records` on all three
    qubits and bits under c == 1, then measures each qubit into its bit."""
    c = vl.ClassicalRegister(2, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "q"), c, vl.ClassicalRegister(1, "d"))
    for record in before:
        record(qc)
    sub = vl.QuantumCircuit(3, 3, name="fix")
    for record in records:
        record(sub)
    block = sub.to_gate(label="fix")
    block.c_if(c, 1)
    qc.append(block, [0, 1, 2], [0, 1, 2])
    for q in range(3):
        qc.measure(q, q)
    return qc


def test_a_conditioned_composite_written_inline_conditions_each_line():
    qc = box_under_c_is_1(
        [lambda s: s.h(0), lambda s: s.measure(0, 0)],
        [lambda s: s.x(1), lambda s: s.ry(0.8, 2),
         lambda s: s.measure(2, 2),  # a bit the condition does not read
         lambda s: s.h(0)])
    text = qc.qasm()
    assert instruction_lines(text)[2:7] == [
        "if (c == 1) x q[1];", "if (c == 1) ry(0.800000) q[2];", "if (c == 1) measure q[2] -> d[0];",
        "if (c == 1) h q[0];", "measure q[0] -> c[0];"]
    assert_same_distribution(qc, text)


@pytest.mark.parametrize("records,message", [
    # the measure changes a bit the condition reads, and a line follows it
    ((lambda s: s.measure(0, 0), lambda s: s.x(1)),
     "^The condition of composite fix would be tested again after a measure inside it changed its "
     "bits, which OpenQASM cannot express$"),
    ((lambda s: s.measure(0, 0), lambda s: s.x(1).c_if(1, 1)),
     "^Gate x has a condition inside the conditioned composite fix, which OpenQASM cannot express$"),
])
def test_conditions_inline_composites_cannot_keep_are_refused(records, message):
    c = vl.ClassicalRegister(2, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), c)
    block = conditioned_block(*records)
    block.c_if(c, 0)
    qc.append(block, [0, 1], [0, 1])
    with pytest.raises(RuntimeError, match=message):
        qc.qasm()


TESTED_AGAIN = ("^The condition of composite {} would be tested again after a measure inside it "
                "changed its bits, which OpenQASM cannot express$")


def measured_into_the_condition(nesting):
    """A step conditioned on r == 1 that measures q[3], which r does not test, into r[1], then
    flips q[1]; r is 1 when it starts. Written line by line, each line tested again, a reader
    would find r == 3 after the measure and skip the flip. The measure sits in the step, in a
    box inside it, or the step in a box."""
    a, r, b = vl.ClassicalRegister(1, "a"), vl.ClassicalRegister(2, "r"), vl.ClassicalRegister(1, "b")
    k = vl.QuantumCircuit(vl.QuantumRegister(4, "kq"), vl.ClassicalRegister(4, "kc"))
    if nesting == "inner box":
        m = vl.QuantumCircuit(vl.QuantumRegister(2, "mq"), vl.ClassicalRegister(2, "mc"))
        m.x(1)
        m.measure(1, 0)
        k.append(m.to_gate(label="meas"), [2, 3], [2, 1])  # mq[1] is kq[3], mc[0] is kc[2]
    else:
        k.x(3)
        k.measure(3, 2)
    k.x(1)
    step = k.to_gate(label="step")
    step.c_if(r, 1)
    qc = vl.QuantumCircuit(vl.QuantumRegister(4, "q"), a, r, b)
    qc.x(1)
    qc.measure(1, 1)
    if nesting == "outer box":
        middle = vl.QuantumCircuit(vl.QuantumRegister(4, "wq"), vl.ClassicalRegister(4, "wc"))
        middle.append(step, [0, 1, 2, 3], [0, 1, 2, 3])
        qc.append(middle.to_gate(label="middle"), [0, 1, 2, 3], [0, 1, 2, 3])
    else:
        qc.append(step, [0, 1, 2, 3], [0, 1, 2, 3])
    qc.measure(1, 1)
    qc.measure(3, 2)
    return qc


@pytest.mark.parametrize("nesting", ["alone", "inner box", "outer box"])
def test_a_measure_into_a_bit_the_condition_reads_is_refused_whichever_qubit_it_measures(
        nesting, tmp_path):
    qc = measured_into_the_condition(nesting)
    # The step tests r once, as it starts: q[1] is flipped back.
    assert counts(qc, 64) == {"10": 64}
    target = tmp_path / "out.qasm"
    with pytest.raises(RuntimeError, match=TESTED_AGAIN.format("step")):
        qc.qasm(filename=str(target))
    assert not target.exists()


def test_a_conditioned_composite_whose_condition_no_line_changes_is_written():
    """A reset writes no bit and leaves its qubit's last outcome; a measure into a bit the
    condition reads is the last line; a measure of an untested qubit into an unread bit."""
    qc = box_under_c_is_1(
        [lambda s: s.x(0), lambda s: s.measure(0, 0), lambda s: s.measure(1, 1)],
        [lambda s: s.reset(0), lambda s: s.x(0), lambda s: s.ry(0.8, 2), lambda s: s.measure(2, 2),
         lambda s: s.x(1), lambda s: s.measure(1, 1)])
    text = qc.qasm()
    assert instruction_lines(text)[3:9] == [
        "if (c == 1) reset q[0];", "if (c == 1) x q[0];", "if (c == 1) ry(0.800000) q[2];",
        "if (c == 1) measure q[2] -> d[0];", "if (c == 1) x q[1];",
        "if (c == 1) measure q[1] -> c[1];"]
    assert_same_distribution(qc, text)


@pytest.mark.parametrize("records, condition", [
    # the bit the condition reads, from another qubit
    ((lambda s: s.measure(1, 0), lambda s: s.x(1)), 0),
    ((lambda s: s.measure(1, 0), lambda s: s.x(1)), "c"),
    # the tested qubit, into another bit: a run of the text read back tests its new outcome
    ((lambda s: s.measure(0, 1), lambda s: s.x(1)), 0),
    # a reset changes nothing the condition finds, the measure after it does
    ((lambda s: s.reset(0), lambda s: s.measure(1, 0), lambda s: s.reset(1)), 0),
], ids=["bit_from_another_qubit", "register_bit_from_another_qubit", "tested_qubit_elsewhere",
        "after_a_reset"])
def test_a_measure_that_changes_what_the_condition_finds_is_refused(records, condition):
    c = vl.ClassicalRegister(2, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), c)
    block = conditioned_block(*records)
    block.c_if(c if condition == "c" else condition, 0)
    qc.append(block, [0, 1], [0, 1])
    with pytest.raises(RuntimeError, match=TESTED_AGAIN.format("fix")):
        qc.qasm()


def test_conditions_that_cannot_be_written_are_refused():
    c = vl.ClassicalRegister(2, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), c)
    qc.x(0).c_if(c, 1)
    assert instruction_lines(qc.qasm()) == ["if (c == 1) x q[0];"]
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "q"), vl.ClassicalRegister(3, "c"))
    qc.x(0).c_if(vl.ClassicalRegister(2, "short"), 1)
    with pytest.raises(RuntimeError, match="^The condition of gate x tests register short, which "
                                           "is not a classical register of the circuit$"):
        qc.qasm()


def test_a_register_condition_scattered_by_reverse_bits_is_refused_for_what_happened():
    c = vl.ClassicalRegister(2, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), c)
    qc.measure(0, 0)
    qc.x(1).c_if(c, 1)
    reversed_qc = qc.reverse_bits()  # the register's qubits now run 1, 0
    with pytest.raises(RuntimeError, match="^The condition of gate x tests register c, whose qubits "
                                           "are no longer covered, in order, by any classical "
                                           "register of the circuit$"):
        reversed_qc.qasm()


# Register names ---------------------------------------------------------------------------------

INJECTION = "c[2];\nx q[1];\n//"
# Names that are no identifier, and identifiers the language or qelib1.inc keeps.
BAD_NAMES = ["my reg", "a-b", "1x", "x;y", "a[1]", INJECTION, "Q", "été", "量子", "_a", "a.b", "9",
             "x\ty", "q0 ", "{", "//", "c == 1", "a\u200bb", "CAPS", "q\x00"]
RESERVED_NAMES = ["pi", "sin", "cos", "sqrt", "exp", "ln", "tan", "e", "gate", "if", "qreg", "creg",
                  "measure", "reset", "barrier", "opaque", "include", "OPENQASM", "U", "CX", "E", "PI",
                  "delay", "cbrt", "asin", "x", "h", "u3", "ccx", "ecr", "id", "rzz"]


def declared_names(text):
    return re.findall(r"^[qc]reg (\S+)\[", text, re.M)


def every_use_of_a_register(kind, name):
    """The register `kind` named `name` takes part in every statement that names a register:
    gates, a definition's call, measures, conditions on the register and on one of its bits."""
    q = vl.QuantumRegister(2, name if kind == "qreg" else "q")
    a = vl.AncillaRegister(1, name if kind == "ancilla" else "a")
    c = vl.ClassicalRegister(2, name if kind == "creg" else "c")
    d = vl.ClassicalRegister(1, "d")
    qc = vl.QuantumCircuit(q, a, c, d)
    qc.x(0)
    qc.measure(0, 0)
    qc.x(1).c_if(c, 1)
    qc.measure(1, 1)
    qc.x(2).c_if(1, 1)
    qc.measure(2, 2)
    qc.h(2).c_if(d, 1)
    qc.ry(0.7, 0)
    box = vl.QuantumCircuit(2)
    box.h(0)
    box.cx(0, 1)
    qc.append(box.to_gate(label="box"), [2, 0], [])
    qc.cs(0, 1)
    qc.rv(0.3, -0.2, 0.5, 2)
    return qc


def assert_reads_back_alike(qc):
    """Declared under unique identifiers, the text reads back as a circuit of the same width,
    which is written again with the same names and lines."""
    text = qc.qasm()
    names = declared_names(text)
    assert len(names) == len(set(names))
    for name in names:
        assert IDENTIFIER.match(name), name
    again = loads(text)
    # Ancillas read back as qubits.
    assert (again.num_qubits + again.num_ancillas, again.num_clbits) == (
        qc.num_qubits + qc.num_ancillas, qc.num_clbits)
    # Written again, under the same names, line for line.
    rewritten = again.qasm()
    assert declared_names(rewritten) == names
    assert instruction_lines(rewritten) == instruction_lines(text)
    return text, again


@pytest.mark.parametrize("kind", ["qreg", "ancilla", "creg"])
@pytest.mark.parametrize("name", BAD_NAMES + RESERVED_NAMES)
def test_register_names_that_are_no_identifier_are_written_as_identifiers(kind, name):
    qc = every_use_of_a_register(kind, name)
    text, again = assert_reads_back_alike(qc)
    # Every outcome is certain: one branch, the same state everywhere.
    expected = StandardReader(text, lenient=True).state()
    assert_equal_up_to_phase(statevector(qc), expected)
    assert_equal_states(statevector(again), statevector(qc))
    # One line per statement the circuit holds, no more.
    assert len(instruction_lines(text)) == 11 and name not in declared_names(text)


@pytest.mark.parametrize("registers,written", [
    # (kind, name) in declaration order -> the names the text declares
    ([("q", "my reg"), ("c", "a-b")], ["my_reg", "a_b"]),
    ([("q", "a b"), ("q", "a_b"), ("c", "a.b")], ["a_b_1", "a_b", "a_b_2"]),
    ([("q", "pi"), ("q", "pi_1"), ("c", "pi_2")], ["pi_3", "pi_1", "pi_2"]),
    ([("q", "Q"), ("q", "q"), ("c", "c")], ["q_1", "q", "c"]),
    ([("q", "1x"), ("a", "1x_"), ("c", "1x__")], ["q1x", "a1x_", "c1x__"]),
    ([("q", "U"), ("c", "u_1")], ["u_2", "u_1"]),
    ([("q", "e"), ("q", "E"), ("c", "e_1")], ["e_2", "e_3", "e_1"]),
    ([("q", "été"), ("c", "ete")], ["q__t__", "ete"]),
])
def test_renamed_registers_take_free_names_in_declaration_order(registers, written):
    kinds = {"q": vl.QuantumRegister, "a": vl.AncillaRegister, "c": vl.ClassicalRegister}
    # Quantum, then ancilla, then classical, as the circuit declares them.
    order = sorted(registers, key=lambda r: "qac".index(r[0]))
    # The last one holds a bit for every qubit: no register is made up for them.
    sizes = [1] * (len(order) - 1) + [len(order)]
    qc = vl.QuantumCircuit(*[kinds[kind](size, name) for (kind, name), size in zip(order, sizes)])
    qc.x(0)
    text, _ = assert_reads_back_alike(qc)
    assert declared_names(text) == written


def test_gate_definitions_avoid_renamed_registers():
    # "R" is written "r", so qelib1.inc's missing r gate and a box labelled "Cs" move aside.
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "R"), vl.QuantumRegister(1, "cs 1"),
                           vl.ClassicalRegister(3, "Box_1"))
    qc.r(0.4, 0.2, 0)
    qc.cs(0, 1)
    box = vl.QuantumCircuit(2)
    box.h(1)
    qc.append(box.to_gate(label="box"), [0, 2], [])
    text, again = assert_reads_back_alike(qc)
    assert declared_names(text) == ["r", "cs_1", "box_1"]
    assert set(definition_names(text)) == {"r_1", "cs", "box_2"}
    assert_equal_states(statevector(again), statevector(qc))
    assert_equal_up_to_phase(StandardReader(text).state(), statevector(qc))


NAME_PARTS = ["a", "Q", "x", "pi", "e", "U", "cs", "r", "rv_1", "box_1", "_", " ", "-", "[1]", ";", "\n",
              "//", "é", "量", "😀", "1", "\t", "q", "c", "if", "gate", "\u200d", "\x1b"]


def random_name(rng):
    """Names made of parts that a text holds, keeps, reserves or sanitises alike."""
    return "".join(NAME_PARTS[i] for i in rng.integers(len(NAME_PARTS), size=int(rng.integers(1, 4))))


# Random conditions may test a bit before it is written: the run's warning about
# it is tested where it is the subject.
@IGNORE_CONDITION_WARNING
@pytest.mark.parametrize("seed", sweep_beyond(range(12), 3))
def test_random_register_names_read_back_as_the_same_circuit(seed):
    rng = np.random.default_rng(7000 + seed)
    names = []
    while len(names) < 6:
        name = random_name(rng)
        if name not in names:
            names.append(name)
    qsizes = [1, 2, 1] if seed % 2 else [3, 1]
    csizes = [2, 1, 1] if seed % 3 else [4]
    quantum = [vl.QuantumRegister(size, names.pop()) for size in qsizes[:-1]]
    ancilla = vl.AncillaRegister(qsizes[-1], names.pop())
    classical = [vl.ClassicalRegister(size, names.pop()) for size in csizes]
    qc = vl.QuantumCircuit(*quantum, ancilla, *classical)
    n = 4
    for q in range(n):
        qc.u(*angles(rng, 3), q)
    for _ in range(12):
        if rng.integers(5) == 0:
            random_transformed(qc, rng, n, measured=False)
            continue
        gate = random_gate(qc, rng, n)
        if gate is not None and rng.integers(3) == 0:
            if rng.integers(2):
                gate.c_if(classical[int(rng.integers(len(classical)))], int(rng.integers(3)))
            else:
                gate.c_if(int(rng.integers(n)), int(rng.integers(2)))
        if rng.integers(4) == 0:
            q = int(rng.integers(n))
            qc.measure(q, q)
    for q in range(n):
        qc.measure(q, q)
    text, _ = assert_reads_back_alike(qc)
    assert_same_distribution(qc, text, shots=2000)


# Numbers ----------------------------------------------------------------------------------------


def bits(x):
    return struct.pack("<d", x)


def read_number(text):
    """What a reader makes of a written angle."""
    if text == "0":
        return 0.0
    sign = -1.0 if text.startswith("-") else 1.0
    body = text.lstrip("-")
    if body == "pi":
        return sign * math.pi
    if body.startswith("pi/"):
        return sign * (math.pi / int(body[3:]))
    assert re.match(r"\d+\.\d*([eE][+-]?\d+)?\Z", body), text
    return sign * float(body)


@pytest.mark.parametrize("value,text", [
    (0.5, "0.500000"), (-1.75, "-1.750000"), (0.0, "0"), (np.pi, "pi"), (-np.pi / 2, "-pi/2"),
    (np.pi / 4, "pi/4"), (100.0, "100.000000"), (1e-9, "1.0e-09"), (0.123456789, "0.123456789"),
    (1e-60, "1.0e-60"), (-0.0, "-0.0"), (1e300, None), (5e-324, "5.0e-324"), (2 / 3, "0.6666666666666666"),
    (np.nextafter(0.5, 1), "0.5000000000000001"), (np.pi / 3, None), (123456.7, "123456.700000"),
])
def test_numbers_are_written_so_they_read_back_exactly(value, text):
    qc, state = prepared(1, 1)
    qc.rz(value, 0)
    state.apply(rz(value), [0])
    written = instruction_lines(qc.qasm())[-1]
    number = re.match(r"rz\((.*)\) q\[0\];\Z", written).group(1)
    if text is not None:
        assert number == text
    assert bits(read_number(number)) == bits(value)
    again = loads(qc.qasm())
    assert bits(read_number(re.match(r"rz\((.*)\)", instruction_lines(again.qasm())[-1]).group(1))) == bits(value)
    assert_equal_states(statevector(again), state.vector())


@pytest.mark.parametrize("build,gate", [
    (lambda qc: qc.rx(float("nan"), 0), "rx"),
    (lambda qc: qc.u(0.1, float("inf"), 0.2, 0), "u"),
    (lambda qc: qc.cp(-float("inf"), 0, 1), "cp"),
    (lambda qc: qc.gms(float("nan"), [0, 1]), "rxx"),
    (lambda qc: qc.mcp(float("nan"), [0], 1), r"\w+"),
])
def test_non_finite_numbers_are_refused(build, gate):
    qc = vl.QuantumCircuit(2)
    build(qc)
    with pytest.raises(RuntimeError, match=r"^Gate %s has the parameter -?(nan|inf), which OpenQASM "
                                           r"cannot hold$" % gate):
        qc.qasm()


# Random circuits --------------------------------------------------------------------------------

ONE_QUBIT = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "i", "id"]
ONE_QUBIT_ANGLES = [("p", 1), ("r", 2), ("rv", 3), ("rx", 1), ("ry", 1), ("rz", 1), ("u", 3),
                    ("u0", 1), ("u1", 1), ("u2", 2), ("u3", 3)]
TWO_QUBIT = ["cx", "cnot", "cy", "cz", "ch", "cs", "csdg", "csx", "dcx", "ecr", "iswap", "swap"]
TWO_QUBIT_ANGLES = [("cp", 1), ("crx", 1), ("cry", 1), ("crz", 1), ("cu1", 1), ("rxx", 1),
                    ("ryy", 1), ("rzx", 1), ("rzz", 1), ("cu3", 3), ("cu", 4)]
COMPOSITES = [("ccx", 3), ("toffoli", 3), ("ccz", 3), ("cswap", 3), ("fredkin", 3), ("rccx", 3),
              ("rc3x", 4), ("rcccx", 4), ("c3x", 4), ("c3sqrtx", 4), ("c4x", 5)]
LABELS = ["", "Bell", "ccx", "CCX", "my gate", "r", "bell_1", "x"]


def angles(rng, k):
    return [float(a) for a in rng.uniform(-2 * np.pi, 2 * np.pi, size=k)]


def random_gate(qc, rng, n, composites=True):
    """One random gate method call on qc; returns its gate object, or None."""
    kind = rng.integers(2 if n == 1 else 8 if composites and n >= 3 else 4)
    qubits = [int(q) for q in rng.permutation(n)]
    if kind == 0:
        return getattr(qc, ONE_QUBIT[rng.integers(len(ONE_QUBIT))])(qubits[0])
    if kind == 1:
        name, k = ONE_QUBIT_ANGLES[rng.integers(len(ONE_QUBIT_ANGLES))]
        return getattr(qc, name)(*angles(rng, k), qubits[0])
    if kind == 2:
        return getattr(qc, TWO_QUBIT[rng.integers(len(TWO_QUBIT))])(*qubits[:2])
    if kind == 3:
        name, k = TWO_QUBIT_ANGLES[rng.integers(len(TWO_QUBIT_ANGLES))]
        return getattr(qc, name)(*angles(rng, k), *qubits[:2])
    if kind == 4:
        name, k = COMPOSITES[rng.integers(len(COMPOSITES))]
        if k > n:
            return None
        return getattr(qc, name)(*qubits[:k])
    if kind == 5:
        controls = qubits[1:1 + rng.integers(1, n - 1)]
        choice = rng.integers(6)
        if choice < 2:
            return (qc.mcx if choice == 0 else qc.mct)(controls, qubits[0])
        method = [qc.mcp, qc.mcrx, qc.mcry, qc.mcrz][choice - 2]
        return method(*angles(rng, 1), controls, qubits[0])
    if kind == 6:
        k = int(rng.integers(2, n + 1))
        if rng.integers(3) == 0:
            return qc.pauli(qubits[:k], "".join(rng.choice(list("IXYZ"), size=k)))
        return (qc.gms if rng.integers(2) else qc.ms)(*angles(rng, 1), qubits[:k])
    return None


def random_sub_circuit(rng, k, measured):
    sub = vl.QuantumCircuit(k, k) if measured else vl.QuantumCircuit(k)
    for _ in range(int(rng.integers(1, 5))):
        gate = random_gate(sub, rng, k, composites=rng.integers(2) == 0)
        if measured and gate is not None and rng.integers(4) == 0:
            gate.c_if(int(rng.integers(k)), int(rng.integers(2)))
        if measured and rng.integers(4) == 0:
            q = int(rng.integers(k))
            sub.measure(q, q) if rng.integers(3) else sub.reset(q)
    return sub


def random_transformed(qc, rng, n, measured, depth=0):
    """Attaches a composite made from a random sub-circuit in one of the ways the module offers."""
    k = int(rng.integers(1, min(n, 3) + 1))
    qubits = [int(q) for q in rng.permutation(n)[:k]]
    sub = random_sub_circuit(rng, k, measured)
    if depth < 2 and rng.integers(3) == 0:
        random_transformed(sub, rng, k, measured, depth + 1)
    way = rng.integers(6)
    clbits = qubits if measured else []
    # A circuit is appended with a list entry for every qubit and clbit of qc.
    every = qubits + [q for q in range(n) if q not in qubits]
    if way == 0 and not measured:
        qc.append(sub.to_gate(label=LABELS[rng.integers(len(LABELS))]), qubits, clbits)
    elif way <= 1:
        qc.append(sub, every, every)
    elif way == 2:
        qc.compose(sub, qubits, clbits, inplace=True)
    elif way == 3:
        try:
            inverse = sub.inverse()
        except RuntimeError:
            inverse = sub  # not every gate has an inverse here
        qc.compose(inverse, qubits, clbits, inplace=True)
    elif way == 4:
        qc.compose(sub.repeat(2), qubits, clbits, inplace=True)
    elif k < n and not measured:
        try:
            controlled_sub = sub.control(1)
        except RuntimeError:
            return  # not every gate has a controlled form
        qc.compose(controlled_sub, [q for q in range(n) if q not in qubits][:1] + qubits, inplace=True)


def random_circuit(seed, n, measured):
    rng = np.random.default_rng(seed)
    c = vl.ClassicalRegister(n, "c")
    qc, _ = prepared(n, seed, c) if measured else prepared(n, seed)
    for _ in range(30):
        if rng.integers(4) == 0:
            random_transformed(qc, rng, n, measured)
            continue
        gate = random_gate(qc, rng, n)
        if measured and gate is not None and rng.integers(4) == 0:
            if rng.integers(2):
                gate.c_if(c, int(rng.integers(2**n)))
            else:
                gate.c_if(int(rng.integers(n)), int(rng.integers(2)))
        if measured and rng.integers(6) == 0:
            q = int(rng.integers(n))
            qc.measure(q, q) if rng.integers(3) else qc.reset(q)
    return qc, c


@pytest.mark.parametrize("seed", range(16))
def test_random_unitary_circuits_round_trip(seed):
    qc, _ = random_circuit(seed, 5, measured=False)
    assert_round_trip(qc)


@IGNORE_CONDITION_WARNING
@pytest.mark.parametrize("seed", sweep_beyond(range(10), 2))
def test_random_circuits_with_measures_and_conditions_round_trip(seed):
    qc, c = random_circuit(100 + seed, 4, measured=True)
    for q in range(4):
        qc.measure(q, q)
    assert_same_distribution(qc, qc.qasm())


@pytest.mark.parametrize("seed", range(4))
def test_random_circuits_of_the_dense_table_match_the_dense_reference(seed):
    from dense_reference import random_circuit as table_circuit, record, reference_state
    rng = np.random.default_rng(seed)
    ops = table_circuit(rng, 4, 40)
    qc = vl.QuantumCircuit(4)
    record(qc, ops)
    again = loads(qc.qasm())
    assert_equal_states(statevector(again), reference_state(4, ops))


# A reader that holds only the published qelib1.inc --------------------------------------------


def euler_prepared(n, seed):
    """Like prepared, through rz and ry, which the published include has."""
    rng = np.random.default_rng(seed)
    qc = vl.QuantumCircuit(vl.QuantumRegister(n, "q"))
    for q in range(n):
        a, b, c = [float(x) for x in rng.uniform(-np.pi, np.pi, size=3)]
        qc.rz(a, q)
        qc.ry(b, q)
        qc.rz(c, q)
    return qc


def in_a_box(build, n):
    def boxed(qc):
        sub = vl.QuantumCircuit(n)
        sub.h(0)
        build(sub)
        sub.cx(1, 0)
        qc.append(sub.to_gate(label="box"), list(range(n - 1, -1, -1)), [])
    return boxed


def inverted(build, n):
    def inverse(qc):
        sub = vl.QuantumCircuit(n)
        build(sub)
        qc.append(sub.inverse().to_gate(label="undo"), list(range(n)), [])
    return inverse


COMPOSITES_OF_PUBLISHED_GATES = [
    ("mcrz", lambda qc: qc.mcrz(0.3, [0, 1, 2], 3)),
    ("mcrz basis", lambda qc: qc.mcrz(0.3, [2, 0], 3, True)),
    ("mcrx", lambda qc: qc.mcrx(-1.1, [0, 1], 3)),
    ("mcrx basis", lambda qc: qc.mcrx(-1.1, [3, 1, 4], 0, True)),
    ("mcry", lambda qc: qc.mcry(0.8, [4, 1, 2], 0)),
    ("mcry basis", lambda qc: qc.mcry(0.8, [4, 2], 0, True)),
    ("mcp", lambda qc: qc.mcp(0.4, [0, 2, 4], 1)),
    ("mcx", lambda qc: qc.mcx([0, 1, 2, 3, 4], 5)),
    ("ccz", lambda qc: qc.ccz(0, 3, 1)),
    ("cs and csdg", lambda qc: (qc.cs(0, 2), qc.csdg(3, 1))),
    ("in a box", in_a_box(lambda sub: (sub.mcrz(0.5, [0, 1], 2), sub.mcp(-0.2, [2, 1], 0)), 3)),
    ("inverted", inverted(lambda sub: (sub.cs(0, 1), sub.t(1), sub.cu3(0.9, 0.1, -0.4, 2, 0), sub.csx(1, 2)), 3)),
]


@pytest.mark.parametrize("build", [c[1] for c in COMPOSITES_OF_PUBLISHED_GATES],
                         ids=[c[0] for c in COMPOSITES_OF_PUBLISHED_GATES])
def test_published_gates_and_composites_read_with_only_the_published_include(build):
    qc = euler_prepared(6, 11)
    build(qc)
    qc.cu3(0.3, 0.2, 0.1, 5, 0)
    qc.cu1(0.4, 1, 5)
    text = qc.qasm()
    defined = set(definition_names(text))
    called = set(re.findall(r"^(?:if \([^)]*\) )?([A-Za-z]\w*)[ (]", text, re.M)) - {"OPENQASM", "include", "gate", "qreg", "creg"}
    assert called <= defined | set(PUBLISHED), called - defined - set(PUBLISHED)
    # The reader below refuses any other name. Six entangled qubits: the engine's
    # truncation leaves errors near 1e-8.
    dense = StandardReader(text, library=PUBLISHED).state()
    assert abs(np.vdot(dense, statevector(qc))) ** 2 > 1 - 1e-7
    again = loads(text)
    assert again.qasm() == text
    assert_equal_states(statevector(again), statevector(qc))


# Deep nests ----------------------------------------------------------------------------------------


def test_deep_nests_are_written_innermost_first():
    qc = vl.QuantumCircuit(1, name="w")
    qc.x(0)
    for _ in range(1500):
        outer = vl.QuantumCircuit(1, name="w")
        outer.compose(qc, inplace=True)
        qc = outer
    text = qc.qasm()
    assert len(definition_names(text)) == 1500
    # Suffixes go outermost first; definitions come innermost first.
    assert text.split("// Custom gate definitions\n")[1].startswith(
        "gate w_1500 q_a {\nx q_a;\n}\ngate w_1499 q_a {\nw_1500 q_a;\n}\n")
    assert instruction_lines(text) == ["w_1 q[0];"] or instruction_lines(text)[-1].startswith("w_1 ")
    assert loads(text).qasm() == text


@pytest.mark.parametrize("depth", [63, 64, 65, 300])
def test_chains_of_boxes_read_back_at_any_depth(depth):
    qc, _ = prepared(2, depth)
    for level in range(depth):
        box = qc.to_gate(label="level")
        qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"))
        qc.append(box, [1, 0] if level % 2 else [0, 1], [])
        qc.t(level % 2)
    text = assert_round_trip(qc)
    assert len(definition_names(text)) == depth
    assert loads(text).qasm() == text


def empty_registers(count):
    return [vl.QuantumRegister(0, "e%d" % i) for i in range(count)]


# (empty quantum registers, classical registers given): how many registers the circuit holds
# with the classical one it makes up when its bits are too few.
@pytest.mark.parametrize("empty,given_bits", [(4094, False), (4095, False), (4094, True), (4095, True),
                                               (5000, True)])
def test_circuits_near_the_register_limit_are_written_only_as_text_that_reads_back(empty, given_bits):
    registers = empty_registers(empty) + [vl.QuantumRegister(1, "q")]
    if given_bits:
        registers.append(vl.ClassicalRegister(1, "c"))
    qc = vl.QuantumCircuit(*registers)
    qc.x(0)
    if empty + 2 > 4096:
        with pytest.raises(RuntimeError, match="^Circuit has %d registers, more than the 4096 an OpenQASM "
                                               "program may declare$" % (empty + 2)):
            qc.qasm()
        return
    text = qc.qasm()
    assert len(re.findall(r"^[qc]reg ", text, re.M)) == empty + 2
    again = loads(text)
    assert again.qasm() == text
    assert_equal_states(statevector(again), statevector(qc))


@pytest.mark.parametrize("empty,declared_bits,message", [
    (4094, "", None),
    (4095, "", "Error Number is out of range in line 4096 at 10"),
    (4094, "creg c[1];\n", None),
    (4095, "creg c[1];\n", "Error Number is out of range in line 4097 at 10"),
])
def test_programs_near_the_register_limit_load_only_if_their_text_reads_back(empty, declared_bits, message):
    text = "".join("qreg e%d[0];\n" % i for i in range(empty)) + "qreg q[1];\n" + declared_bits + "x q[0];\n"
    if message is not None:
        with pytest.raises(RuntimeError) as info:
            loads(text)
        assert str(info.value) == message
        return
    qc = loads(text)
    written = qc.qasm()
    assert loads(written).qasm() == written


def test_condition_values_of_wide_registers_read_back():
    c = vl.ClassicalRegister(40, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(40, "q"), c)
    qc.x(0).c_if(c, 2**35)
    text = qc.qasm()
    assert instruction_lines(text) == ["if (c == 34359738368) x q[0];"]
    assert loads(text).qasm() == text


def measured_register_then_tested(width, value, tested):
    """`width` qubits set to `value`'s bits and measured into w, then an x on
    the last qubit conditioned on w == `tested`."""
    w = vl.ClassicalRegister(width, "w")
    qc = vl.QuantumCircuit(vl.QuantumRegister(width + 1, "q"), w, vl.ClassicalRegister(1, "t"))
    for q in range(width):
        if value >> q & 1:
            qc.x(q)
    for q in range(width):
        qc.measure(q, q)
    qc.x(width).c_if(w, tested)
    qc.measure(width, width)
    return qc


def refusal_of_unmatchable(tested, value):
    return f"^The condition of gate x tests {re.escape(tested)} for {value}, a value no run matches, " \
        "which OpenQASM cannot express$"


def flipped_last(qc):
    (key,) = counts(qc, 2)
    return key[0] == "1"


def test_a_register_value_of_2_63_or_more_is_refused_never_written():
    """No run matches such a value (it is kept signed), where a text holds it unsigned."""
    qc = measured_register_then_tested(64, 2**63, 2**63)
    assert not flipped_last(qc)
    with pytest.raises(RuntimeError, match=refusal_of_unmatchable("register w", 2**63)):
        qc.qasm()


@pytest.mark.parametrize("seed", fresh_seeds(6, "unmatchable register values"))
def test_wide_register_values_refused_past_2_63_written_below(seed):
    rng = np.random.default_rng(seed)
    width = int(rng.integers(64, 71))
    value = 2**63 + int(rng.integers(0, 2**63, dtype=np.uint64))
    qc = measured_register_then_tested(width, value, value)
    assert not flipped_last(qc)  # the bits hold the value; the run never matches it
    with pytest.raises(RuntimeError, match=refusal_of_unmatchable("register w", value)):
        qc.qasm()
    # Below 2^63 the same program matches, and its text reads back to the same counts.
    low = value - 2**63
    qc = measured_register_then_tested(width, low, low)
    text = qc.qasm()
    assert f"if (w == {low}) x q[{width}];" in instruction_lines(text)
    assert flipped_last(qc) and flipped_last(vl.QuantumCircuit.from_qasm_str(text))


@pytest.mark.parametrize("value", [2**63, 2**64 - 1])
@pytest.mark.parametrize("measured", [False, True])
def test_a_bit_value_of_2_63_or_more_never_holds_and_is_refused(value, measured):
    # 2^64 - 1 is kept as -1, the mark of a qubit not yet measured: it matches no bit all the same.
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), vl.ClassicalRegister(2, "c"))
    if measured:
        qc.measure(0, 0)
    qc.x(1).c_if(0, value)
    qc.measure(1, 1)
    assert all(key[0] == "0" for key in counts(qc, 4))
    with pytest.raises(RuntimeError, match=refusal_of_unmatchable("bit c[0]", value)):
        qc.qasm()


def test_a_box_conditioned_past_2_63_is_refused():
    sub = vl.QuantumCircuit(1)
    sub.x(0)
    w = vl.ClassicalRegister(64, "w")
    qc = vl.QuantumCircuit(vl.QuantumRegister(64, "q"), w)
    block = sub.to_gate()
    block.c_if(w, 2**64 - 2)
    qc.append(block, [0], [])
    with pytest.raises(RuntimeError, match=r" tests register w for 18446744073709551614, a value no run"):
        qc.qasm()


# What the reader cannot take back yet -------------------------------------------------------------


@pytest.mark.xfail(strict=True, reason="the reader keeps delays in whole nanoseconds up to 2^31 - 1")
@pytest.mark.parametrize("duration,unit", [(500, "ps"), (10, "s")])
def test_delays_the_reader_cannot_hold_read_back(duration, unit):
    qc = vl.QuantumCircuit(1)
    qc.delay(duration, 0, unit)
    text = qc.qasm()
    assert loads(text).qasm() == text


def two_qubit_conditioned_on(bit):
    src = vl.QuantumCircuit(2, 2)
    src.x(0).c_if(bit, 1)  # a bit src lacks: the x never runs, in src or wherever it goes
    return src


def composed_condition_beyond_its_source(bit):
    host = vl.QuantumCircuit(4, 4)
    host.compose(two_qubit_conditioned_on(bit), [1, 2])
    return host


def composed_twice(bit):
    middle = vl.QuantumCircuit(3, 3)
    middle.compose(two_qubit_conditioned_on(bit), [2, 0])
    host = vl.QuantumCircuit(4, 4)
    host.compose(middle, [3, 1, 0])
    return host


def boxed_condition_beyond_its_circuit(bit):
    host = vl.QuantumCircuit(4, 4)
    host.append(two_qubit_conditioned_on(bit).to_gate(), [3, 0], [3, 0])
    return host


def reversed_condition_beyond_its_circuit(bit):
    return two_qubit_conditioned_on(bit).reverse_bits()


def condition_on_the_last_unsigned_bit(bit):
    qc = vl.QuantumCircuit(2, 2)
    qc.x(0).c_if(bit, 1)
    return qc


@pytest.mark.parametrize("make,bit,named", [
    (composed_condition_beyond_its_source, 3, "3"),  # a bit the host has, but not the source
    (composed_condition_beyond_its_source, 9, "9"),  # one neither has
    (composed_twice, 2, "2"),
    (boxed_condition_beyond_its_circuit, 2, "2"),
    (boxed_condition_beyond_its_circuit, 7, "7"),
    (reversed_condition_beyond_its_circuit, 2, "2"),
    (condition_on_the_last_unsigned_bit, 2**64 - 1, "-1"),  # past every signed index
])
def test_a_bit_beyond_every_register_is_refused_named_as_written(make, bit, named):
    with pytest.raises(RuntimeError, match=f"^Invalid Classical Bit Index: {named}$"):
        make(bit).qasm()
