"""OpenQASM 2.0: reading programs into circuits, writing circuits as text."""
import contextlib
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import VelorinLib as vl
from dense_reference import GATES, SWAP, DenseState, H, X, Y, Z, controlled, phase, rx, ry, rz, u

HERE = Path(__file__).parent / "qasm"
HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
BACKEND = vl.BackendV2()
SX = 0.5 * np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]])


def loads(text, **kwargs):
    return vl.qasm2().loads(text, **kwargs)


def error_of(text):
    with pytest.raises(RuntimeError) as info:
        loads(text)
    return str(info.value)


def simulate(qc, shots=1):
    return np.array(BACKEND.run(qc, shots=shots, mode="sync").result().get_statevector())


def counts(qc, shots=20):
    return BACKEND.run(qc, shots=shots, mode="sync").result().get_counts()


def assert_same_state(actual, expected):
    assert abs(np.vdot(expected, actual)) ** 2 > 1 - 1e-8
    np.testing.assert_allclose(actual, expected, atol=1e-4)


def controlled_on_all(m, k):
    """m on the last of k qubits when the first k - 1 are all 1 (bit i = i-th qubit)."""
    out = np.eye(2**k, dtype=complex)
    on = (1 << (k - 1)) - 1
    rows = [on, on | (1 << (k - 1))]
    for a in range(2):
        for b in range(2):
            out[rows[a], rows[b]] = m[a, b]
    return out


# Programs as people write them --------------------------------------------------------


def test_qft_program_matches_dense_reference():
    qc = vl.qasm2().load(str(HERE / "qft4.qasm"))
    state = DenseState(4)
    state.apply(X, [0])
    state.apply(X, [2])
    for target in (3, 2, 1, 0):
        state.apply(H, [target])
        for k, control in enumerate(range(target - 1, -1, -1)):
            state.apply(controlled(phase(np.pi / 2 ** (k + 1))), [control, target])
    state.apply(SWAP, [0, 3])
    state.apply(SWAP, [1, 2])
    assert_same_state(simulate(qc), state.vector())
    # The transform of a basis state has equal magnitudes everywhere.
    np.testing.assert_allclose(np.abs(simulate(qc)), np.full(16, 0.25), atol=1e-6)


def test_adder_with_user_gates_adds():
    qc = vl.QuantumCircuit.from_qasm_file(str(HERE / "adder.qasm"))
    assert qc.num_qubits == 10
    result = counts(qc, shots=10)
    assert len(result) == 1
    (key,) = result
    assert key[-5:] == "10000"  # 1 + 15, the carry as the highest bit of ans


def test_grover_finds_the_marked_state():
    qc = vl.QuantumCircuit.from_qasm_file(str(HERE / "grover.qasm"))
    result = counts(qc, shots=16)
    assert {k[-2:]: v for k, v in result.items()} == {"11": 16}


@pytest.mark.parametrize("seed", range(4))
def test_teleportation_with_if_moves_the_state(seed):
    qc = vl.QuantumCircuit.from_qasm_file(str(HERE / "teleport.qasm"))
    psi = simulate(qc).reshape(2, 2, 2)  # axes: q2, q1, q0
    norms = [[np.linalg.norm(psi[:, m1, m0]) for m0 in range(2)] for m1 in range(2)]
    m1, m0 = np.unravel_index(np.argmax(norms), (2, 2))
    received = psi[:, m1, m0]
    expected = u(0.3, 0.2, 0.1)[:, 0]
    assert abs(np.vdot(expected, received)) == pytest.approx(1, abs=1e-6)


def test_user_gates_calling_user_gates():
    qc = vl.QuantumCircuit.from_qasm_file(str(HERE / "nested_gates.qasm"))
    state = DenseState(4)  # left[0], left[1], right[0], right[1]

    def pairs(theta, a, b, c, d):
        for x, y in ((a, b), (c, d)):
            state.apply(H, [x])
            state.apply(controlled(X), [x, y])
        state.apply(rz(-theta / 3), [b])
        state.apply(ry(theta / 2), [b])
        state.apply(rz(np.pi / 4), [c])
        state.apply(ry(theta), [c])

    pairs(0.7, 0, 1, 2, 3)
    pairs(-1.1, 3, 0, 2, 1)
    assert_same_state(simulate(qc), state.vector())
    # Each call is one composite, acting on the call's qubits.
    text = qc.qasm()
    assert "gate bell_" in text and "gate pairs_" in text
    assert text.count("pairs_") == 4  # a definition for each parameter value, two calls
    assert "pairs_" in text.split("// Instructions")[1]


def test_every_statement_of_the_standard_include():
    qc = vl.QuantumCircuit.from_qasm_file(str(HERE / "all_gates.qasm"))
    text = qc.qasm()
    body = text.split("// Instructions\n")[1]
    for word in ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "id", "p", "rx", "ry",
                 "rz", "u0", "u1", "u2", "u", "ch", "csx", "cx", "cy", "cz", "ecr", "swap", "cp",
                 "crx", "cry", "crz", "cu1", "rxx", "rzz", "cu3", "cu", "ccx", "cswap", "rccx",
                 "c3sqrtx", "c3x", "rc3x", "c4x", "delay", "barrier", "reset", "measure"]:
        assert any(line.split("(")[0].split(" ")[0] == word for line in body.splitlines()), word
    assert "u(1.100000, 1.200000, 1.300000) q[3];" in body  # u3 records a u
    assert "cu(1.200000, 1.300000, 1.400000, 1.500000) q[0], q[4];" in body
    assert "delay(100.000000) q[0];" in body
    # The composites are library gates; only ecr, which qelib1.inc lacks, is defined.
    assert text.count("\ngate ") == 1 and "\ngate ecr q_a, q_b {\n" in text


ONE_QUBIT = [
    ("h", [], H), ("x", [], X), ("y", [], Y), ("z", [], Z), ("s", [], phase(np.pi / 2)),
    ("sdg", [], phase(-np.pi / 2)), ("t", [], phase(np.pi / 4)), ("tdg", [], phase(-np.pi / 4)),
    ("sx", [], SX), ("sxdg", [], SX.conj().T), ("id", [], np.eye(2)),
    ("p", [0.3], phase(0.3)), ("rx", [0.3], rx(0.3)), ("ry", [0.3], ry(0.3)),
    ("rz", [0.3], rz(0.3)), ("u0", [2], np.eye(2)), ("u1", [0.3], phase(0.3)),
    ("u2", [0.3, 0.4], u(np.pi / 2, 0.3, 0.4)), ("u", [0.3, 0.4, 0.5], u(0.3, 0.4, 0.5)),
    ("u3", [0.3, 0.4, 0.5], u(0.3, 0.4, 0.5)),
]
TWO_QUBIT = [
    ("ch", [], controlled(H)), ("csx", [], controlled(SX)), ("cx", [], controlled(X)),
    ("cy", [], controlled(Y)), ("cz", [], controlled(Z)), ("swap", [], SWAP),
    ("ecr", [], np.array([[0, 1, 0, 1j], [1, 0, -1j, 0], [0, 1j, 0, 1], [-1j, 0, 1, 0]]) / np.sqrt(2)),
    ("cp", [0.3], controlled(phase(0.3))), ("crx", [0.3], controlled(rx(0.3))),
    ("cry", [0.3], controlled(ry(0.3))), ("crz", [0.3], controlled(rz(0.3))),
    ("cu1", [0.3], controlled(phase(0.3))), ("rxx", [0.3], GATES["rxx"][2](0.3)),
    ("rzz", [0.3], GATES["rzz"][2](0.3)), ("cu3", [0.3, 0.4, 0.5], controlled(u(0.3, 0.4, 0.5))),
    ("cu", [0.3, 0.4, 0.5, 0.6], controlled(np.exp(0.6j) * u(0.3, 0.4, 0.5))),
]
MULTI = [
    ("ccx", X, 3), ("c3x", X, 4), ("c4x", X, 5), ("c3sqrtx", SX, 4),
]


