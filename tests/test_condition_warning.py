"""Outcomes are kept per qubit: a condition on bit b tests qubit b's last outcome. A run of a
circuit in which a condition covers a bit that a measure writes from another qubit says so,
once, with a UserWarning naming the bit and both qubits, on the thread that called run();
a circuit whose measures keep each qubit on its own bit runs without a word."""
import re
import threading
import warnings

import numpy as np
import pytest

import VelorinLib as vl
from conftest import fresh_seeds

PAIR = re.compile(r"classical bit (\d+), measured from qubit (\d+), is tested as qubit (\d+)'s")


def run_and_catch(qc, mode="sync", positional=False):
    """The warnings one run gives, and the thread they were given on."""
    backend = vl.BackendV2()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if positional:
            job = backend.run(qc, 3, mode == "sync")
        else:
            job = backend.run(qc, shots=3, mode=mode)
        job.wait_for_final_state(0, 0, lambda *_: None)
    assert str(job.status()) == str(vl.JobStatus.DONE)
    ours = [w for w in caught if "kept per qubit" in str(w.message)]
    for w in ours:
        assert w.category is UserWarning
        assert w.filename == __file__  # given to the caller of run(), not from elsewhere
    return ours


def pairs_named(caught):
    """{(bit, measured qubit)} that the one warning of a run names; empty without one."""
    assert len(caught) <= 1, [str(w.message) for w in caught]
    if not caught:
        return set()
    found = PAIR.findall(str(caught[0].message))
    for bit, _, tested in found:
        assert bit == tested  # the condition tests the bit's own qubit
    return {(int(bit), int(qubit)) for bit, qubit, _ in found}