def prepared_program(n, seed):
    """Program text and dense twin, both in the same random product state."""
    rng = np.random.default_rng(seed)
    lines, state = [], DenseState(n)
    for q in range(n):
        angles = [round(float(a), 6) for a in rng.uniform(-np.pi, np.pi, size=3)]
        lines.append("u(%r, %r, %r) q[%d];" % (*angles, q))
        state.apply(u(*angles), [q])
    return HEADER + "qreg q[%d];\n" % n + "\n".join(lines) + "\n", state


@pytest.mark.parametrize("name,params,matrix", ONE_QUBIT + TWO_QUBIT,
                         ids=[g[0] for g in ONE_QUBIT + TWO_QUBIT])
def test_builtin_gate_statement_matches_dense_reference(name, params, matrix):
    k = int(np.log2(matrix.shape[0]))
    qubits = [2, 0][:k]
    text, state = prepared_program(3, len(name))
    args = "(%s)" % ", ".join(map(repr, params)) if params else ""
    text += "%s%s %s;\n" % (name, args, ", ".join("q[%d]" % q for q in qubits))
    state.apply(matrix, qubits)
    assert_same_state(simulate(loads(text)), state.vector())


@pytest.mark.parametrize("name,matrix,k", MULTI, ids=[m[0] for m in MULTI])
def test_multi_qubit_statements_match_dense_reference(name, matrix, k):
    qubits = [int(q) for q in np.random.default_rng(k).permutation(k + 1)[:k]]
    text, state = prepared_program(k + 1, k)
    text += "%s %s;\n" % (name, ", ".join("q[%d]" % q for q in qubits))
    state.apply(controlled_on_all(matrix, k), qubits)
    assert_same_state(simulate(loads(text)), state.vector())


@pytest.mark.parametrize("name,k", [("rccx", 3), ("rc3x", 4)])
def test_relative_phase_statements_flip_the_target(name, k):
    text = HEADER + "qreg q[%d];\n" % k + "x q[%d];\n" * (k - 1) % tuple(range(k - 1))
    text += "%s %s;\n" % (name, ", ".join("q[%d]" % q for q in range(k)))
    probabilities = np.abs(simulate(loads(text))) ** 2
    assert probabilities[2**k - 1] == pytest.approx(1, abs=1e-6)


def test_cswap_statement_swaps_when_control_is_set():
    text, state = prepared_program(3, 9)
    text += "cswap q[1], q[2], q[0];\n"
    m = np.eye(8, dtype=complex)
    m[[3, 5]] = m[[5, 3]]
    state.apply(m, [1, 2, 0])
    assert_same_state(simulate(loads(text)), state.vector())


# Statements: broadcast, measure, reset, barrier, if ----------------------------------------


def instruction_lines(qc):
    return qc.qasm().split("// Instructions\n")[1].splitlines()


def test_whole_register_statements_broadcast_in_order():
    qc = loads(HEADER + "qreg q[3];\nqreg r[1];\nh q;\nbarrier q;\nreset r;\nx q[2], r[0];\n")
    assert instruction_lines(qc) == [
        "h q[0];", "h q[1];", "h q[2];",
        "barrier q[0];", "barrier q[1];", "barrier q[2];",
        "reset r[0];", "x q[2];", "x r[0];",
    ]


# Registers q[2], r[2], v[1], w[3] are qubits 0-1, 2-3, 4 and 5-7.
BROADCAST_REGISTERS = "qreg q[2];\nqreg r[2];\nqreg v[1];\nqreg w[3];\n"
BROADCASTS = {
    "cx q, r;": [(controlled(X), [0, 2]), (controlled(X), [1, 3])],
    "CX q, r;": [(controlled(X), [0, 2]), (controlled(X), [1, 3])],
    "cx q[1], r;": [(controlled(X), [1, 2]), (controlled(X), [1, 3])],
    "cz w, v;": [(controlled(Z), [5, 4]), (controlled(Z), [6, 4]), (controlled(Z), [7, 4])],
    "swap v, w[2];": [(SWAP, [4, 7])],
    "rx(0.3) w;": [(rx(0.3), [5]), (rx(0.3), [6]), (rx(0.3), [7])],
    "U(0.1, 0.2, 0.3) q;": [(u(0.1, 0.2, 0.3), [0]), (u(0.1, 0.2, 0.3), [1])],
    "crz(0.7) r, q;": [(controlled(rz(0.7)), [2, 0]), (controlled(rz(0.7)), [3, 1])],
    "ccx q, v, r;": [(controlled_on_all(X, 3), [0, 4, 2]), (controlled_on_all(X, 3), [1, 4, 3])],
    "h q, v;": [(H, [0]), (H, [1]), (H, [4])],
    "gate g(a) x, y { ry(a) x; cx x, y; }\ng(0.4) r, q;":
        [(ry(0.4), [2]), (controlled(X), [2, 0]), (ry(0.4), [3]), (controlled(X), [3, 1])],
    "gate g x { y x; }\ng w;": [(Y, [5]), (Y, [6]), (Y, [7])],
}


@pytest.mark.parametrize("statement", BROADCASTS)
def test_statements_over_registers_match_dense_reference(statement):
    text, state = prepared_program(8, len(statement))
    names = ["q[0]", "q[1]", "r[0]", "r[1]", "v[0]", "w[0]", "w[1]", "w[2]"]
    text = text.replace("qreg q[8];\n", BROADCAST_REGISTERS)
    text = re.sub(r"\) q\[(\d)\];", lambda m: ") " + names[int(m.group(1))] + ";", text)
    for matrix, qubits in BROADCASTS[statement]:
        state.apply(matrix, qubits)
    assert_same_state(simulate(loads(text + statement + "\n")), state.vector())


def test_barrier_over_registers_covers_every_qubit():
    qc = loads(BROADCAST_REGISTERS + "barrier q, v, w[1];\n")
    assert instruction_lines(qc) == ["barrier q[0];", "barrier q[1];", "barrier v[0];",
                                     "barrier w[1];"]


@pytest.mark.parametrize("statement,column", [
    ("cx q, w;", 9),  # registers of different sizes
    ("cx q, q;", 9),  # the same qubit twice in one application
    ("cx r[0], r;", 12),
    ("ccx q, v, q[1];", 16),
    ("rx(0.1) q, r;", 14),  # one argument only
    ("cx w;", 6),
])
def test_statements_over_registers_that_do_not_fit(statement, column):
    assert error_of(BROADCAST_REGISTERS + statement + "\n") == (
        "Error Invalid parameter in line 5 at %d" % column)


def test_measure_whole_register_goes_to_the_named_register():
    qc = loads(HEADER + "qreg q[2];\nqreg r[2];\ncreg a[2];\ncreg c[2];\nx q[1];\n"
               "measure q -> c;\n")
    assert instruction_lines(qc)[1:] == ["measure q[0] -> c[0];", "measure q[1] -> c[1];"]


def test_if_conditions_register_and_bit():
    qc = loads(HEADER + "qreg q[2];\ncreg c[2];\nif (c==1) x q[0];\nif (c[1]==1) h q[1];\n"
               "if (c == 0) measure q[0] -> c[1];\n")
    assert instruction_lines(qc) == [
        "if (c == 1) x q[0];",
        "if (c[1]  == 1) h q[1];",
        "if (c == 0) measure q[0] -> c[1];",
    ]


def test_if_runs_the_statement_only_when_the_condition_holds():
    text = HEADER + "qreg q[2];\ncreg c[2];\nx q[0];\nmeasure q[0] -> c[0];\n"
    text += "if (c==1) x q[1];\nif (c==2) x q[0];\nmeasure q -> c;\n"
    assert counts(loads(text), shots=5) == {"11": 5}


def test_a_conditioned_user_gate_carries_the_condition():
    qc = loads(HEADER + "qreg q[2];\ncreg c[2];\ngate flip a, b { x a; x b; }\n"
               "if (c==0) flip q[0], q[1];\nmeasure q -> c;\n")
    assert instruction_lines(qc)[0] == "if (c == 0) flip_1 q[0], q[1];"
    assert counts(qc, shots=3) == {"11": 3}


def test_statements_share_lines_with_declarations():
    qc = loads("OPENQASM 2.0; include \"qelib1.inc\"; qreg q[2]; h q[0]; creg c[1]; x q[1];\n"
               "qreg r[1]; // note\ny r[0];")
    assert instruction_lines(qc) == ["h q[0];", "x q[1];", "y r[0];"]


def test_crlf_line_ends_and_comments():
    qc = loads("OPENQASM 2.0;\r\ninclude \"qelib1.inc\";\r\nqreg q[1];\r\n"
               "gate g a\r\n{\r\n  h a; // inside\r\n}\r\nx q[0]; // after\r\ng q[0];\r\n")
    assert instruction_lines(qc) == ["x q[0];", "g_1 q[0];"]


def test_underscores_in_names():
    qc = loads("qreg q_0[2];\ncreg my_c[2];\ngate my_gate a_1, b_2 { cx a_1, b_2; }\n"
               "my_gate q_0[0], q_0[1];\nmeasure q_0 -> my_c;\n")
    assert "my_gate_1 q_0[0], q_0[1];" in instruction_lines(qc)


def test_gate_body_arguments_come_before_registers():
    qc = loads("qreg a[2];\nqreg b[1];\ngate g a { x a; }\ng b[0];\n")
    psi = simulate(qc)
    assert abs(psi[0b100]) == pytest.approx(1)  # b[0] is qubit 2


def test_gate_body_may_name_circuit_qubits():
    qc = loads("qreg q[3];\ngate g a { cx a, q[2]; }\nx q[1];\ng q[1];\n")
    assert abs(simulate(qc)[0b110]) == pytest.approx(1)


def without_suffixes(lines):
    return [re.sub(r"_\d+", "", line) for line in lines]


def test_calls_of_empty_gates_and_of_gates_naming_circuit_qubits():
    qc = vl.qasm2().load(str(HERE / "edge_calls.qasm"))
    # An empty gate over a register is called on each qubit; a call that
    # touches no qubit at all records nothing.
    expected = ["g q[0];", "g q[1];", "m q[1], q[0];", "if (c[1]  == 1) m q[0], q[1];"]
    assert without_suffixes(instruction_lines(qc)) == expected
    again = loads(qc.qasm())
    assert without_suffixes(instruction_lines(again)) == expected
    assert_same_state(simulate(again), simulate(qc))


def test_delay_records_whole_nanoseconds():
    qc = loads("qreg q[1];\ndelay(100.7) q[0];\n")
    assert instruction_lines(qc) == ["delay(100.000000) q[0];"]


def test_same_reader_loads_twice_from_empty():
    reader = vl.qasm2()
    text = HEADER + "qreg q[2];\ngate g a { x a; }\ng q[0];\n"
    first, second = reader.loads(text), reader.loads(text)
    assert instruction_lines(first) == instruction_lines(second) == ["g_1 q[0];"]
    third = reader.loads(HEADER + "qreg r[1];\nx r[0];\n")
    assert "qreg q" not in third.qasm()


def test_circuit_outlives_its_reader():
    reader = vl.qasm2()
    qc = reader.loads(HEADER + "qreg q[1];\nx q[0];\n")
    del reader
    assert abs(simulate(qc)[1]) == pytest.approx(1)


def test_missing_classical_bits_are_added():
    qc = loads("qreg q[2];\ncreg c[1];\n")
    assert (qc.num_qubits, qc.num_clbits) == (2, 2)


def test_the_made_up_classical_register_takes_a_free_name():
    # The program declares the very names the process-wide counter would
    # give next; the register that makes up the missing bits passes them over.
    probe = re.search(r"^creg c(\d+)\[", vl.QuantumCircuit(1).qasm(), re.M)
    names = ["c%d" % (int(probe.group(1)) + k) for k in range(1, 9)]
    qc = loads("qreg q[10];\n" + "".join("creg %s[1];\n" % name for name in names))
    cregs = re.findall(r"^creg (\w+)\[(\d+)\];$", qc.qasm(), re.M)
    assert cregs[:8] == [(name, "1") for name in names]
    (made_up, size), = cregs[8:]
    assert size == "2" and made_up not in names
    # Registers built in Python make up their missing bits the same way.
    probe = re.search(r"^creg c(\d+)\[", vl.QuantumCircuit(1).qasm(), re.M)
    taken = vl.ClassicalRegister(1, "c%d" % (int(probe.group(1)) + 1))
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "q"), taken)
    assert qc.num_clbits == 3 and len(set(re.findall(r"^creg (\w+)\[", qc.qasm(), re.M))) == 2


@pytest.mark.parametrize("statement,column", [
    ("measure q -> meas;", 19),
    ("measure q[1] -> meas[0];", 25),
    ("if (c==0) measure q[0] -> meas[1];", 35),
])
def test_classical_bits_past_the_qubits_are_refused_where_a_measure_needs_them(statement, column):
    text = "qreg q[2];\ncreg c[2];\ncreg meas[2];\nmeasure q -> c;\n" + statement + "\n"
    assert error_of(text) == (
        "Error Classical bit index must be less than the number of qubits in line 5 at %d" % column)


def test_classical_registers_past_the_qubits_load_when_nothing_measures_into_them():
    text = "qreg q[2];\ncreg c[2];\ncreg meas[2];\nx q[1];\nif (meas==0) x q[0];\nmeasure q -> c;\n"
    assert counts(loads(text), shots=2) == {"11": 2}


def test_a_classical_register_wider_than_the_qubits_loads_and_is_written_back():
    text = HEADER + "qreg q[2];\ncreg c[4];\nh q[0];\nmeasure q -> c;\nif (c==2) x q[1];\n"
    qc = loads(text)
    assert (qc.num_qubits, qc.num_clbits) == (2, 2)
    written = qc.qasm()
    assert re.findall(r"^[qc]reg .*$", written, re.M) == ["qreg q[2];", "creg c[4];"]
    assert instruction_lines(qc) == [
        "h q[0];", "measure q[0] -> c[0];", "measure q[1] -> c[1];", "if (c == 2) x q[1];"]
    assert loads(written).qasm() == written
    # Built from registers, the same; only a count of bits is held to the qubits.
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), vl.ClassicalRegister(4, "c"))
    assert qc.num_clbits == 2 and re.findall(r"^creg .*$", qc.qasm(), re.M) == ["creg c[4];"]
    with pytest.raises(ValueError, match="^Invalid number of classical bits passed.$"):
        vl.QuantumCircuit(2, 4)


@pytest.mark.parametrize("condition,holds,warned", [
    ("c==2", True, False),  # bits 2 and 3 have no qubit: they count as 0
    ("c==10", False, False),
    ("c[1]==1", True, False),
    ("c[3]==0", False, True),  # no qubit 3 is ever measured, as the run says
    ("c[3]==1", False, False),
])
def test_conditions_on_a_classical_register_wider_than_the_qubits(condition, holds, warned):
    qc = loads("qreg q[2];\ncreg c[4];\nx q[1];\nmeasure q[1] -> c[1];\n"
               "if (%s) x q[0];\nmeasure q[0] -> c[0];\n" % condition)
    with pytest.warns(UserWarning, match=r"a condition tests c\[3\] for 0") if warned else (
            contextlib.nullcontext()):
        assert counts(qc, shots=2) == {("11" if holds else "10"): 2}


def test_more_classical_bits_than_qubits_still_calls_user_gates():
    qc = loads("qreg q[2];\ncreg c[3];\ngate g a { x a; }\ng q[1];\n")
    assert abs(simulate(qc)[2]) == pytest.approx(1)


# Names: the language's U and CX, gates and arguments named like our keywords ----------------