TELEPORT = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[3];
{cregs}
u3(0.3,0.2,0.1) q[0];
h q[1];
cx q[1],q[2];
cx q[0],q[1];
h q[0];
measure q[0] -> c0[0];
measure q[1] -> c1[0];
if(c0==1) z q[2];
if(c1==1) x q[2];
measure q[2] -> result[0];
"""


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_teleport_with_its_result_register_first_warns(mode):
    qc = vl.QuantumCircuit.from_qasm_str(
        TELEPORT.format(cregs="creg result[1];\ncreg c0[1];\ncreg c1[1];"))
    caught = run_and_catch(qc, mode)
    # c0[0] is bit 1, written from qubit 0; c1[0] is bit 2, written from qubit 1.
    assert pairs_named(caught) == {(1, 0), (2, 1)}
    assert "Measure each qubit into its own bit" in str(caught[0].message)


def test_teleport_with_aligned_registers_says_nothing():
    qc = vl.QuantumCircuit.from_qasm_str(
        TELEPORT.format(cregs="creg c0[1];\ncreg c1[1];\ncreg result[1];"))
    assert run_and_catch(qc) == []


def test_an_asynchronous_run_warns_at_submit_on_the_calling_thread():
    qc = vl.QuantumCircuit(2, 2)
    qc.h(0)
    qc.measure(0, 1)
    qc.x(0).c_if(1, 1)
    backend = vl.BackendV2()
    seen = []
    original = warnings.showwarning

    def record(message, category, *args, **kwargs):
        seen.append((str(message), threading.current_thread()))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = record
        try:
            job = backend.run(qc, shots=2)
            # Given before run() returned, whatever the worker is doing.
            assert len(seen) == 1
        finally:
            warnings.showwarning = original
    job.wait_for_final_state(0, 0, lambda *_: None)
    assert seen[0][1] is threading.current_thread()
    assert "classical bit 1, measured from qubit 0" in seen[0][0]


def api_registers(aligned):
    a, b = vl.QuantumRegister(2, "a"), vl.QuantumRegister(2, "b")
    cr, rest = vl.ClassicalRegister(2, "cr"), vl.ClassicalRegister(2, "rest")
    qc = vl.QuantumCircuit(a, b, cr, rest)
    return qc, (a if aligned else b), cr


@pytest.mark.parametrize("positional", [False, True])
def test_measure_of_a_register_into_another_then_c_if_warns(positional):
    qc, qr, cr = api_registers(aligned=False)
    qc.x(2)
    qc.measure(qr, cr)  # qubits 2, 3 into bits 0, 1
    qc.x(0).c_if(cr, 1)
    assert pairs_named(run_and_catch(qc, positional=positional)) == {(0, 2), (1, 3)}


def test_measure_of_a_register_into_its_own_bits_then_c_if_says_nothing():
    qc, qr, cr = api_registers(aligned=True)
    qc.x(0)
    qc.measure(qr, cr)
    qc.x(2).c_if(cr, 1)
    assert run_and_catch(qc) == []


def test_a_crossing_measure_nobody_tests_says_nothing():
    qc = vl.QuantumCircuit(3, 3)
    qc.measure(0, 2)  # crosses, but only bit 1 is tested
    qc.measure(1, 1)
    qc.x(0).c_if(1, 1)
    assert run_and_catch(qc) == []


def test_a_register_condition_over_many_crossed_bits_lists_eight_and_counts_the_rest():
    cr = vl.ClassicalRegister(10, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(10, "q"), cr)
    for q in range(10):
        qc.measure(q, (q + 1) % 10)
    qc.x(0).c_if(cr, 1)
    caught = run_and_catch(qc)
    assert pairs_named(caught) == {(b, (b - 1) % 10) for b in range(8)}
    assert str(caught[0].message).endswith(
        "; and 2 more. Measure each qubit into its own bit to test its outcome.")


def boxed(qc, depth):
    """qc inside `depth` to_gate boxes, each placed on the same qubits and bits."""
    for _ in range(depth):
        host = vl.QuantumCircuit(qc.num_qubits, qc.num_clbits)
        host.append(qc.to_gate(), list(range(qc.num_qubits)), list(range(qc.num_clbits)))
        qc = host
    return qc


def nest_measure_inside(depth):
    inner = vl.QuantumCircuit(3, 3)
    inner.h(0)
    inner.measure(0, 2)
    outer = boxed(inner, depth)
    outer.x(1).c_if(2, 1)
    return outer


def nest_condition_inside(depth):
    inner = vl.QuantumCircuit(3, 3)
    inner.x(1).c_if(2, 1)
    outer = vl.QuantumCircuit(3, 3)
    outer.h(0)
    outer.measure(0, 2)
    outer.append(boxed(inner, depth).to_gate(), [0, 1, 2], [0, 1, 2])
    return outer


def nest_box_condition(depth):
    qr, cr = vl.QuantumRegister(3, "q"), vl.ClassicalRegister(3, "c")
    inner = vl.QuantumCircuit(qr, cr)
    inner.x(1)
    gate = boxed(inner, depth).to_gate()
    gate.c_if(cr, 4)  # the box's own condition covers bits 0, 1 and 2
    outer = vl.QuantumCircuit(qr, cr)
    outer.h(0)
    outer.measure(0, 2)
    outer.append(gate, [0, 1, 2], [0, 1, 2])
    return outer


def nest_placed_on_other_qubits(depth):
    """The box's measure of its qubit 0 into its bit 0 lands as qubit 2 into bit 0."""
    inner = vl.QuantumCircuit(3, 3)
    inner.h(0)
    inner.measure(0, 0)
    outer = vl.QuantumCircuit(3, 3)
    outer.append(boxed(inner, depth - 1).to_gate(), [2, 1, 0], [0, 1, 2])
    outer.x(1).c_if(0, 1)
    return outer


def nest_register_scattered(depth):
    """A register condition of the box on its bits 0, 1 lands on qubits 2 and 0, out of row."""
    cr = vl.ClassicalRegister(2, "r")
    inner = vl.QuantumCircuit(vl.QuantumRegister(3, "k"), cr)
    inner.x(2).c_if(cr, 1)
    outer = vl.QuantumCircuit(3, 3)
    outer.h(1)
    outer.measure(1, 2)
    outer.measure(0, 0)
    outer.append(boxed(inner, depth - 1).to_gate(), [2, 0, 1], [0, 1, 2])
    return outer


@pytest.mark.parametrize("depth", [1, 3])
@pytest.mark.parametrize("make, pairs", [
    (nest_measure_inside, {(2, 0)}),
    (nest_condition_inside, {(2, 0)}),
    (nest_box_condition, {(2, 0)}),
    (nest_placed_on_other_qubits, {(0, 2)}),
    (nest_register_scattered, {(2, 1)}),
])
def test_boxes_at_any_depth_warn(make, pairs, depth):
    assert pairs_named(run_and_catch(make(depth))) == pairs