CX = controlled(X)
INLINE_LIBRARY = (  # how the standard include file itself defines its gates
    "gate u3(theta,phi,lambda) q { U(theta,phi,lambda) q; }\n"
    "gate cx c,t { CX c,t; }\n"
    "gate h a { u3(pi/2,0,pi) a; }\n"
)
# (include the standard file, definitions, statements, the same as dense steps)
PROGRAMS_WITH_NAMES = {
    "U and CX": (True, "", "U(0.3, 0.4, 0.5) q[1];\nCX q[1], q[2];\n",
                 [(u(0.3, 0.4, 0.5), [1]), (CX, [1, 2])]),
    "U and CX in a body": (True, "gate g(a) x, y { U(a, 0, -a) x; CX y, x; }\n", "g(0.7) q[0], q[2];\n",
                           [(u(0.7, 0, -0.7), [0]), (CX, [2, 0])]),
    "library written out": (False, INLINE_LIBRARY, "h q[0];\ncx q[0], q[2];\n",
                            [(H, [0]), (CX, [0, 2])]),
    "ecr defined": (True, "gate ecr a,b { x a; cx a,b; }\n", "ecr q[2], q[0];\n",
                    [(X, [2]), (CX, [2, 0])]),
    "ecr called from a body": (True, "gate ecr a,b { x a; cx a,b; }\ngate g a,b { ecr b,a; h a; }\n",
                               "g q[0], q[1];\n", [(X, [1]), (CX, [1, 0]), (H, [0])]),
    "delay defined": (True, "gate delay(t) a { rz(2*t) a; }\n", "delay(0.3) q[1];\n",
                      [(rz(0.6), [1])]),
    "h defined without the include": (False, "gate h a { y a; }\n", "h q[1];\n", [(Y, [1])]),
    "gates the include lacks": (
        True, "gate dcx a,b { cx a,b; cx b,a; }\ngate rzx(t) a,b { h b; cx a,b; rz(t) b; cx a,b; h b; }\n"
              "gate iswap a,b { s a; s b; h a; cx a,b; cx b,a; h b; }\n",
        "dcx q[0], q[1];\nrzx(0.4) q[2], q[0];\niswap q[1], q[2];\n",
        [(CX, [0, 1]), (CX, [1, 0]), (H, [0]), (CX, [2, 0]), (rz(0.4), [0]), (CX, [2, 0]), (H, [0]),
         (phase(np.pi / 2), [1]), (phase(np.pi / 2), [2]), (H, [1]), (CX, [1, 2]), (CX, [2, 1]),
         (H, [2])]),
    "arguments named like keywords": (
        True, "gate cu1fixed(a) c,t { u1(-a) t; cx c,t; u1(a) t; cx c,t; }\n", "cu1fixed(0.8) q[2], q[1];\n",
        [(phase(-0.8), [1]), (CX, [2, 1]), (phase(0.8), [1]), (CX, [2, 1])]),
    "parameters named like keywords": (
        True, "gate g(e, x, cbrt, U) t { rz(e) t; ry(x*cbrt) t; rx(-U) t; }\n", "g(0.3, 0.4, 2, 1e-1) q[0];\n",
        [(rz(0.3), [0]), (ry(0.8), [0]), (rx(-0.1), [0])]),
}


@pytest.mark.parametrize("name", PROGRAMS_WITH_NAMES)
def test_programs_using_the_language_names_match_dense_reference(name):
    include, definitions, statements, steps = PROGRAMS_WITH_NAMES[name]
    text, state = prepared_program(3, len(name))
    if not include:
        text = text.replace('include "qelib1.inc";\n', "")
    qc = loads(text + definitions + statements)
    for matrix, qubits in steps:
        state.apply(matrix, qubits)
    assert_same_state(simulate(qc), state.vector())


def test_a_conditioned_call_of_a_gate_named_like_a_keyword():
    text = HEADER + "qreg q[2];\ncreg c[2];\ngate ecr a,b { x a; x b; }\nif (c==0) ecr q[0], q[1];\n"
    assert counts(loads(text + "measure q -> c;\n"), shots=3) == {"11": 3}


# The gate words of this library that the published qelib1.inc lacks, with the
# parameter and qubit counts of our own statements: a program may define them.
UNPUBLISHED = {"u": (3, 1), "p": (1, 1), "sx": (0, 1), "sxdg": (0, 1), "swap": (0, 2), "cswap": (0, 3),
               "crx": (1, 2), "cry": (1, 2), "cp": (1, 2), "cu": (4, 2), "csx": (0, 2), "rxx": (1, 2),
               "rzz": (1, 2), "rccx": (0, 3), "rc3x": (0, 4), "c3x": (0, 4), "c3sqrtx": (0, 4),
               "c4x": (0, 5), "u0": (1, 1)}


def own_definition(name):
    """A definition under the name that no built-in gate matches, its call and its dense steps."""
    n_params, k = UNPUBLISHED[name]
    params = ["a%d" % j for j in range(n_params)]
    values = [0.1 * (j + 1) - 0.05 for j in range(n_params)]
    qubits = [int(q) for q in np.random.default_rng(len(name)).permutation(5)[:k]]
    body, steps = [], []
    for i in range(k):
        angle = " + ".join(["%r" % (0.3 * (i + 1))] + ["%d*%s" % (j + 1 + i, p) for j, p in enumerate(params)])
        body.append("ry(%s) x%d;" % (angle, i))
        steps.append((ry(0.3 * (i + 1) + sum((j + 1 + i) * v for j, v in enumerate(values))), [qubits[i]]))
    for i in range(1, k):
        body.append("cx x%d, x%d;" % (i - 1, i))
        steps.append((controlled(X), [qubits[i - 1], qubits[i]]))
    body.append("rz(0.7) x0;")
    steps.append((rz(0.7), [qubits[0]]))
    header = "gate %s%s %s { %s }\n" % (name, "(%s)" % ", ".join(params) if params else "",
                                        ", ".join("x%d" % i for i in range(k)), " ".join(body))
    call = "%s%s %s;\n" % (name, "(%s)" % ", ".join(map(repr, values)) if values else "",
                           ", ".join("q[%d]" % q for q in qubits))
    return header, call, steps


@pytest.mark.parametrize("how", ["called", "condition holds", "condition fails", "called from a body"])
@pytest.mark.parametrize("name", UNPUBLISHED)
def test_a_program_defines_the_gates_the_published_include_lacks(name, how):
    definition, call, steps = own_definition(name)
    rng = np.random.default_rng(7)
    state = DenseState(5)
    text = HEADER + "qreg q[5];\ncreg c[5];\n"
    for q in range(5):  # u3, which every program may use, whatever it defines
        angles = [round(float(a), 6) for a in rng.uniform(-np.pi, np.pi, size=3)]
        text += "u3(%r, %r, %r) q[%d];\n" % (*angles, q)
        state.apply(u(*angles), [q])
    text += definition
    if how == "called from a body":
        text += "gate outer a { h a; }\ngate wrapper b { %s outer b; }\n" % call.replace("q[", "").replace("]", "")
        # The wrapper's body names circuit qubits by number, then its own argument.
        text += "wrapper q[0];\n"
        steps = steps + [(H, [0])]
    elif how == "called":
        text += call
    else:
        text += "if (c==%d) %s" % (0 if how == "condition holds" else 1, call)
        if how == "condition fails":
            steps = []
    for matrix, qubits in steps:
        state.apply(matrix, qubits)
    assert_same_state(simulate(loads(text)), state.vector())


@pytest.mark.parametrize("text,message", [
    (HEADER + "qreg q[1];\nqreg", "Error Identifier expected in line 4 at 6"),
    (HEADER + "qreg q[1]; creg", "Error Identifier expected in line 3 at 17"),
    (HEADER + "qreg q[1];\ngate g a { h a; }\nopaque", "Error Identifier expected in line 5 at 8"),
    (HEADER + "qreg q[1];\ngate g a { h a; }gate", "Error Identifier expected in line 4 at 23"),
    (HEADER + "qreg q[1];\nh q[0];\nOPENQASM", "Error Premature end of file in line 5 at 10"),
    ("OPENQASM", "Error Premature end of file in line 1 at 9"),
])
def test_a_declaration_cut_off_at_the_end_is_refused(text, message):
    assert error_of(text) == message


@pytest.mark.parametrize("text,message", [
    (HEADER + "qreg q[1];\ngate h a { x a; }\n", "Error Duplicate definition in line 4 at 6"),
    (HEADER + "qreg q[2];\ngate cu3(a,b,c) x,y { cx x,y; }\n", "Error Duplicate definition in line 4 at 6"),
    (HEADER + "qreg q[2];\nopaque ccx a,b,c;\n", "Error Duplicate definition in line 4 at 8"),
    ("qreg q[1];\ngate U a { }\n", "Error Duplicate definition in line 2 at 6"),
    ("qreg q[1];\ngate CX a, b { }\n", "Error Duplicate definition in line 2 at 6"),
    ("qreg q[1];\ngate measure a { }\n", "Error Identifier expected in line 2 at 6"),
    ("qreg q[1];\ngate pi a { }\n", "Error Identifier expected in line 2 at 6"),
    # A program's gate is called only after its definition.
    (HEADER + "qreg q[2];\necr q[0], q[1];\ngate ecr a,b { x a; }\n",
     "Error User defined gate not found in line 4 at 16"),
])
def test_names_the_language_keeps(text, message):
    assert error_of(text) == message


# Expressions ---------------------------------------------------------------------------------


def phase_of(expression):
    """The angle a p gate gets from the expression, as e^{i angle}."""
    psi = simulate(loads("qreg q[1];\nh q[0];\np(%s) q[0];\n" % expression))
    return psi[1] / psi[0]


@pytest.mark.parametrize("expression,value", [
    ("pi/2", np.pi / 2), ("-pi/2", -np.pi / 2), ("3*pi/4", 3 * np.pi / 4),
    ("-3*pi/4", -3 * np.pi / 4), ("0.5", 0.5), ("1.0e-3", 1e-3), ("1.5E+2", 150),
    ("1+2", 3), ("1-2", -1), ("-1+2", 1), ("2-3*-1", 5), ("1+2+3", 6), ("(1+2)*3", 9),
    ("-(1+2)", -3), ("2*-3", -6), ("2^-1", 0.5), ("-2^2", -4), ("2^3^2", 64),
    ("8/2/2", 2), ("2-1-1", 0), ("sin(pi/2)", 1), ("sin(-pi/2)", -1), ("sqrt(4)", 2),
    ("cos(0)", 1), ("tan(pi/4)", 1), ("ln(exp(2))", 2), ("cbrt(27)", 3),
    ("asin(1)", np.pi / 2), ("acos(-1)", np.pi), ("atan(1)*4", np.pi), ("PI", np.pi),
    ("Pi/3", np.pi / 3), ("pi\n/2", np.pi / 2), ("sin(cos(0)-1)+2*(3-(1+1))", 2),
    # Real literals with an exponent or without an integer part.
    ("1e-3", 1e-3), ("1.5e-3", 1.5e-3), ("2E2", 200), (".5", 0.5), ("-.25", -0.25), ("5.", 5),
    ("1.e1", 10), ("1e-400", 0), ("0e999", 0), ("3e0*pi/4", 3 * np.pi / 4),
    # A sign anywhere an operand may stand, tighter than * and / and looser than ^.
    ("2*-pi", -2 * np.pi), ("-(pi/2)", -np.pi / 2), ("2*-(1)", -2), ("2*+3", 6), ("--1", 1),
    ("-2*-2", 4), ("2*-3^2", -18), ("-pi^2", -np.pi**2), ("2^-(1+1)", 0.25),
    ("1/-2", -0.5), ("-sin(pi/2)", -1), ("2*-sqrt(4)", -4),
    ("5e-324*1e300*1e24", 4.940656458412465),  # the smallest subnormal
])
def test_expression_values(expression, value):
    np.testing.assert_allclose(phase_of(expression), np.exp(1j * value), atol=1e-9)


def test_expressions_use_gate_parameters():
    qc = loads("qreg q[1];\ngate g(theta, phi) a { h a; p(theta/2 + phi) a; }\ng(1, 0.25) q[0];\n")
    psi = simulate(qc)
    np.testing.assert_allclose(psi[1] / psi[0], np.exp(0.75j), atol=1e-9)


@pytest.mark.parametrize("text,message", [
    ("qreg q[1];\nrx(sqrt(-1)) q[0];\n", "Error Parameter is not a finite number in line 2 at 19"),
    ("qreg q[1];\nrx(exp(1000)) q[0];\n", "Error Parameter is not a finite number in line 2 at 20"),
    ("qreg q[2];\ncu(0, 0, 0, -ln(0)) q[0], q[1];\n",
     "Error Parameter is not a finite number in line 2 at 32"),
    ("qreg q[1];\ngate g(a) x { rx(a) x; }\ng(-ln(0)) q[0];\n",
     "Error Parameter is not a finite number in line 3 at 16"),
    # Finite at the call, not inside the body.
    ("qreg q[1];\ngate g(a) x { h x; rx(exp(a)) x; }\ng(1000) q[0];\n",
     "Error Parameter is not a finite number in line 3 at 14"),
    # A delay keeps its own ruling.
    ("qreg q[1];\ndelay(sqrt(-1)) q[0];\n", "Error Number is out of range in line 2 at 22"),
])
def test_parameters_that_are_not_finite_are_refused(text, message):
    assert error_of(text) == message


def test_infinite_steps_with_a_finite_value_are_accepted():
    np.testing.assert_allclose(phase_of("exp(-exp(1000))+atan(exp(1000))"),
                               np.exp(1j * np.pi / 2), atol=1e-9)


@pytest.mark.parametrize("expression", [
    "1/0", "1/(1-1)", "1/-0", "1/sqrt(-1)", "1 2", "1*/2", ",", "(1", "sin pi", "(1)(2)",
    "pi pi", "x", "1e", "1.5e+", ".", "1e999", "2*", "-", "1.2.3",
])
def test_malformed_expressions(expression):
    message = error_of("qreg q[1];\nrx(%s) q[0];\n" % expression)
    assert message.startswith("Error Error in arithmatic expression in line 2 at ")


def test_deep_function_nesting_is_refused_not_crashed():
    text = (HERE / "deep_functions.qasm").read_text()
    assert error_of(text).startswith("Error Error in arithmatic expression in line 2")
    # A modest nesting is fine.
    np.testing.assert_allclose(phase_of("sin(" * 20 + "0" + ")" * 20), 1, atol=1e-12)


def test_deep_parentheses_are_read():
    qc = vl.qasm2().load(str(HERE / "deep_parentheses.qasm"))
    assert instruction_lines(qc) == ["rx(1.000000) q[0];"]


def test_numbers_are_read_whatever_the_locale():
    import locale
    for name in ("de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"):
        try:
            locale.setlocale(locale.LC_NUMERIC, name)
            break
        except locale.Error:
            continue
    try:
        qc = loads("qreg q[1];\nrx(0.25) q[0];\n")
        assert instruction_lines(qc) == ["rx(0.250000) q[0];"]
    finally:
        locale.setlocale(locale.LC_NUMERIC, "C")


# Malformed programs: exact messages and positions -------------------------------------------