# Random circuits from a description ------------------------------------------------------------
# A description: n qubits, classical register sizes (summing to n, in order), and a program of
#   ("h", q) | ("measure", q, bit) | ("x", q, cond) | ("box", program, cond)
# with cond None, ("bit", b, value) or ("reg", index, value). A box is its program in a circuit
# of the same registers, turned into a gate and placed on the same qubits and bits.

def random_condition(rng, n, sizes):
    roll = rng.random()
    if roll < 0.4:
        return ("bit", int(rng.integers(n)), int(rng.integers(2)))
    if roll < 0.8:
        i = int(rng.integers(len(sizes)))
        return ("reg", i, int(rng.integers(2 ** sizes[i])))
    return None


def random_program(rng, n, sizes, depth):
    program = []
    for _ in range(int(rng.integers(1, 6))):
        roll = rng.random()
        q = int(rng.integers(n))
        if roll < 0.2:
            program.append(("h", q))
        elif roll < 0.55:
            bit = q if rng.random() < 0.5 else int(rng.integers(n))
            program.append(("measure", q, bit))
        elif roll < 0.85 or depth == 0:
            program.append(("x", q, random_condition(rng, n, sizes)))
        else:
            program.append(("box", random_program(rng, n, sizes, depth - 1),
                            random_condition(rng, n, sizes)))
    return program


def random_description(rng):
    n = int(rng.integers(2, 6))
    cuts = sorted(set(int(c) for c in rng.integers(1, n, size=int(rng.integers(0, 3)))))
    sizes = [b - a for a, b in zip([0] + cuts, cuts + [n])]
    return n, sizes, random_program(rng, n, sizes, 2)


def expected_pairs(n, sizes, program):
    """From the description alone: (bit, qubit) for every measure of qubit into another
    bit, when some condition covers that bit."""
    starts = np.cumsum([0] + sizes)
    written, covered = set(), set()

    def walk(items):
        for item in items:
            if item[0] == "measure" and item[1] != item[2]:
                written.add((item[2], item[1]))
            cond = item[2] if item[0] in ("x", "box") else None
            if cond and cond[0] == "bit":
                covered.add(cond[1])
            elif cond:
                covered.update(range(starts[cond[1]], starts[cond[1] + 1]))
            if item[0] == "box":
                walk(item[1])

    walk(program)
    return {(bit, q) for bit, q in written if bit in covered}


def build(n, cregs, program):
    qc = vl.QuantumCircuit(vl.QuantumRegister(n, "q"), *cregs)

    def condition(target, cond):
        if cond is not None:
            target.c_if(cond[1] if cond[0] == "bit" else cregs[cond[1]], cond[2])

    for item in program:
        if item[0] == "h":
            qc.h(item[1])
        elif item[0] == "measure":
            qc.measure(item[1], item[2])
        elif item[0] == "x":
            condition(qc.x(item[1]), item[2])
        else:
            gate = build(n, cregs, item[1]).to_gate()
            condition(gate, item[2])
            qc.append(gate, list(range(n)), list(range(n)))
    return qc


FIXED_SEEDS = list(range(120))
SEEDS = FIXED_SEEDS + fresh_seeds(4, __name__)


@pytest.mark.sweep
@pytest.mark.parametrize("seed", SEEDS)
def test_random_circuits_warn_exactly_when_their_description_says(seed):
    rng = np.random.default_rng(seed)
    n, sizes, program = random_description(rng)
    cregs = [vl.ClassicalRegister(size, f"c{i}") for i, size in enumerate(sizes)]
    qc = build(n, cregs, program)
    expected = expected_pairs(n, sizes, program)
    caught = run_and_catch(qc, "sync" if seed % 2 else "async")
    # The message lists the first eight pairs in order, then how many more.
    assert pairs_named(caught) == set(sorted(expected)[:8]), (seed, n, sizes, program)
    if len(expected) > 8:
        assert str(caught[0].message).count(f"; and {len(expected) - 8} more.") == 1


def test_the_fixed_seeds_cover_both_answers_and_boxes():
    warned = quiet = in_boxes = 0
    for seed in FIXED_SEEDS:
        n, sizes, program = random_description(np.random.default_rng(seed))
        expected = expected_pairs(n, sizes, program)
        warned += bool(expected)
        quiet += not expected
        in_boxes += bool(expected) and any(item[0] == "box" for item in program)
    assert warned >= 20 and quiet >= 20 and in_boxes >= 10, (warned, quiet, in_boxes)