ERRORS = [
    ("", "Error No error in line 1 at 1"),
    (HEADER + "qreg 5;\n", "Error Identifier expected in line 3 at 6"),
    ("qreg q[2];\nqreg q[3];\n", "Error Duplicate definition in line 2 at 6"),
    ("qreg q[2];\ngate q a { h a; }\n", "Error Duplicate definition in line 2 at 6"),
    ("gate g { }\nqreg q[1];\n", "Error Left paranthesis expected in line 1 at 7"),
    ("gate g a,,b { }\n", "Error Parameter expected in line 1 at 9"),
    ("gate g(pi) q { }\n", "Error Parameter expected in line 1 at 7"),
    ("gate g a, sin { }\n", "Error Parameter expected in line 1 at 10"),
    ("gate g(a b) q { }\n", "Error Right paranthesis expected in line 1 at 9"),
    ("qreg q[1];\ngate g a { h a;\n", "Error Premature end of file in line 3 at 2"),
    ("qreg q[1]\nh q[0];\n", "Error Semicolon expected in line 2 at 1"),
    ("qreg q 1];\n", "Error Left square bracket expected in line 1 at 7"),
    ("qreg q[2x];\n", "Error Right square bracket expected in line 1 at 8"),
    ("qreg q[99999999999];\n", "Error Non-negative number expected in line 1 at 7"),
    ("include qelib1.inc;\n", "Error Quotation mark expected in line 1 at 14"),
    ('include "1.inc";\n', "Error Filename expected in line 1 at 10"),
    ('include "qelib1";\n', "Error Fullstop expected in line 1 at 16"),
    ('include "qelib1.";\n', "Error Filename extension expected in line 1 at 17"),
    ("qreg q[2];\nh q[0]\n", "Error Invalid parameter in line 3 at 2"),
    ("qreg q[2];\ncx q, q;\n", "Error Invalid parameter in line 2 at 9"),
    ("qreg q[2];\nrx() q[0];\n", "Error Invalid parameter in line 2 at 11"),
    ("qreg q[2];\nrx(pi, 1) q[0];\n", "Error Invalid parameter in line 2 at 16"),
    ("qreg q[2];\nh\nq[0];\n", "Error Invalid parameter in line 2 at 0"),
    ("qreg q[1];\r\nh q[0];\r\nfoo;\r\n", "Error Invalid parameter in line 3 at 4"),
    ("qreg q[2];\nrx(1/0) q[0];\n", "Error Error in arithmatic expression in line 2 at 7"),
    ("qreg q[2];\nrx(1 2) q[0];\n", "Error Error in arithmatic expression in line 2 at 7"),
    ("qreg q[1];\nrx(1.0e999) q[0];\n", "Error Error in arithmatic expression in line 2 at 11"),
    ("qreg q[2];\nh q[2];\n", "Error Number is out of range in line 2 at 6"),
    ("qreg q[1];\ndelay(1.0e10) q[0];\n", "Error Number is out of range in line 2 at 20"),
    ("qreg q[1];\ndelay(sqrt(-1)) q[0];\n", "Error Number is out of range in line 2 at 22"),
    ("qreg q[1];\ncreg c[1];\nmeasure q[1] -> c[0];\n", "Error Number is out of range in line 3 at 22"),
    ("qreg q[1];\ncreg c[1];\nmeasure q[0] -> c[1];\n", "Error Number is out of range in line 3 at 22"),
    ("qreg q[2];\ncreg c[1];\nmeasure q -> c;\n", "Error Number is out of range in line 3 at 16"),
    ("qreg q[1];\ncreg c[1];\nif (c[1]==1) x q[0];\n", "Error Number is out of range in line 3 at 9"),
    ("qreg q[2];\nfoo q[0];\n", "Error User defined gate not found in line 2 at 10"),
    ("qreg q[1];\ng q[0];\ngate g a { h a; }\n", "Error User defined gate not found in line 2 at 8"),
    ("qreg q[1];\nopaque o a;\no q[0];\n", "Error User defined gate not found in line 3 at 8"),
    ("qreg q[1];\ngate g a { h a; g a; }\n", "Error User defined gate not found in line 2 at 18"),
    ("qreg q[1];\ngate r(theta) a { rz(theta) a; }\nr q[0];\n",
     "Error Parameter list is not matching in line 3 at 8"),
    ("qreg q[1];\ngate r(theta) a { rz(theta) a; }\nr(1, 2) q[0];\n",
     "Error Parameter list is not matching in line 3 at 14"),
    ("qreg q[2];\nmeasure r[0] -> c[0];\n", "Error Invalid Register Name in line 2 at 10"),
    ("qreg q[1];\nmeasure q[0] -> c[0];\n", "Error Invalid Register Name in line 2 at 18"),
    ("qreg q[1];\ncreg c[1];\nmeasure q[0] > c[0];\n", "Error Invalid operator in line 3 at 15"),
    ("qreg q[1];\ncreg c[1];\nmeasure q[0] -> ;\n", "Error Classical register expected in line 3 at 18"),
    ("qreg q[1];\ncreg c[1];\nmeasure q 0;\n", "Error Left square bracket expected in line 3 at 12"),
    ("qreg q[1];\ncreg c[1];\nif (c=1) x q[0];\n", "Error Check for equality expected in line 3 at 8"),
    ("qreg q[1];\ncreg c[1];\nif (q==1) x q[0];\n", "Error Classical register expected in line 3 at 6"),
    ("qreg q[1];\ncreg c[1];\nif (c) x q[0];\n", "Error Left square bracket expected in line 3 at 7"),
    ("qreg q[1];\ncreg c[1];\nif c==1 x q[0];\n", "Error Left paranthesis expected in line 3 at 5"),
    ("qreg q[1];\ncreg c[1];\nif (c==1 x q[0];\n", "Error Right paranthesis expected in line 3 at 11"),
    ("qreg q[1];\ngate g a { qreg a; }\n", "Error Invalid instruction passed in line 2 at 16"),
    ("qreg q[1];\ngate g a { h b; }\n", "Error Identifier expected in line 2 at 15"),
    ("qreg q[1];\ngate g a { h a }\ng q[0];\n", "Error Semicolon expected in line 2 at 17"),
    ("qreg q[1];\nh q[0];\nx", "Error Premature end of file in line 3 at 3"),
]


@pytest.mark.parametrize("text,message", ERRORS, ids=[m for _, m in ERRORS])
def test_malformed_program_messages(text, message):
    assert error_of(text) == message


def test_error_inside_a_gate_call_reports_the_call():
    text = "qreg q[1];\ngate r(theta) a { rz(theta/bad) a; }\nh q[0];\nr(1) q[0];\n"
    assert error_of(text) == "Error Invalid parameter in line 4 at 11"
    text = "qreg q[1];\ngate g a, b { cx a, b; }\n\ng q[0];\n"
    assert error_of(text) == "Error Number is out of range in line 4 at 8"


@pytest.mark.parametrize("text,message", [
    (HEADER, "Atleast one quantum register must be defined.\n"),
    ("creg c[2];\n", "Atleast one quantum register must be defined.\n"),
    ("qreg q[0];\n", "Atleast one qubit must be defined.\n"),
])
def test_programs_without_qubits(text, message):
    assert error_of(text) == message


@pytest.mark.parametrize("text", [
    "qreg q[101];\n",
    "qreg a[60];\nqreg b[60];\n",
    (HERE / "huge_registers.qasm").read_text(),
])
def test_more_than_a_hundred_qubits_is_a_value_error(text):
    with pytest.raises(ValueError, match="^Invalid number of qubits passed.$"):
        loads(text)


@pytest.mark.parametrize("text", [
    'OPENQASM 2;\ninclude "qelib1.inc";\nqreg q[1];\nx q[0];\n',
    "OPENQASM 3.0;\nqreg q[1];\nx q[0];\n",
    "qreg q[1];\nOPENQASM 2.0;\nx q[0];\nOPENQASM 1.5;\n",
    "OPENQASM 2.00;\nOPENQASM 2.0;\nqreg q[1];\nx q[0];",
])
def test_version_lines_are_passed_over_wherever_they_stand(text):
    assert abs(simulate(loads(text))[1]) == pytest.approx(1)


@pytest.mark.parametrize("text,message", [
    (b"qreg \xff[1];\n", "Error Register name is not valid UTF-8 in line 1 at 5"),
    (b"qreg q[1];\ncreg c\xc3[1];\n", "Error Register name is not valid UTF-8 in line 2 at 6"),
    (b"qreg q[1];\ngate g\xed\xa0\x80 a { x a; }\n", "Error Gate name is not valid UTF-8 in line 2 at 6"),
    (b"qreg q[1];\nopaque \xc0\xaf a;\n", "Error Gate name is not valid UTF-8 in line 2 at 8"),
])
def test_names_that_are_not_utf8_are_refused(text, message):
    with pytest.raises(RuntimeError) as info:
        loads(text)
    assert str(info.value) == message


def test_names_in_utf8_come_back_as_text(capsys):
    qc = loads("qreg \u00e9t\u00e9[1];\ngate \u03c0x a { x a; }\n\u03c0x \u00e9t\u00e9[0];\n")
    capsys.readouterr()
    qc.draw()
    assert "\u00e9t\u00e9[0]:" in capsys.readouterr().out
    # Written out, the name is an identifier made of it.
    assert "qreg q__t__[1];" in qc.qasm()
    assert abs(simulate(qc)[1]) == pytest.approx(1)


def test_strict_checks(tmp_path):
    no_include = "OPENQASM 2.0;\nqreg q[1];\n"
    no_version = 'include "qelib1.inc";\nqreg q[1];\n'
    with pytest.raises(RuntimeError, match='^Default include file "qelib1.inc" is not included.\n$'):
        loads(no_include, strict=True)
    assert loads(no_version, strict=True).num_qubits == 1
    path = tmp_path / "p.qasm"
    path.write_text(no_version)
    with pytest.raises(RuntimeError, match="^Not OpenQasm 2.0.\n$"):
        vl.qasm2().load(str(path), strict=True)
    path.write_text(no_include)
    with pytest.raises(RuntimeError, match="^Default include file"):
        vl.qasm2().load(str(path), "x", "y", True)
    assert vl.qasm2().load(str(path), include_path="anything").num_qubits == 1


@pytest.mark.parametrize("name", ["binary.qasm", "unterminated.qasm", "unterminated_string.qasm",
                                  "self_call.qasm", "exponential_gates.qasm", "huge_numbers.qasm"])
def test_hostile_programs_are_refused_with_a_message(name):
    with pytest.raises(RuntimeError, match=r"^Error .* in line \d+ at \d+$"):
        vl.qasm2().load(str(HERE / name))


def test_large_hostile_programs_end_quickly():
    many_registers = "".join("creg c%d[0];\n" % i for i in range(5000)) + "qreg q[1];\n"
    assert error_of(many_registers) == "Error Number is out of range in line 4097 at 14"
    long_number = "qreg q[" + "9" * 1000000 + "];\n"
    assert error_of(long_number) == "Error Non-negative number expected in line 1 at 7"
    many_gates = "qreg q[1];\n" + "".join("gate g%d a { x a; }\n" % i for i in range(5000))
    qc = loads(many_gates + "g4999 q[0];\n" * 5000)
    assert len(instruction_lines(qc)) == 5000
    # Many registers as operands of one call: every pair shares qubits.
    many_operands = "qreg q[100];\ngate g a { x a; }\ng " + ", ".join(["q"] * 2000) + ";\n"
    assert error_of(many_operands) == "Error Invalid parameter in line 3 at 6002"


# One limit on what a load creates ------------------------------------------------------------

LIMIT = "Program needs more instructions than the available memory can hold"
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def test_exponential_expansion_is_refused_before_it_starts():
    # 2^40 calls of h: refused at the call, before any of it is recorded.
    assert error_of((HERE / "exponential_gates.qasm").read_text()) == "Error %s in line 42 at 10" % LIMIT
    text = "qreg q[50];\n" + "".join("gate g%d a { g%d a; g%d a; }\n" % (k, k - 1, k - 1)
                                       for k in range(1, 34))
    assert error_of(text.replace("g0 a; g0 a;", "h a; h a;") + "g33 q;\n") == (
        "Error %s in line 35 at 7" % LIMIT)


def nested_gates(depth):
    lines = ["qreg q[1];", "gate g0 a { h a; }"]
    lines += ["gate g%d a { g%d a; }" % (k, k - 1) for k in range(1, depth)]
    return "\n".join(lines + ["g%d q[0];" % (depth - 1)]) + "\n"


@pytest.mark.parametrize("depth", [64, 65, 20000])
def test_gate_calls_nest_as_deep_as_the_definitions_chain(depth):
    qc = loads(nested_gates(depth))
    assert_same_state(simulate(qc), H[:, 0])
    # One composite inside the other: the text defines each level once.
    text = qc.qasm()
    assert len(re.findall(r"^gate ", text, re.M)) == depth
    assert loads(text).qasm() == text


def test_a_program_of_300000_gate_calls_loads():
    text = "qreg q[2];\ngate g a, b { cx a, b; }\nx q[0];\n" + "g q[0], q[1];\n" * 300001
    qc = loads(text)
    assert qc.size() == 300002
    state = DenseState(2)
    state.apply(X, [0])
    state.apply(CX, [0, 1])
    assert_same_state(simulate(qc), state.vector())


BROADCAST_CHILD = """
import resource, sys, VelorinLib as vl
text = "qreg q[100];\\n" + "h q;\\n" * {statements}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    print("loaded", vl.qasm2().loads(text).size())
except RuntimeError as error:
    print(error)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024, file=sys.stderr)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's own memory is not what a record costs")
def test_half_a_megabyte_of_register_statements_stays_within_memory():
    # Each statement makes a hundred records: the load fits in half the free
    # memory, or is refused once it would not.
    available = mem_available()
    statements = 500_000 // len("h q;\n")
    child = subprocess.run([sys.executable, "-c", BROADCAST_CHILD.format(statements=statements)],
                           capture_output=True, text=True, timeout=900)
    assert child.returncode == 0, child.stderr
    result = child.stdout.strip()
    assert result == "loaded %d" % (100 * statements) or re.fullmatch(
        r"Error %s in line \d+ at 5" % LIMIT, result), result
    grown = int(child.stderr.strip().splitlines()[-1])
    assert grown < available * 3 // 4


def test_long_identifiers_and_binary_bytes():
    name = "g" * 100000
    qc = loads("qreg %s[1];\nx %s[0];\n" % (name, name))
    assert instruction_lines(qc) == ["x %s[0];" % name]
    # A byte 0xFF is an ordinary character, not the end of the text.
    reader = vl.qasm2()
    path_text = b"qreg q[1];\nx q[0]; // \xff\nh q[0];\n"
    import tempfile
    with tempfile.NamedTemporaryFile(suffix=".qasm", delete=False) as f:
        f.write(path_text)
    try:
        assert instruction_lines(reader.load(f.name)) == ["x q[0];", "h q[0];"]
    finally:
        os.unlink(f.name)


def test_files_that_cannot_be_read(tmp_path):
    # The text is fixed; the file it could not open is named by the error's cause, however
    # the name was given, whatever its bytes.
    for path in [tmp_path / "missing.qasm", tmp_path, Path("/dev/null"),
                 tmp_path / "it's \u00e9.qasm", tmp_path / os.fsdecode(b"\xff.qasm")]:
        for load in (vl.qasm2().load, vl.QuantumCircuit.from_qasm_file):
            for name in (str(path), path, os.fsencode(path)):
                with pytest.raises(RuntimeError, match=r"^Can't open the given file\.$") as info:
                    load(name)
                assert isinstance(info.value.__cause__, OSError)
                assert str(info.value.__cause__) == (
                    f"could not open {str(path)!r} as a file to read")


def test_a_failed_load_leaves_the_reader_usable(tmp_path):
    reader = vl.qasm2()
    with pytest.raises(RuntimeError):
        reader.loads("qreg q[1];\nfoo q[0];\n")
    path = tmp_path / "ok.qasm"
    path.write_text("qreg q[1];\nx q[0];\n")
    assert instruction_lines(reader.load(str(path))) == ["x q[0];"]


# Writing ---------------------------------------------------------------------------------------


def test_writer_header_registers_and_lines():
    q, a, c = vl.QuantumRegister(2, "q"), vl.AncillaRegister(1, "anc"), vl.ClassicalRegister(2, "c")
    qc = vl.QuantumCircuit(q, a, c)
    qc.h(0)
    qc.cx(0, 1)
    qc.rx(np.pi / 2, 1)
    qc.i(2)
    qc.measure(0, 0)
    qc.x(0).c_if(c, 1)
    qc.y(1).c_if(0, 1)
    text = qc.qasm()
    assert text.startswith('OPENQASM 2.0;\ninclude "qelib1.inc";\n\n// Register definitions\n'
                           "qreg q[2];\nqreg anc[1];\ncreg c[2];\n")
    assert text.endswith("\n// Instructions\nh q[0];\ncx q[0], q[1];\nrx(pi/2) q[1];\nid anc[0];\n"
                         "measure q[0] -> c[0];\nif (c == 1) x q[0];\nif (c[0]  == 1) y q[1];\n")
    assert "// Custom gate definitions" not in text


def test_same_named_composites_with_different_bodies_get_their_own_definitions():
    def block(circuit_builder):
        inner = vl.QuantumCircuit(2)
        circuit_builder(inner)
        return inner.to_gate(label="blk")

    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "q"))
    if not hasattr(qc, "append") or not hasattr(qc, "to_gate"):
        pytest.skip("append and to_gate are not available")
    qc.append(block(lambda c: c.h(0)), [0, 1], [])
    qc.append(block(lambda c: c.x(1)), [1, 2], [])
    qc.append(block(lambda c: c.h(0)), [2, 0], [])
    text = qc.qasm()
    assert text.count("gate blk_") == 2
    assert_same_state(simulate(loads(text)), simulate(qc))


def test_written_composites_read_back():
    qc = vl.QuantumCircuit(vl.QuantumRegister(4, "q"))
    qc.h(0)
    qc.ccx(0, 1, 2)
    qc.mcrx(np.pi / 4, [0, 1], 3)
    qc.mcrx(0.5, [2, 1], 0)
    qc.mcrx(np.pi / 4, [1, 2], 3)
    text = qc.qasm()
    assert "ccx q[0], q[1], q[2];" in text  # a library gate: no definition
    # The library gate uses up the first suffix.
    assert "gate mcrx_2 (p0) q_a, q_b, q_d {" in text
    assert "gate mcrx_3 (p0) q_b, q_c, q_a {" in text
    assert text.count("gate mcrx_") == 2  # equal parameters share a definition
    assert "mcrx_2(pi/4) q[1], q[2], q[3];" in text
    again = loads(text)
    assert_same_state(simulate(again), simulate(qc))


def test_writer_writes_every_parameter_and_matches_within_tolerance():
    text = "qreg q[1];\ngate six(a, b, c, d, k, m) r { rz(a+b+c+d+k+m) r; }\n"
    text += "six(0.1, 0.2, 0.3, 0.4, 0.5, 0.6) q[0];\nsix(0.1, 0.2, 0.3, 0.4, 0.5, 0.6) q[0];\n"
    text += "six(0, 0, 0, 0, 0, 1) q[0];\n"
    written = loads(text).qasm()
    lines = written.split("// Instructions\n")[1].splitlines()
    assert lines == [
        "six_1(0.100000, 0.200000, 0.300000, 0.400000, 0.500000, 0.600000) q[0];",
        "six_1(0.100000, 0.200000, 0.300000, 0.400000, 0.500000, 0.600000) q[0];",
        "six_2(0, 0, 0, 0, 0, 1.000000) q[0];",
    ]
    assert "gate six_1 (p0, p1, p2, p3, p4, p5) q_a {\nrz(2.100000) q_a;\n}\n" in written


def test_qasm_prints_and_writes_files(tmp_path, capsys):
    qc = loads("qreg q[1];\nx q[0];\n")
    text = qc.qasm()
    assert qc.qasm(True) == ""
    assert capsys.readouterr().out == text + "\n"
    path = tmp_path / "out.qasm"
    assert qc.qasm(filename=str(path), encoding="utf-16") == text
    assert path.read_text() == text
    assert vl.QuantumCircuit.from_qasm_file(str(path)).qasm() == text
    with pytest.raises(RuntimeError, match="^Unable to open file for writing QASM$"):
        qc.qasm(filename=str(tmp_path / "no" / "such" / "dir.qasm"))


# Round trips -------------------------------------------------------------------------------------


def qft_program(n):
    lines = [HEADER, "qreg q[%d];\ncreg c[%d];\n" % (n, n), "h q;\n"]
    for target in range(n - 1, -1, -1):
        lines.append("h q[%d];\n" % target)
        for k, control in enumerate(range(target - 1, -1, -1)):
            lines.append("cp(pi/%d) q[%d], q[%d];\n" % (2 ** (k + 1), control, target))
    for i in range(n // 2):
        lines.append("swap q[%d], q[%d];\n" % (i, n - 1 - i))
    return "".join(lines)


def ghz_program(n):
    body = "h q[0];\n" + "".join("cx q[%d], q[%d];\n" % (i, i + 1) for i in range(n - 1))
    return HEADER + "qreg q[%d];\ncreg c[%d];\n" % (n, n) + body


def random_program(seed, n=5, depth=40):
    rng = np.random.default_rng(seed)
    names = sorted(set(GATES) - {"ryy"})
    lines, state = [], DenseState(n)
    for _ in range(depth):
        name = names[rng.integers(len(names))]
        arity, n_angles, make = GATES[name]
        qubits = [int(q) for q in rng.choice(n, size=arity, replace=False)]
        angles = [round(float(a), 6) for a in rng.uniform(-np.pi, np.pi, size=n_angles)]
        args = "(%s)" % ", ".join(map(repr, angles)) if angles else ""
        lines.append("%s%s %s;\n" % (name, args, ", ".join("q[%d]" % q for q in qubits)))
        state.apply(make(*angles), qubits)
    return HEADER + "qreg q[%d];\n" % n + "".join(lines), state.vector()


@pytest.mark.parametrize("program", [qft_program(3), qft_program(6), ghz_program(2), ghz_program(8),
                                     (HERE / "all_gates.qasm").read_text(),
                                     (HERE / "adder.qasm").read_text(),
                                     (HERE / "language_forms.qasm").read_text()],
                         ids=["qft3", "qft6", "ghz2", "ghz8", "all_gates", "adder", "language_forms"])
def test_load_write_load_gives_the_same_circuit(program):
    first = loads(program)
    second = loads(first.qasm())
    if "gate " not in program:
        assert second.qasm() == first.qasm()
    assert (second.num_qubits, second.num_clbits) == (first.num_qubits, first.num_clbits)
    # A gate qelib1.inc lacks reads back as the records of its definition.
    if not re.search(r"^(ecr|rzx|ryy|iswap|dcx|cs|csdg|r|rv_\d+) ", program, re.M):
        assert (second.size(), second.depth()) == (first.size(), first.depth())
    if "measure" not in program and "reset" not in program:
        assert_same_state(simulate(second), simulate(first))


@pytest.mark.parametrize("seed", range(6))
def test_random_programs_round_trip_and_match_reference(seed):
    program, expected = random_program(seed)
    first = loads(program)
    second = loads(first.qasm())
    assert second.qasm() == first.qasm()
    assert_same_state(simulate(first), expected)
    assert_same_state(simulate(second), expected)


def test_ghz_round_trip_measures_all_equal():
    program = ghz_program(5) + "measure q -> c;\n"
    second = loads(loads(program).qasm())
    result = counts(second, shots=40)
    assert set(result) <= {"00000", "11111"}


# Bindings ------------------------------------------------------------------------------------------


def test_binding_signatures_and_docstrings():
    with pytest.raises(TypeError):
        vl.qasm2(1)
    assert vl.qasm2.load.__doc__.splitlines()[-1] == "Loads a QASM2 file"
    assert vl.qasm2.loads.__doc__.splitlines()[-1] == "Loads QASM2 instructions form a character string"
    assert ("loads(self: VelorinLib.qasm2, qasm2string: str, include_path: str = '', "
            "include_input_directory: str = 'append', strict: bool = False) -> "
            "VelorinLib.QuantumCircuit") in vl.qasm2.loads.__doc__
    name = "str | bytes | os.PathLike[str] | os.PathLike[bytes]"
    assert (f"load(self: VelorinLib.qasm2, filename: {name}, include_path: str = '', "
            "include_input_directory: str = 'append', strict: bool = False)") in vl.qasm2.load.__doc__
    assert (f"qasm(self: VelorinLib.QuantumCircuit, formatted: bool = False, filename: {name} = '', "
            "encoding: str = '') -> str") in vl.QuantumCircuit.qasm.__doc__
    assert vl.QuantumCircuit.qasm.__doc__.splitlines()[-1] == (
        "Obtains a QASM 2.0 equivalent code for the quantum circuit")
    assert vl.QuantumCircuit.from_qasm_str.__doc__.splitlines()[-1] == (
        "Import a QASM source code from text and create a quantum circuit")
    assert vl.QuantumCircuit.from_qasm_file.__doc__.splitlines()[-1] == (
        "Import a QASM source code from a file and create a quantum circuit")
    with pytest.raises(TypeError):
        vl.qasm2().loads(5)
    with pytest.raises(TypeError):
        vl.QuantumCircuit.from_qasm_str(text="qreg q[1];")


def test_module_order_puts_qasm2_between_provider_and_gate():
    names = list(vl.__dict__)
    assert names.index("qasm2") < names.index("Gate")
    if "VelorinProvider" in names:
        assert names.index("VelorinProvider") < names.index("qasm2")


def test_from_qasm_str_on_class_and_instance():
    qc = vl.QuantumCircuit.from_qasm_str("qreg q[2];\ncx q[0], q[1];\n")
    assert isinstance(qc, vl.QuantumCircuit)
    other = qc.from_qasm_str("qreg q[1];\nx q[0];\n")
    assert instruction_lines(other) == ["x q[0];"]
