"""Outcomes are kept per qubit: a condition on bit b tests qubit b's last outcome, and a counts
key holds each measured qubit's last outcome, in qubit order. Whenever a circuit's conditions or
counts can differ from what classical bits would hold (bits start at 0, a measure writes its
bit, a condition reads bits), a run says so, once, with a UserWarning given on the thread that
called run(), naming bits and qubits as the program wrote them. A circuit whose measures keep
each qubit on its own bit, and whose conditions read bits their own qubits' measures already
wrote, runs without a word."""
import pickle
import re
import threading
import warnings

import numpy as np
import pytest

import VelorinLib as vl
from conftest import fresh_seeds, sweep_beyond
from test_qasm_writer import StandardReader

OURS = "kept per qubit"
OWN_BIT_FIX = "measure each qubit into the bit of its own index"
QASM_FIX = "declare the classical registers in the order of the qubits they receive"
BOX_FIX = "place a box's bits at the indices of the qubits it is placed on"
BOX_CONDITION_FIX = ("condition a box on a register of the circuit it is placed in, or place it "
                     "so that its qubit at the condition's bit index is that bit's own")
FIRST_FIX = "measure a qubit before a condition tests its bit for 0"

RUN_PATHS = ["sync", "async", "positional", "positional_file", "seeded", "file"]


def run_and_catch(qc, path="sync", tmp_path=None, shots=3):
    """The warnings of ours one run gives, and its job."""
    backend = vl.BackendV2()
    out = str(tmp_path / "result.txt") if tmp_path is not None else ""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if path == "positional":
            job = backend.run(qc, shots, True)
        elif path == "positional_file":
            job = backend.run(qc, shots, True, 3, True, out)
        elif path == "seeded":
            job = backend._run_seeded(qc, [7, 11], shots=shots, mode="sync")
        elif path == "file":
            job = backend.run(qc, shots=shots, mode="sync", file=out)
        else:
            job = backend.run(qc, shots=shots, mode=path)
        job.wait_for_final_state(0, 0, lambda *_: None)
    assert str(job.status()) == str(vl.JobStatus.DONE)
    ours = [w for w in caught if OURS in str(w.message)]
    for w in ours:
        assert w.category is UserWarning
        assert w.filename == __file__  # given to the caller of run(), not from elsewhere
    assert len(ours) <= 1, [str(w.message) for w in ours]
    return [str(w.message) for w in ours], job


def named_circuit(n=3):
    return vl.QuantumCircuit(vl.QuantumRegister(n, "q"), vl.ClassicalRegister(n, "c"))


def from_qasm(body):
    return vl.QuantumCircuit.from_qasm_str('OPENQASM 2.0;\ninclude "qelib1.inc";\n' + body)


# The examples, each as the program wrote it --------------------------------------------

def own_bit_tested_api():
    qc = named_circuit()
    qc.h(0)
    qc.measure(0, 1)
    qc.x(2).c_if(0, 1)
    qc.measure(2, 2)
    return qc


def own_bit_tested_qasm():
    return from_qasm("qreg q[3]; creg a[1]; creg b[1]; creg r[1]; h q[0]; measure q[0] -> b[0];"
                     " if(a==1) x q[2]; measure q[2] -> r[0];")


def box_wired_elsewhere():
    fix = vl.QuantumCircuit(vl.QuantumRegister(1, "k"), vl.ClassicalRegister(1, "f"))
    fix.x(0).c_if(0, 1)
    qc = named_circuit()
    qc.h(0)
    qc.measure(0, 0)
    qc.append(fix.to_gate(label="fix"), [2], [0])
    qc.measure(2, 2)
    return qc


def zero_and_one_measured():
    """q[0] measured as 0 into c[0], and q[2] as 1 into c[2]."""
    qc = named_circuit()
    qc.x(2)
    qc.measure(0, 0)
    qc.measure(2, 2)
    return qc


def own_register_gate(bits=(0,)):
    """A gate conditioned on a register of its own circuit, kb[0] == 1, placed on q[2] and
    `bits`: on c[0], which holds 0, the box does not run (10); the run tests q[2], which is 1,
    and runs it (00)."""
    kb = vl.ClassicalRegister(1, "kb")
    sub = vl.QuantumCircuit(vl.QuantumRegister(1, "k"), kb)
    sub.x(0)
    gate = sub.to_gate(label="flipk")
    gate.c_if(kb, 1)
    qc = zero_and_one_measured()
    qc.append(gate, [2], list(bits))
    qc.measure(2, 2)
    return qc


def own_register_gate_without_bits():
    """Placed without bits, the box's bits keep their numbers: kb[0] is c[0]."""
    return own_register_gate(())


def read_before_written_api():
    qc = named_circuit(2)
    qc.x(1).c_if(0, 0)
    qc.measure(0, 0)
    qc.measure(1, 1)
    return qc


def read_before_written_qasm():
    return from_qasm("qreg q[2]; creg c[2]; if(c[0]==0) x q[1]; measure q[0] -> c[0];"
                     " measure q[1] -> c[1];")


def written_only_on_some_paths():
    qc = named_circuit()
    qc.h(0)
    qc.measure(0, 0)
    qc.measure(1, 1).c_if(0, 1)
    qc.x(2).c_if(1, 0)
    return qc


def one_qubit_three_bits_api():
    qc = named_circuit()
    for bit in range(3):
        qc.h(0)
        qc.measure(0, bit)
        qc.reset(0)
    return qc


def one_qubit_three_bits_qasm():
    return from_qasm("qreg q[3]; creg c[3];" + "".join(
        f" h q[0]; measure q[0] -> c[{bit}]; reset q[0];" for bit in range(3)))


def swapped_bits():
    qc = named_circuit(2)
    qc.x(0)
    qc.measure(0, 1)
    qc.measure(1, 0)
    return qc


def one_bit_two_qubits():
    qc = named_circuit(2)
    qc.x(0)
    qc.measure(0, 0)
    qc.measure(1, 0)
    return qc


TELEPORT = """qreg q[3];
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


def teleport_result_first():
    return from_qasm(TELEPORT.format(cregs="creg result[1];\ncreg c0[1];\ncreg c1[1];"))


def phase_estimation_iterative():
    """One ancilla, measured once per bit of the phase, reset between: the usual form."""
    body = "qreg a[1]; qreg sys[2]; creg c[3]; x sys[0];"
    for k in range(3):
        body += f" h a[0]; cu1({np.pi / 4 * 2 ** (2 - k):.12f}) a[0],sys[0];"
        if k:
            body += f" if(c=={1 << (k - 1)}) u1({-np.pi / 2:.12f}) a[0];"
        body += f" h a[0]; measure a[0] -> c[{k}]; reset a[0];"
    return from_qasm(body)


EXAMPLES = [
    (own_bit_tested_api, ["a condition reads c[0], but tests q[0]'s last outcome, which a "
                          "measure writes into c[1]"], [OWN_BIT_FIX, QASM_FIX]),
    (own_bit_tested_qasm, ["a condition reads a[0], but tests q[0]'s last outcome, which a "
                           "measure writes into b[0]"], [OWN_BIT_FIX, QASM_FIX]),
    (box_wired_elsewhere, ["a condition in box 'fix' reads c[0]", "tests q[2]'s last outcome"],
     [BOX_FIX]),
    (own_register_gate, ["a condition on box 'flipk' reads c[0], but tests q[2]'s last outcome"],
     [BOX_CONDITION_FIX]),
    (own_register_gate_without_bits, ["a condition on box 'flipk' reads c[0]"],
     [BOX_CONDITION_FIX]),
    (read_before_written_api, ["a condition tests c[0] for 0 where no measure may have written "
                               "it yet", "q[0] has no outcome then"], [FIRST_FIX]),
    (read_before_written_qasm, ["a condition tests c[0] for 0", "q[0] has no outcome"],
     [FIRST_FIX]),
    (written_only_on_some_paths, ["a condition tests c[1] for 0", "q[1] has no outcome"],
     [FIRST_FIX]),
    (one_qubit_three_bits_api, ["q[0] is measured into several bits (c[0], c[1]), but counts "
                                "keep one character for it"], [OWN_BIT_FIX]),
    (one_qubit_three_bits_qasm, ["q[0] is measured into several bits (c[0], c[1])"], [QASM_FIX]),
    (swapped_bits, ["q[0] is measured into c[1] and q[1] into c[0], but counts order their "
                    "characters by qubit, not by bit"], [OWN_BIT_FIX]),
    (one_bit_two_qubits, ["c[0] is written from several qubits (q[0], q[1]), but counts keep a "
                          "character for each qubit"], [OWN_BIT_FIX]),
    (teleport_result_first, ["a condition reads c0[0], which a measure writes from q[0], but "
                             "tests q[1]'s last outcome",
                             "a condition reads c1[0], which a measure writes from q[1], but "
                             "tests q[2]'s last outcome",
                             "q[1] is measured into c1[0] and q[2] into result[0]"],
     [OWN_BIT_FIX, QASM_FIX]),
    (phase_estimation_iterative, ["a[0] is measured into several bits (c[0], c[1])"],
     [OWN_BIT_FIX]),
]


@pytest.mark.parametrize("make, parts, fixes", EXAMPLES, ids=[e[0].__name__ for e in EXAMPLES])
def test_each_way_bits_differ_is_named_with_its_fix(make, parts, fixes):
    caught, _ = run_and_catch(make())
    assert len(caught) == 1
    for part in parts + fixes:
        assert part in caught[0]


# Programs written the usual way, each qubit on its own bit ------------------------------------

def teleport_aligned():
    return from_qasm(TELEPORT.format(cregs="creg c0[1];\ncreg c1[1];\ncreg result[1];"))


def teleport(qc, corrections):
    """Qubit 0 to qubit 2, measured into bits of their own; `corrections` holds c_if's
    arguments for the z and for the x."""
    qc.h(1)
    qc.cx(1, 2)
    qc.cx(0, 1)
    qc.h(0)
    qc.measure(0, 0)
    qc.measure(1, 1)
    qc.z(2).c_if(*corrections[0])
    qc.x(2).c_if(*corrections[1])
    return qc


def teleport_api():
    q = vl.QuantumRegister(3, "q")
    c0, c1, result = (vl.ClassicalRegister(1, name) for name in ("c0", "c1", "result"))
    qc = vl.QuantumCircuit(q, c0, c1, result)
    qc.ry(0.7, 0)
    teleport(qc, [(c0, 1), (c1, 1)])
    qc.measure(2, 2)
    return qc


def bit_flip_code(phase=False):
    """Three data qubits, two syndrome ancillas, the syndrome register declared after the data's."""
    body = "qreg q[3]; qreg a[2]; creg c[3]; creg syn[2]; ry(0.9) q[0];"
    body += " cx q[0],q[1]; cx q[0],q[2];"
    if phase:
        body += " h q[0]; h q[1]; h q[2]; z q[1]; h q[0]; h q[1]; h q[2];"
    else:
        body += " x q[1];"
    body += (" cx q[0],a[0]; cx q[1],a[0]; cx q[1],a[1]; cx q[2],a[1];"
             " measure a[0] -> syn[0]; measure a[1] -> syn[1];"
             " if(syn==1) x q[0]; if(syn==3) x q[1]; if(syn==2) x q[2];"
             " measure q[0] -> c[0]; measure q[1] -> c[1]; measure q[2] -> c[2];")
    return from_qasm(body)


def entanglement_swapping():
    """A whole-register condition whose other bits were never written reads them as 0 both ways."""
    return from_qasm("qreg q[4]; creg c[4]; h q[0]; cx q[0],q[1]; h q[2]; cx q[2],q[3];"
                     " cx q[1],q[2]; h q[1]; measure q[1] -> c[1]; measure q[2] -> c[2];"
                     " if(c==4) x q[3]; if(c==6) x q[3]; if(c==2) z q[3]; if(c==6) z q[3];"
                     " measure q[0] -> c[0]; measure q[3] -> c[3];")


def state_injection():
    return from_qasm("qreg q[2]; creg c[2]; h q[1]; t q[1]; ry(0.4) q[0]; cx q[0],q[1];"
                     " measure q[1] -> c[1]; if(c[1]==1) s q[0]; measure q[0] -> c[0];")


def ghz_parity_check():
    return from_qasm("qreg q[3]; qreg anc[1]; creg c[3]; creg par[1]; h q[0]; cx q[0],q[1];"
                     " cx q[1],q[2]; cx q[0],anc[0]; cx q[1],anc[0]; cx q[2],anc[0];"
                     " measure anc[0] -> par[0]; if(par==1) x q[0]; measure q -> c;")


def bernstein_vazirani():
    """The answer ancilla is never measured; the register is read by a whole-register measure."""
    return from_qasm("qreg q[3]; qreg anc[1]; creg c[3]; x anc[0]; h anc[0]; h q; cx q[0],anc[0];"
                     " cx q[2],anc[0]; h q; measure q -> c;")


def some_qubits_measured():
    qc = named_circuit(3)
    qc.x(2)
    qc.measure(0, 0)
    qc.measure(2, 2)
    qc.x(1).c_if(2, 1)
    return qc


def measure_all_after_a_condition():
    qc = vl.QuantumCircuit(3, 3)
    qc.h(0)
    qc.measure(0, 0)
    qc.x(1).c_if(0, 1)
    qc.measure_all()
    return qc


def feed_forward_box(form):
    """A box that measures and corrects, placed on its own qubits and bits."""
    sub = vl.QuantumCircuit(vl.QuantumRegister(2, "k"), vl.ClassicalRegister(2, "f"))
    sub.h(0)
    sub.measure(0, 0)
    sub.x(1).c_if(0, 1)
    qc = named_circuit(4)
    if form == "gate":
        qc.append(sub.to_gate(label="ff"), [2, 3], [2, 3])
    elif form == "append":
        qc.append(sub, [0, 1, 2, 3], [0, 1, 2, 3])
    else:
        qc.compose(sub.to_gate(), [0, 1], [0, 1])
    qc.measure(1, 1)
    return qc


def box_on_a_measured_host_register():
    cr = vl.ClassicalRegister(2, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), cr)
    qc.x(0)
    qc.measure(0, 0)
    qc.measure(1, 1)
    body = vl.QuantumCircuit(2, 2)
    body.x(1)
    gate = body.to_gate()
    gate.c_if(cr, 1)
    qc.append(gate, [0, 1], [0, 1])
    return qc


PROPER = [teleport_aligned, teleport_api, bit_flip_code, lambda: bit_flip_code(phase=True),
          entanglement_swapping, state_injection, ghz_parity_check, bernstein_vazirani,
          some_qubits_measured,
          measure_all_after_a_condition, lambda: feed_forward_box("gate"),
          lambda: feed_forward_box("append"), lambda: feed_forward_box("compose"),
          box_on_a_measured_host_register, lambda: own_register_gate([2])]


@pytest.mark.parametrize("make", PROPER)
def test_programs_that_keep_each_qubit_on_its_own_bit_say_nothing(make):
    assert run_and_catch(make())[0] == []


def nested_correction(depth, qubits, bits):
    """A correction of its qubit 1 on its bit 0, inside `depth` - 1 more boxes of three qubits
    and bits, each placed on the first qubits and bits; the outermost on `qubits` and `bits` of
    a host that measures q[1] into c[1]."""
    box = vl.QuantumCircuit(vl.QuantumRegister(2, "k"), vl.ClassicalRegister(2, "f"))
    box.x(1).c_if(0, 1)
    gate, width = box.to_gate(label="fix"), 2
    for level in range(depth - 1):
        around = vl.QuantumCircuit(3, 3)
        around.append(gate, list(range(width)), list(range(width)))
        gate, width = around.to_gate(label=f"level{level}"), 3
    qc = named_circuit(4)
    qc.h(1)
    qc.measure(1, 1)
    qc.append(gate, qubits[:width], bits[:width])
    qc.measure(2, 2)
    return qc


@pytest.mark.parametrize("depth", [1, 2, 40])
def test_a_nested_box_warns_only_when_its_bits_are_placed_apart(depth):
    assert run_and_catch(nested_correction(depth, [1, 2, 3], [1, 2, 3]))[0] == []
    caught, _ = run_and_catch(nested_correction(depth, [1, 2, 3], [0, 1, 2]))
    # Its bit 0 lands on c[0], never written; the run tests q[1], measured into c[1].
    assert caught and "a condition in box 'fix' reads c[0]" in caught[0]
    assert "tests q[1]'s last outcome" in caught[0] and BOX_FIX in caught[0]


# Steps written once as circuits and placed as boxes, the way a step is reused ---------------------

PLACEMENTS = ["compose", "append", "to_gate", "inside_to_gate"]


def place(host, step, how, qubits, bits):
    """The circuit `step` into `host` on `qubits` and `bits`: composed, appended (lists of the
    host's size, the first entries used), made a gate, or composed into a circuit of the host's
    size that is then made a gate and placed on the host's own qubits and bits, or without bits
    (so that the host numbers them, which a step without measures allows)."""
    n, m = host.num_qubits, host.num_clbits
    if how == "compose":
        host.compose(step, qubits=qubits, clbits=bits, inplace=True)
    elif how == "append":
        rest = [q for q in range(n) if q not in qubits]
        host.append(step, qubits + rest, bits + [0] * (m - len(bits)))
    elif how == "to_gate":
        host.append(step.to_gate(label="step"), qubits, bits)
    else:
        around = vl.QuantumCircuit(n, m, name="around")
        around.compose(step, qubits=qubits, clbits=bits, inplace=True)
        host.append(around.to_gate(label="around"), list(range(n)),
                    [] if how.endswith("without_bits") else list(range(m)))
    return host


def correction_step():
    step = vl.QuantumCircuit(vl.QuantumRegister(2, "k"), vl.ClassicalRegister(2, "kb"),
                             name="step")
    step.x(1).c_if(0, 1)
    return step


def corrected(how, qubits, bits):
    """q[1] is measured as 1 into c[1] and q[0] as 0 into c[0] before the step is placed."""
    qc = named_circuit()
    qc.x(1)
    qc.measure(0, 0)
    qc.measure(1, 1)
    place(qc, correction_step(), how, qubits, bits)
    qc.measure(2, 2)
    return qc


def teleport_step():
    """Corrected on its bits 0 and 1."""
    step = vl.QuantumCircuit(vl.QuantumRegister(3, "t"), vl.ClassicalRegister(3, "tb"),
                             name="teleport")
    return teleport(step, [(0, 1), (1, 1)])


def teleported(how, offset=1):
    qc = named_circuit(4)
    qc.ry(0.7, offset)
    span = [offset, offset + 1, offset + 2]
    place(qc, teleport_step(), how, span, span)
    qc.measure(offset + 2, offset + 2)
    return qc


def syndrome_step():
    """Three data qubits and two ancillas; corrections on the ancillas' register."""
    syn = vl.ClassicalRegister(2, "syn")
    step = vl.QuantumCircuit(vl.QuantumRegister(3, "d"), vl.QuantumRegister(2, "a"),
                             vl.ClassicalRegister(3, "dc"), syn, name="syndrome")
    for control, target in [(0, 3), (1, 3), (1, 4), (2, 4)]:
        step.cx(control, target)
    step.measure(3, 3)
    step.measure(4, 4)
    for value, data in [(1, 0), (3, 1), (2, 2)]:
        step.x(data).c_if(syn, value)
    return step


def syndrome_checked(how, offset=1):
    qc = named_circuit(6)
    qc.ry(0.9, offset)
    qc.cx(offset, offset + 1)
    qc.cx(offset, offset + 2)
    qc.x(offset + 1)
    span = list(range(offset, offset + 5))
    place(qc, syndrome_step(), how, span, span)
    for q in range(offset, offset + 3):
        qc.measure(q, q)
    return qc


@pytest.mark.parametrize("how", PLACEMENTS)
@pytest.mark.parametrize("make", [lambda how: corrected(how, [1, 2], [1, 2]), teleported,
                                  lambda how: teleported(how, 0), syndrome_checked,
                                  lambda how: syndrome_checked(how, 0)],
                         ids=["correction", "teleport", "teleport_at_0", "syndrome",
                              "syndrome_at_0"])
def test_a_step_placed_on_its_qubits_bits_is_quiet_however_placed(make, how):
    assert run_and_catch(make(how))[0] == []


@pytest.mark.parametrize("how", PLACEMENTS + ["inside_to_gate_without_bits"])
def test_a_step_placed_with_crossed_bits_warns_naming_the_bit_it_reads(how):
    """Its bit 0 goes to c[1], which q[1] wrote as 1; the run tests q[0], measured as 0. With
    classical bits the step flips q[2] (110), kept per qubit it does not (010)."""
    qc = corrected(how, [0, 2], [1, 0])
    caught, job = run_and_catch(qc, shots=20)
    assert job.result().get_counts() == {"010": 20}
    assert len(caught) == 1
    assert ("a condition in box 'step' reads c[1], the bit the box was given there, but tests "
            "q[0]'s last outcome") in caught[0]
    assert "c[0]" not in caught[0] and BOX_FIX in caught[0]
    # Its bits placed with its qubits, the same step says nothing and flips q[2].
    caught, job = run_and_catch(corrected(how, [1, 2], [1, 2]), shots=20)
    assert caught == [] and job.result().get_counts() == {"110": 20}


@pytest.mark.parametrize("how", ["append", "compose"])
@pytest.mark.parametrize("bit, parts", [
    # Past the box's two qubits, the bit keeps its number: c[2], read and tested alike.
    (2, []),
    # Its own index 0: the run tests q[2], the qubit placed there, while the bit read is c[0].
    (0, ["a condition on box 'flip' reads c[0], but tests q[2]'s last outcome",
         BOX_CONDITION_FIX]),
])
def test_a_condition_on_a_gate_reads_the_bit_it_names_where_the_gate_is_placed(how, bit, parts):
    caught, _ = run_and_catch(flip_conditioned_on(bit, how))
    assert len(caught) == (1 if parts else 0)
    for part in parts:
        assert part in caught[0]


def flip_conditioned_on(bit, how="append"):
    """A gate conditioned on `bit` placed on q[2], q[0] and c[2], c[0], after q[0] was
    measured as 0 and q[2] as 1."""
    body = vl.QuantumCircuit(vl.QuantumRegister(2, "b"), vl.ClassicalRegister(2, "bb"))
    body.x(1)
    gate = body.to_gate(label="flip")
    gate.c_if(bit, 1)
    qc = zero_and_one_measured()
    if how == "append":
        qc.append(gate, [2, 0], [2, 0])
    else:
        qc.compose(gate, qubits=[2, 0], clbits=[2, 0], inplace=True)
    qc.measure(0, 0)
    return qc


# The OpenQASM text tests each condition at the bit of the qubit the run tests, as it always
# has (files and other programs read it so); where a box had the program read another bit,
# qasm() says so, once per call, as a run does.

FLIP_TEXT = """x q[2];
measure q[0] -> c[0];
measure q[2] -> c[2];
if (c[2]  == 1) flip_1 q[2], q[0];
measure q[0] -> c[0];
"""


def qasm_and_catch(qc, how="return", tmp_path=None):
    """The text qasm() gives (returned, written to a file or printed) and its warnings of
    ours, each given to its caller."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if how == "file":
            qc.qasm(filename=str(tmp_path / "out.qasm"))
            text = (tmp_path / "out.qasm").read_text()
        elif how == "formatted":
            text = None
            qc.qasm(True)
        else:
            text = qc.qasm()
    ours = [w for w in caught if OURS in str(w.message)]
    for w in ours:
        assert w.category is UserWarning and w.filename == __file__
    assert len(ours) <= 1, [str(w.message) for w in ours]
    return text, [str(w.message) for w in ours]


@pytest.mark.parametrize("how", ["return", "file", "formatted"])
def test_a_text_that_reads_another_bit_than_the_program_is_written_with_a_warning(
        how, tmp_path, capfd):
    qc = flip_conditioned_on(0)
    text, caught = qasm_and_catch(qc, how, tmp_path)
    if text is None:
        text = capfd.readouterr().out
    # Word for word the text it always was: the run's bit, c[2].
    assert FLIP_TEXT in text
    assert caught == [
        "outcomes are kept per qubit, not in classical bits: the OpenQASM text tests each "
        "condition at the bit of the qubit the run tests, so read back it runs as this circuit "
        "does, but its conditions read other bits than this circuit's program: a condition on "
        "box 'flip' reads c[0], but the text tests c[2]. To have them alike, " + BOX_CONDITION_FIX
        + "."]
    # Read back, the text runs alike and, reading c[2] itself, says nothing of it.
    again = vl.QuantumCircuit.from_qasm_str(text)
    assert qasm_and_catch(again)[1] == []
    counts = [run_and_catch(c, shots=10)[1].result().get_counts() for c in (qc, again)]
    assert counts == [{"11": 10}] * 2 and run_and_catch(again)[0] == []


def test_a_text_refused_by_the_warning_is_not_written(tmp_path):
    target = tmp_path / "out.qasm"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="but the text tests c\\[2\\]"):
            flip_conditioned_on(0).qasm(filename=str(target))
    assert not target.exists()


@pytest.mark.parametrize("make, parts", [
    (box_wired_elsewhere, ["a condition in box 'fix' reads c[0], the bit the box was given "
                           "there, but the text tests c[2]", BOX_FIX]),
    (lambda: flip_conditioned_on(2), []),
    (lambda: feed_forward_box("append"), []),
    (teleport_api, []),
    # The text keeps these readings as the program has them, and its own runs warn of them.
    (own_bit_tested_api, []),
    (teleport_result_first, []),
], ids=["box_wired_elsewhere", "flip_past_its_width", "feed_forward_box", "teleport",
        "own_bit_tested", "teleport_result_first"])
def test_qasm_warns_only_where_the_text_reads_another_bit(make, parts):
    qc = make()
    text, caught = qasm_and_catch(qc)
    assert len(caught) == (1 if parts else 0)
    for part in parts:
        assert part in caught[0]
    run_caught = run_and_catch(qc)[0]
    again = run_and_catch(vl.QuantumCircuit.from_qasm_str(text))[0]
    assert (again == run_caught) != bool(parts)


@pytest.mark.parametrize("nested", [False, True])
def test_a_box_that_may_not_run_tests_what_it_measured_itself(nested):
    """An active preparation done only when a flag is set: inside the box the measure always
    comes first. After the box, its bit may be unwritten."""
    prep = vl.QuantumCircuit(vl.QuantumRegister(2, "k"), vl.ClassicalRegister(2, "kb"),
                             name="prep")
    prep.h(1)
    prep.measure(1, 1)
    prep.x(1).c_if(1, 0)
    if nested:
        around = vl.QuantumCircuit(vl.QuantumRegister(2, "w"), vl.ClassicalRegister(2, "wb"))
        around.compose(prep, inplace=True)
        prep = around
    flag = vl.ClassicalRegister(1, "flag")
    gate = prep.to_gate(label="prep")
    gate.c_if(flag, 1)

    def program(later_test):
        qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), flag, vl.ClassicalRegister(1, "c"))
        qc.x(0)
        qc.measure(0, 0)
        qc.append(gate, [0, 1], [0, 1])
        if later_test:
            qc.x(0).c_if(1, 0)
        qc.measure(1, 1)
        return qc

    caught, job = run_and_catch(program(False), shots=20)
    assert caught == [] and job.result().get_counts() == {"11": 20}
    caught, _ = run_and_catch(program(True))
    assert len(caught) == 1 and "a condition tests c[0] for 0 where no measure may have" in (
        caught[0])


def register_further_out(inner_bits, outer_bits):
    """A step whose condition names the register r of the circuit it is placed in (on
    `inner_bits`), which is made a gate and placed on q[2], q[3] and `outer_bits`, after q[2]
    was measured as 1 and q[3] as 0."""
    r = vl.ClassicalRegister(2, "r")
    middle = vl.QuantumCircuit(vl.QuantumRegister(2, "w"), r, name="middle")
    step = vl.QuantumCircuit(vl.QuantumRegister(2, "s"), vl.ClassicalRegister(2, "sb"),
                             name="step")
    step.x(0).c_if(r, 1)
    middle.append(step, [0, 1], inner_bits)
    qc = named_circuit(4)
    qc.x(2)
    qc.measure(2, 2)
    qc.measure(3, 3)
    qc.append(middle.to_gate(label="middle"), [2, 3], outer_bits)
    qc.measure(2, 2)
    return qc


@pytest.mark.parametrize("inner_bits, outer_bits, parts", [
    ([0, 1], [2, 3], []),
    # Crossed twice, so that the qubits meet their own bits again at the outer box: still
    # r[0] is c[3] and r[1] is c[2], while the run tests q[2] and q[3].
    ([1, 0], [3, 2], ["reads c[3], the bit the box was given there, but tests q[2]'s last "
                      "outcome"]),
])
def test_a_step_reads_a_register_of_the_circuit_it_is_placed_in(inner_bits, outer_bits, parts):
    caught, job = run_and_catch(register_further_out(inner_bits, outer_bits), shots=10)
    # Kept per qubit, r reads q[2] = 1 and q[3] = 0: 1, and the step flips q[2] back.
    assert job.result().get_counts() == {"00": 10}
    assert len(caught) == (1 if parts else 0)
    for part in parts:
        assert part in caught[0]


@pytest.mark.parametrize("warns, quiet, counts", [
    (own_bit_tested_api, teleport_api, None),
    (own_register_gate, lambda: own_register_gate([2]), {"00": 3}),
], ids=["bit", "own_register_gate"])
@pytest.mark.parametrize("path", RUN_PATHS)
def test_every_run_path_warns_once(path, warns, quiet, counts, tmp_path):
    caught, job = run_and_catch(warns(), path, tmp_path)
    assert len(caught) == 1
    assert counts is None or job.result().get_counts() == counts
    assert run_and_catch(quiet(), path, tmp_path)[0] == []


def test_a_program_read_from_a_file_warns_once(tmp_path):
    qasm = tmp_path / "prog.qasm"
    qasm.write_text(teleport_result_first().qasm())
    caught, _ = run_and_catch(vl.QuantumCircuit.from_qasm_file(str(qasm)), "async")
    assert len(caught) == 1 and "c0[0], which a measure writes from q[0]" in caught[0]


def test_an_asynchronous_run_warns_at_submit_on_the_calling_thread():
    qc = own_bit_tested_api()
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
    assert "a condition reads c[0]" in seen[0][0]


def test_many_differences_list_four_and_count_the_rest():
    cr = vl.ClassicalRegister(10, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(10, "q"), cr)
    for q in range(10):
        qc.measure(q, (q + 1) % 10)
    qc.x(0).c_if(cr, 1)
    caught, _ = run_and_catch(qc)
    # Ten crossed reads of the register's bits and one qubit out of order in the counts.
    assert caught[0].count("which a measure writes from") == 4
    assert "; and 7 more. To have them alike, " in caught[0]
    assert len(caught[0]) < 1500


# A register that no circuit around a condition holds is tested at its own numbering: on a box,
# as a bit condition on the box is, at the box's qubits of those indices, while classical bits
# would read the bits of those indices in the circuit the box is placed in.

def never_placed_register(start, size=1):
    """A register `gb` whose bits start at `start` in a circuit that is never placed."""
    lead = [vl.ClassicalRegister(start, "ga")] if start else []
    reg = vl.ClassicalRegister(size, "gb")
    vl.QuantumCircuit(vl.QuantumRegister(start + size, "xq"), *lead, reg)
    return reg


NESTINGS = ["alone", "in a middle gate", "in a middle circuit"]


def hosted(gate, qubits, bits, nesting, width, before, after):
    """`gate` placed on `qubits` and `bits` of a host of `width` qubits and bits between
    `before` and `after`, alone or inside a middle box placed on the host's own qubits and
    bits."""
    qc = vl.QuantumCircuit(vl.QuantumRegister(width, "q"), vl.ClassicalRegister(width, "c"))
    before(qc)
    if nesting == "alone":
        qc.append(gate, qubits, bits)
    else:
        middle = vl.QuantumCircuit(vl.QuantumRegister(width, "w"),
                                   vl.ClassicalRegister(width, "wb"), name="middle")
        middle.append(gate, qubits, bits)
        if nesting == "in a middle gate":
            qc.append(middle.to_gate(label="middle"), range(width), range(width))
        else:
            qc.append(middle, range(width), range(width))
    after(qc)
    return qc


def unheld_register_box(qubits=(1, 0), bits=(2, 3), nesting="alone", on="box"):
    """A box that flips its qubit 1 when gb, bit 1 of a circuit never placed, is 1, the
    condition put on the box or on the flip inside it; placed after c = 0001. On q[1], q[0]
    and c[2], c[3] the run tests q[0], which is 1, and flips it (0000); classical bits never
    run the box, whichever bit the register's index means (c[1], or the box's bit 1, c[3]:
    both 0)."""
    gb = never_placed_register(1)
    k = vl.QuantumCircuit(vl.QuantumRegister(2, "kq"), vl.ClassicalRegister(2, "kc"))
    flip = k.x(1)
    if on == "gate in box":
        flip.c_if(gb, 1)
    g = k.to_gate(label="kbox")
    if on == "box":
        g.c_if(gb, 1)

    def measure_all(qc):
        qc.measure(range(4), range(4))

    def before(qc):
        qc.x(0)
        measure_all(qc)

    return hosted(g, list(qubits), list(bits), nesting, 4, before, measure_all)


FORMS = ["built", "pickled", "boxed again", "composed again"]


def as_form(qc, form):
    """The circuit as built, through a pickle, or whole as one box of a circuit like it."""
    if form == "pickled":
        return pickle.loads(pickle.dumps(qc))
    if form == "built":
        return qc
    outer = vl.QuantumCircuit(vl.QuantumRegister(qc.num_qubits, "q"),
                              vl.ClassicalRegister(qc.num_clbits, "c"))
    if form == "boxed again":
        outer.append(qc.to_gate(label="whole"), range(qc.num_qubits), range(qc.num_clbits))
    else:
        outer.compose(qc, inplace=True)
    return outer


@pytest.mark.parametrize("on, part", [
    pytest.param("box", "a condition on box 'kbox' reads c[1], but tests q[0]'s last outcome, "
                 "the qubit the box was given at that bit's index. To have them alike, "
                 + BOX_CONDITION_FIX, id="on the box"),
    pytest.param("gate in box", "a condition in box 'kbox' reads c[3], the bit the box was given "
                 "there, but tests q[0]'s last outcome", id="in the box"),
])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("nesting", NESTINGS)
@pytest.mark.parametrize("path", RUN_PATHS)
def test_a_condition_on_a_register_no_circuit_holds_warns_once_on_every_path(
        path, nesting, form, on, part, tmp_path):
    caught, job = run_and_catch(as_form(unheld_register_box(nesting=nesting, on=on), form),
                                path, tmp_path, shots=8)
    assert job.result().get_counts() == {"0000": 8}
    assert len(caught) == 1 and part in caught[0]
    # On q[0], q[1] and their bits the run tests q[1], whose outcome c[1] holds: alike, and
    # nothing is said.
    tidy = unheld_register_box((0, 1), (0, 1), nesting, on)
    caught, job = run_and_catch(as_form(tidy, form), path, tmp_path, shots=8)
    assert caught == [] and job.result().get_counts() == {"0001": 8}


def box_reading_its_own_write(measure_inside=False, measured_before=True, nesting="alone"):
    """q[0] set, then a box on q[0] and c[1] that flips it when its bit 0 is 1, after it
    measures q[0] into that bit itself, or after the host did, or both. The program reads c[1]
    and the run tests q[0]: both 1, alike, so the run says nothing; the text tests c[0], which
    nothing writes."""
    k = vl.QuantumCircuit(vl.QuantumRegister(1, "kq"), vl.ClassicalRegister(1, "kc"))
    if measure_inside:
        k.measure(0, 0)
    k.x(0).c_if(0, 1)

    def before(qc):
        qc.x(0)
        if measured_before:
            qc.measure(0, 1)

    return hosted(k.to_gate(label="kg"), [0], [1], nesting, 2, before,
                  lambda qc: qc.measure(0, 1))


OWN_WRITE_TEXTS = {  # (measure inside, measured before) -> the text's instructions
    (False, True): "x q[0];\nmeasure q[0] -> c[1];\nif (c[0]  == 1) x q[0];\n"
                   "measure q[0] -> c[1];\n",
    (True, True): "x q[0];\nmeasure q[0] -> c[1];\nmeasure q[0] -> c[1];\n"
                  "if (c[0]  == 1) x q[0];\nmeasure q[0] -> c[1];\n",
    (True, False): "x q[0];\nmeasure q[0] -> c[1];\nif (c[0]  == 1) x q[0];\n"
                   "measure q[0] -> c[1];\n",
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("nesting", NESTINGS)
@pytest.mark.parametrize("inside, before", sorted(OWN_WRITE_TEXTS))
def test_qasm_warns_where_its_text_tests_another_bit_though_the_run_has_nothing_to_say(
        inside, before, nesting, form):
    qc = as_form(box_reading_its_own_write(inside, before, nesting), form)
    caught, job = run_and_catch(qc, shots=8)
    assert caught == [] and job.result().get_counts() == {"0": 8}
    text, caught = qasm_and_catch(qc)
    # Word for word the text it always was.
    assert text.endswith("// Instructions\n" + OWN_WRITE_TEXTS[inside, before])
    assert len(caught) == 1
    assert ("a condition in box 'kg' reads c[1], the bit the box was given there, but the text "
            "tests c[0]. To have them alike, " + BOX_FIX) in caught[0]
    # Read back, the text runs as the circuit does, its run warning of its own reading of c[0],
    # and written again it says nothing.
    again = vl.QuantumCircuit.from_qasm_str(text)
    caught, job = run_and_catch(again, shots=8)
    assert job.result().get_counts() == {"0": 8}
    assert len(caught) == 1 and "a condition reads c[0], but tests q[0]'s last outcome" in (
        caught[0])
    assert qasm_and_catch(again)[1] == []


# An independent reference of both meanings ------------------------------------------------------
# A program is flattened to host terms: ("g", matrix, qubit, cond), ("m", qubit, bit, cond),
# ("r", qubit, cond) and ("block", cond, ops) for a box, whose condition is read once, before it.
# A cond is None or (kind, [(bit meant, qubit the run tests)], value), kind "bit" or "reg".

H = np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)


def ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def apply(psi, matrix, qubit, n):
    view = psi.reshape(2 ** (n - 1 - qubit), 2, 2 ** qubit)
    return np.einsum("ij,ajb->aib", matrix, view).reshape(-1)


def project(psi, qubit, outcome, n):
    view = psi.reshape(2 ** (n - 1 - qubit), 2, 2 ** qubit).copy()
    view[:, 1 - outcome, :] = 0
    out = view.reshape(-1)
    return out, float(np.vdot(out, out).real)


def holds(record, cond, per_qubit):
    kind, pairs, value = cond
    if per_qubit:
        if kind == "bit":
            return record[pairs[0][1]] == value
        return sum((record[t] == 1) << k for k, (_, t) in enumerate(pairs)) == value
    return sum((record[b] or 0) << k for k, (b, _) in enumerate(pairs)) == value


def evolve(ops, branches, n, per_qubit):
    for op in ops:
        if op[0] == "block":
            inside = [b for b in branches if op[1] is None or holds(b[2], op[1], per_qubit)]
            outside = [b for b in branches if not (op[1] is None or holds(b[2], op[1], per_qubit))]
            branches = evolve(op[2], inside, n, per_qubit) + outside
            continue
        after = []
        for p, psi, record in branches:
            cond = op[2] if op[0] == "r" else op[3]
            if cond is not None and not holds(record, cond, per_qubit):
                after.append((p, psi, record))
            elif op[0] == "g":
                after.append((p, apply(psi, op[1], op[2], n), record))
            else:
                for outcome in (0, 1):
                    kept, weight = project(psi, op[1], outcome, n)
                    if weight < 1e-14:
                        continue
                    kept = kept / np.sqrt(weight)
                    new = list(record)
                    if op[0] == "r":
                        kept = apply(kept, X, op[1], n) if outcome else kept
                    else:
                        new[op[1] if per_qubit else op[2]] = outcome
                    after.append((p * weight, kept, new))
        branches = after
    return branches


def outcomes(ops, n, per_qubit):
    """{counts key: the summed state p |psi><psi| of the shots with that key}."""
    psi = np.zeros(2 ** n, dtype=complex)
    psi[0] = 1
    start = [-1] * n if per_qubit else [None] * n
    result = {}
    for p, psi, record in evolve(ops, [(1.0, psi, start)], n, per_qubit):
        if per_qubit:
            key = "".join(str(record[q]) for q in reversed(range(n)) if record[q] != -1)
        else:
            key = "".join(str(record[b]) for b in reversed(range(n)) if record[b] is not None)
        result[key] = result.get(key, 0) + p * np.outer(psi, psi.conj())
    return {k: v for k, v in result.items() if np.trace(v).real > 1e-12}


def outcomes_differ(a, b):
    return a.keys() != b.keys() or any(not np.allclose(a[k], b[k], atol=1e-9) for k in a)


def meanings_differ(ops, n):
    return outcomes_differ(outcomes(ops, n, True), outcomes(ops, n, False))


def conditions_in(ops):
    for op in ops:
        cond = op[1] if op[0] == "block" else (op[3] if op[0] != "r" else op[2])
        if cond is not None:
            yield cond
        if op[0] == "block":
            yield from conditions_in(op[2])


def as_text_reads(ops):
    """The program as its OpenQASM text has it: each condition reads the bits of the qubits the
    run tests."""
    def text_cond(cond):
        return None if cond is None else (cond[0], [(t, t) for _, t in cond[1]], cond[2])

    return [("block", text_cond(op[1]), as_text_reads(op[2])) if op[0] == "block" else
            ("r", op[1], text_cond(op[2])) if op[0] == "r" else op[:3] + (text_cond(op[3]),)
            for op in ops]


def as_text_lines(ops, cond=None):
    """The program line by line, as its OpenQASM text has it: OpenQASM has one condition per
    statement, so a conditioned block's condition goes on each of its lines and is tested again
    on each. (A condition inside a conditioned block cannot be written; its text is refused.)"""
    lines = []
    for op in ops:
        if op[0] == "block":
            lines += as_text_lines(op[2], cond or op[1])
        elif cond is None:
            lines.append(op)
        else:
            lines.append(("r", op[1], cond) if op[0] == "r" else op[:3] + (cond,))
    return lines


def text_meaning_differs(ops, n):
    """Whether, with classical bits, the text means something else than the program."""
    return outcomes_differ(outcomes(ops, n, False),
                           outcomes(as_text_lines(as_text_reads(ops)), n, False))


def differs_when_tested_again(ops, n):
    """Whether testing each block's condition again on each of its lines changes what the text
    means, with classical bits or read back here, where outcomes are kept per qubit."""
    text = as_text_reads(ops)
    return any(outcomes_differ(outcomes(text, n, per_qubit),
                               outcomes(as_text_lines(text), n, per_qubit))
               for per_qubit in (False, True))


def conditions_found_unchanged(ops):
    """No line of a conditioned block but its last can change what the block's condition
    finds: no measure before another line writes a bit it reads or measures a qubit it
    tests."""
    for op in ops:
        if op[0] != "block":
            continue
        if op[1] is not None:
            read = {tested for _, tested in op[1][1]}  # the text's bits, the run's qubits
            lines = as_text_lines(op[2])
            if any(line[0] == "m" and {line[1], line[2]} & read for line in lines[:-1]):
                return False
        if not conditions_found_unchanged(op[2]):
            return False
    return True


def text_reads_as_program(ops):
    return all(b == t for cond in conditions_in(ops) for b, t in cond[1])


def rule_says_quiet(ops):
    """Each measure keeps its qubit on its own bit, and each condition reads, on every path,
    bits that the tested qubit's own measure already wrote. A block runs its records in order:
    what it writes is written for what follows inside it, and after it too unless a condition
    may skip it."""

    def walk(items, written):
        """The bits written on every path after `items`, or None where the rule breaks."""
        for op in items:
            cond = op[1] if op[0] == "block" else (op[3] if op[0] != "r" else op[2])
            if cond is not None and any(b != t or b not in written for b, t in cond[1]):
                return None
            if op[0] == "m":
                if op[1] != op[2]:
                    return None
                if cond is None:
                    written = written | {op[2]}
            if op[0] == "block":
                inside = walk(op[2], written)
                if inside is None:
                    return None
                if cond is None:
                    written = inside
        return written

    return walk(ops, frozenset()) is not None


def per_qubit_support(ops, n):
    return set(outcomes(ops, n, True))


# Random API circuits: registers, boxes nested 2 to 4 deep placed anywhere, conditions on bits
# and registers, measures into any bit, resets. A description is
#   {"k": qubits (= bits), "cregs": [sizes], "ops": [...]}, with ops
#   ("h", q) | ("ry", q, angle) | ("x", q, cond) | ("measure", q, bit, cond) | ("reset", q)
#   | ("box", description, qubits, bits, cond, form)
# and cond None, ("bit", b, value) or ("reg", index, value) in the terms of that circuit, or
# ("out", up, index, value) on a register of the circuit `up` places further out, whose record
# finds its register only once placed there, ("never", start, size, value) on a register of a
# circuit never placed, tested at its own numbering, or, on a box, ("own", index, value) on a
# register of the box's own circuit, read where the box's bits were placed.
# A box is the described circuit made a gate by to_gate and placed by append or compose
# ("append_gate", "compose_gate"), or the circuit itself placed by append, whose lists hold
# one entry per qubit and bit of the circuit it goes into, the first ones used
# ("append_circuit"), or by compose, with lists of the box's size ("compose_circuit") or none
# at all ("compose_whole"). Only a gate carries a condition of its own.

BOX_FORMS = ["append_gate", "compose_gate", "append_circuit", "compose_circuit"]


def random_cond(rng, k, cregs, chance=0.5, readable=None, enclosing=()):
    """A condition on any bit or register, of this circuit or of one further out (`enclosing`
    holds their register sizes, innermost first), or, given `readable`, only on those bits."""
    if rng.random() > chance:
        return None
    if enclosing and readable is None and rng.random() < 0.25:
        up = int(rng.integers(len(enclosing))) + 1
        i = int(rng.integers(len(enclosing[up - 1])))
        return ("out", up, i, int(rng.integers(2 ** enclosing[up - 1][i])))
    starts = np.cumsum([0] + cregs)
    regs = [i for i in range(len(cregs))
            if readable is None or set(range(starts[i], starts[i + 1])) <= readable]
    bits = list(range(k)) if readable is None else sorted(readable)
    if bits and (not regs or rng.random() < 0.5):
        return ("bit", bits[int(rng.integers(len(bits)))], int(rng.integers(2)))
    if not regs:
        return None
    i = regs[int(rng.integers(len(regs)))]
    return ("reg", i, int(rng.integers(2 ** cregs[i])))


def own_register_cond(rng, inner, bits, readable):
    """A condition on a register of the box's own circuit `inner`, placed on `bits`; given
    `readable`, only one whose bits land there."""
    starts = np.cumsum([0] + inner["cregs"])
    regs = [i for i in range(len(inner["cregs"]))
            if readable is None or {bits[b] for b in range(starts[i], starts[i + 1])} <= readable]
    if not regs:
        return None
    i = regs[int(rng.integers(len(regs)))]
    return ("own", i, int(rng.integers(2 ** inner["cregs"][i])))


def random_sizes(rng, k):
    if k == 1:
        return [1]
    cuts = sorted(set(int(c) for c in rng.integers(1, k, size=int(rng.integers(0, 3)))))
    return [b - a for a, b in zip([0] + cuts, cuts + [k])]


def random_description(rng, k, depth, budget, mode="free", enclosing=()):
    """`mode` "tidy": every measure keeps its qubit on its own bit and every box its qubits'
    bits; "local": tidy, and each circuit first measures some of its qubits, whose bits alone
    its conditions then read (a box under a condition thus tests only what it measured);
    "free": anything."""
    cregs = random_sizes(rng, k)
    ops, readable = [], None
    if mode == "local":
        first = sorted(int(q) for q in rng.permutation(k)[:min(int(rng.integers(1, k + 1)),
                                                               budget[0])])
        budget[0] -= len(first)
        ops = [("measure", q, q, None) for q in first]
        readable = set(first)
    must_nest = depth > 0
    for _ in range(int(rng.integers(2, 6))):
        roll = rng.random()
        q = int(rng.integers(k))
        if must_nest or (depth > 0 and roll < 0.2):
            must_nest = False
            size = int(rng.integers(1, k + 1))
            form = BOX_FORMS[int(rng.integers(len(BOX_FORMS)))]
            qubits = [int(x) for x in rng.permutation(k)]
            bits = list(qubits) if mode != "free" or rng.random() < 0.5 else [
                int(x) for x in rng.integers(k, size=k)]
            if form == "compose_circuit" and size == k and rng.random() < 0.3:
                form, qubits, bits = "compose_whole", list(range(k)), list(range(k))
            elif form != "append_circuit":
                qubits, bits = qubits[:size], bits[:size]
            inner = random_description(rng, size, depth - 1, budget, mode, (cregs,) + enclosing)
            # A gate's bit condition names any bit of the circuit it goes into; the run tests
            # the qubit the box was given at that index, if it has one.
            cond = random_cond(rng, k, cregs, 0.4, readable, enclosing) if form.endswith(
                "gate") else None
            if form.endswith("gate") and rng.random() < (0.5 if mode == "free" else 0.2):
                cond = own_register_cond(rng, inner, bits, readable) or cond
            ops.append(("box", inner, qubits, bits, cond, form))
        elif roll < 0.45 and budget[0] > 0:
            budget[0] -= 1
            bit = q if mode != "free" or rng.random() < 0.6 else int(rng.integers(k))
            ops.append(("measure", q, bit, random_cond(rng, k, cregs, 0.15, readable, enclosing)))
        elif roll < 0.55 and budget[0] > 0:
            budget[0] -= 1
            ops.append(("reset", q))
        elif roll < 0.7:
            ops.append(("ry", q, float(rng.uniform(0.3, 2.8))))
        elif roll < 0.8:
            ops.append(("h", q))
        else:
            ops.append(("x", q, random_cond(rng, k, cregs, 0.8, readable, enclosing)))
    return {"k": k, "cregs": cregs, "ops": ops}


def build(desc, tag="h", enclosing=()):
    return build_with_registers(desc, tag, enclosing)[0]


def build_with_registers(desc, tag, enclosing):
    cregs = [vl.ClassicalRegister(size, f"c{tag}{i}") for i, size in enumerate(desc["cregs"])]
    qc = vl.QuantumCircuit(vl.QuantumRegister(desc["k"], f"q{tag}"), *cregs)

    def condition(gate, cond, own=()):
        if cond is None:
            return
        if cond[0] == "out":
            gate.c_if(enclosing[cond[1] - 1][cond[2]], cond[3])
        elif cond[0] == "never":
            gate.c_if(never_placed_register(cond[1], cond[2]), cond[3])
        elif cond[0] == "own":
            gate.c_if(own[cond[1]], cond[2])
        else:
            gate.c_if(cond[1] if cond[0] == "bit" else cregs[cond[1]], cond[2])

    for j, op in enumerate(desc["ops"]):
        if op[0] == "h":
            qc.h(op[1])
        elif op[0] == "ry":
            qc.ry(op[2], op[1])
        elif op[0] == "x":
            condition(qc.x(op[1]), op[2])
        elif op[0] == "measure":
            condition(qc.measure(op[1], op[2]), op[3])
        elif op[0] == "reset":
            qc.reset(op[1])
        else:
            (inner, own), form = build_with_registers(op[1], f"{tag}{j}",
                                                      (cregs,) + enclosing), op[5]
            if form.endswith("gate"):
                gate = inner.to_gate(label=f"box{tag}{j}")
                condition(gate, op[4], own)
                if form == "append_gate":
                    qc.append(gate, op[2], op[3])
                else:
                    qc.compose(gate, qubits=op[2], clbits=op[3], inplace=True)
            elif form == "append_circuit":
                qc.append(inner, op[2], op[3])
            elif form == "compose_circuit":
                qc.compose(inner, qubits=op[2], clbits=op[3], inplace=True)
            else:
                qc.compose(inner, inplace=True)
    return qc, cregs


def flatten(desc, qmap, cmap, enclosing=()):
    """The description in host terms: a box's bit b is the bit it was placed on, and the run
    tests, for it, the qubit placed at index b. `enclosing` holds the maps and register starts
    of the circuits further out, innermost first."""
    starts = np.cumsum([0] + desc["cregs"])
    here = (qmap, cmap, starts)

    def cond_of(cond, placed=()):
        if cond is None:
            return None
        # On a box, the run tests for bit b the qubit the box was given at index b, if any.
        def at(b):
            return cmap[b], qmap[placed[b] if b < len(placed) else b]

        if cond[0] == "bit":
            return ("bit", [at(cond[1])], cond[2])
        if cond[0] == "never":
            # No circuit holds it: its own numbering, here, as a bit condition's.
            return ("reg", [at(b) for b in range(cond[1], cond[1] + cond[2])], cond[3])
        # A register's bit b is read, and its qubit b tested, in the circuit that holds it.
        (qm, cm, st), i, value = (enclosing[cond[1] - 1], cond[2], cond[3]) if (
            cond[0] == "out") else (here, cond[1], cond[2])
        return ("reg", [(cm[b], qm[b]) for b in range(st[i], st[i + 1])], value)

    ops = []
    for op in desc["ops"]:
        if op[0] in ("h", "ry"):
            ops.append(("g", H if op[0] == "h" else ry(op[2]), qmap[op[1]], None))
        elif op[0] == "x":
            ops.append(("g", X, qmap[op[1]], cond_of(op[2])))
        elif op[0] == "measure":
            ops.append(("m", qmap[op[1]], cmap[op[2]], cond_of(op[3])))
        elif op[0] == "reset":
            ops.append(("r", qmap[op[1]], None))
        else:
            size = op[1]["k"]
            inner_qmap = [qmap[q] for q in op[2][:size]]
            inner_cmap = [cmap[b] for b in op[3][:size]]
            inner = flatten(op[1], inner_qmap, inner_cmap, (here,) + enclosing)
            if op[4] is not None and op[4][0] == "own":
                # Read where the box's bits were placed, tested on the qubits it was given.
                own = np.cumsum([0] + op[1]["cregs"])[op[4][1]:op[4][1] + 2]
                cond = ("reg", [(inner_cmap[b], inner_qmap[b]) for b in range(*own)], op[4][2])
            else:
                cond = cond_of(op[4], op[2][:size])
            ops.append(("block", cond, inner))
    return ops


def random_api_description(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 5))
    mode = ["tidy", "local", "free", "free"][int(rng.integers(4))]
    desc = random_description(rng, n, int(rng.integers(2, 5)), [3 if mode == "tidy" else 6],
                              mode)
    if mode == "tidy":  # every bit written first, so that every condition reads a written bit
        desc["ops"] = [op for q in range(n) for op in (("ry", q, float(rng.uniform(0.3, 2.8))),
                                                     ("measure", q, q, None))] + desc["ops"]
    return desc


def random_api_case(seed):
    desc = random_api_description(seed)
    n = desc["k"]
    return build(desc), flatten(desc, list(range(n)), list(range(n))), n


def host_around(rng, n, box):
    """A host of n qubits that measures some of them, each into its own bit, then holds `box`,
    then measures every qubit into its own bit."""
    ops = [("ry", q, float(rng.uniform(0.3, 2.8))) for q in range(n)]
    ops += [("measure", q, q, None) for q in range(n) if rng.random() < 0.7]
    ops += [box] + [("measure", q, q, None) for q in range(n)]
    return {"k": n, "cregs": random_sizes(rng, n), "ops": ops}


def random_own_register_description(seed):
    """A host that measures some qubits each into its own bit, then a gate conditioned on a
    register of its own circuit, placed on any qubits and on bits of theirs or elsewhere,
    alone or inside a middle box placed likewise; nothing else measures or tests a bit."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 5))

    def placement(size):
        qubits = [int(q) for q in rng.permutation(n)[:size]]
        roll = rng.random()
        bits = list(qubits) if roll < 0.4 else [int(b) for b in (
            rng.permutation(n)[:size] if roll < 0.8 else rng.integers(n, size=size))]
        return qubits, bits, ["append_gate", "compose_gate"][int(rng.integers(2))]

    size = int(rng.integers(1, n + 1))
    inner = {"k": size, "cregs": random_sizes(rng, size),
             "ops": [("ry", q, float(rng.uniform(0.3, 2.8))) for q in range(size)]}
    qubits, bits, form = placement(size)
    box = ("box", inner, qubits, bits, own_register_cond(rng, inner, bits, None), form)
    if rng.random() < 0.4:
        # Within a middle box of the host's size, placed on the host however it falls.
        middle = {"k": n, "cregs": random_sizes(rng, n), "ops": [box]}
        qubits, bits, form = placement(n)
        box = ("box", middle, qubits, bits, None, form)
    return host_around(rng, n, box)


def random_unheld_register_description(seed):
    """A host that measures some qubits each into its own bit, then, inside 0 to 2 middle boxes
    of the host's size placed however they fall, a box conditioned on a register of a circuit
    never placed (its bits anywhere in the circuit the box is placed in, past the box's own
    qubits too), or a box holding a flip so conditioned; nothing else measures or tests a
    bit."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 5))

    def placement(size, forms):
        form = forms[int(rng.integers(len(forms)))]
        qubits = [int(q) for q in rng.permutation(n)]
        roll = rng.random()
        bits = list(qubits) if roll < 0.4 else [int(b) for b in (
            rng.permutation(n) if roll < 0.8 else rng.integers(n, size=n))]
        if form != "append_circuit":  # lists of the host's size, the first entries used
            qubits, bits = qubits[:size], bits[:size]
        return qubits, bits, form

    def never(width):
        size = int(rng.integers(1, width + 1))
        return ("never", int(rng.integers(width - size + 1)), size, int(rng.integers(2 ** size)))

    size = int(rng.integers(1, n + 1))
    inner = {"k": size, "cregs": random_sizes(rng, size),
             "ops": [("ry", q, float(rng.uniform(0.3, 2.8))) for q in range(size)]}
    on_a_flip = rng.random() < 0.3
    if on_a_flip:
        inner["ops"].append(("x", int(rng.integers(size)), never(size)))
    qubits, bits, form = placement(size, BOX_FORMS if on_a_flip else ["append_gate",
                                                                      "compose_gate"])
    box = ("box", inner, qubits, bits, None if on_a_flip else never(n), form)
    for _ in range(int(rng.integers(3))):
        middle = {"k": n, "cregs": random_sizes(rng, n), "ops": [box]}
        qubits, bits, form = placement(n, BOX_FORMS)
        box = ("box", middle, qubits, bits, None, form)
    return host_around(rng, n, box)


def random_round_trip_description(seed):
    """Each measured qubit q keeps one bit s(q), in the qubits' order, and a box, alone or
    inside a middle box, tests its bits, after it measured its qubits into them itself or not;
    it is placed on qubits and on their bits s(q) (so that the run, testing the qubits, reads
    what the program reads, while a text tests their own bits), on their own bits, or on any."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 5))
    measured = sorted(int(q) for q in rng.permutation(n)[:int(rng.integers(1, n + 1))])
    # Mostly some qubit kept elsewhere than on its own bit, where there is room.
    for _ in range(4):
        keeps = dict(zip(measured, sorted(int(b) for b in rng.permutation(n)[:len(measured)])))
        if any(q != b for q, b in keeps.items()) or rng.random() < 0.25:
            break
    size = int(rng.integers(1, n + 1))
    inner = [("ry", q, float(rng.uniform(0.3, 2.8))) for q in range(size)]
    inner += [("measure", q, q, None) for q in range(size) if rng.random() < 0.4]
    inner += [("x", int(rng.integers(size)), ("bit", int(rng.integers(size)), int(rng.integers(2))))
              for _ in range(int(rng.integers(1, 3)))]
    form = BOX_FORMS[int(rng.integers(len(BOX_FORMS)))]
    qubits = [int(q) for q in rng.permutation(n)]
    roll = rng.random()
    bits = ([keeps.get(q, q) for q in qubits] if roll < 0.6 else list(qubits) if roll < 0.75
            else [int(b) for b in rng.integers(n, size=n)])
    if form != "append_circuit":
        qubits, bits = qubits[:size], bits[:size]
    box = ("box", {"k": size, "cregs": random_sizes(rng, size), "ops": inner}, qubits, bits, None,
           form)
    if rng.random() < 0.4:
        box = ("box", {"k": n, "cregs": random_sizes(rng, n), "ops": [box]}, list(range(n)),
               list(range(n)), None, BOX_FORMS[int(rng.integers(len(BOX_FORMS)))])
    ops = [("ry", q, float(rng.uniform(0.3, 2.8))) for q in range(n)]
    ops += [("measure", q, keeps[q], None) for q in measured]
    ops += [box] + [("measure", q, keeps[q], None) for q in measured]
    return {"k": n, "cregs": random_sizes(rng, n), "ops": ops}


def boxes_of(desc):
    """Every box of the description, at any depth."""
    for op in desc["ops"]:
        if op[0] == "box":
            yield op
            yield from boxes_of(op[1])


def conditions_of(desc):
    return [op[-1] for op in desc["ops"] if op[0] in ("x", "measure") and op[-1] is not None] + [
        cond for box in boxes_of(desc) for cond in conditions_of(box[1]) + [box[4]] if cond]


# Random OpenQASM programs: registers of any sizes declared in any order.

def random_qasm_case(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 5))
    qsizes, csizes = random_sizes(rng, n), random_sizes(rng, n)
    qnames = ["q", "anc", "data"][:len(qsizes)]
    cnames = list(rng.permutation(["c", "syn", "m", "r"])[:len(csizes)])
    qstart, cstart = np.cumsum([0] + qsizes), np.cumsum([0] + csizes)
    qubit = [(qnames[i], q - qstart[i])
             for i in range(len(qsizes)) for q in range(qstart[i], qstart[i + 1])]
    bit = [(cnames[i], b - cstart[i])
           for i in range(len(csizes)) for b in range(cstart[i], cstart[i + 1])]
    text = "".join(f"qreg {name}[{size}];\n" for name, size in zip(qnames, qsizes))
    text += "".join(f"creg {name}[{size}];\n" for name, size in zip(cnames, csizes))
    ops, budget = [], 6
    for _ in range(int(rng.integers(3, 10))):
        roll = rng.random()
        q = int(rng.integers(n))
        cond, prefix = None, ""
        if rng.random() < 0.4:
            if rng.random() < 0.4:
                b, v = int(rng.integers(n)), int(rng.integers(2))
                cond, prefix = ("bit", [(b, b)], v), f"if({bit[b][0]}[{bit[b][1]}]=={v}) "
            else:
                i = int(rng.integers(len(csizes)))
                v = int(rng.integers(2 ** csizes[i]))
                own = range(cstart[i], cstart[i + 1])
                cond, prefix = ("reg", [(b, b) for b in own], v), f"if({cnames[i]}=={v}) "
        target = f"{qubit[q][0]}[{qubit[q][1]}]"
        if roll < 0.4 and budget > 0:
            budget -= 1
            b = q if rng.random() < 0.6 else int(rng.integers(n))
            ops.append(("m", q, b, cond))
            text += f"{prefix}measure {target} -> {bit[b][0]}[{bit[b][1]}];\n"
        elif roll < 0.5 and budget > 0:
            budget -= 1
            ops.append(("r", q, None))
            text += f"reset {target};\n"
        elif roll < 0.7:
            angle = round(float(rng.uniform(0.3, 2.8)), 6)
            ops.append(("g", ry(angle), q, None))
            text += f"ry({angle}) {target};\n"
        else:
            ops.append(("g", X, q, cond))
            text += f"{prefix}x {target};\n"
    return text, ops, n


FIXED = list(range(150))
API_SEEDS = sweep_beyond(FIXED + fresh_seeds(8, __name__ + ":api"), 3)
QASM_SEEDS = sweep_beyond(FIXED + fresh_seeds(8, __name__ + ":qasm"), 3)


def check_case(qc, ops, n, path, tmp_path):
    differ, quiet = meanings_differ(ops, n), rule_says_quiet(ops)
    caught, job = run_and_catch(qc, path, tmp_path, shots=24)
    assert not (differ and quiet)
    if differ:
        assert caught, "the meanings differ, yet the run said nothing"
    if quiet:
        assert caught == [], caught
    # The reference's per-qubit meaning is the run's.
    assert set(job.result().get_counts()) <= per_qubit_support(ops, n)


@pytest.mark.parametrize("seed", API_SEEDS)
def test_random_api_circuits_warn_whenever_the_meanings_can_differ(seed, tmp_path):
    qc, ops, n = random_api_case(seed)
    check_case(qc, ops, n, RUN_PATHS[seed % len(RUN_PATHS)], tmp_path)


OWN_FIXED = list(range(60))
UNHELD_FIXED = list(range(100))


@pytest.mark.parametrize("seed", sweep_beyond(OWN_FIXED + fresh_seeds(8, __name__ + ":own"), 3))
def test_a_gate_on_a_register_of_its_own_circuit_warns_whenever_the_meanings_can_differ(
        seed, tmp_path):
    desc = random_own_register_description(seed)
    n = desc["k"]
    check_case(build(desc), flatten(desc, list(range(n)), list(range(n))), n,
               RUN_PATHS[seed % len(RUN_PATHS)], tmp_path)


@pytest.mark.parametrize("seed", sweep_beyond(UNHELD_FIXED + fresh_seeds(8, __name__ + ":unheld"),
                                             3))
def test_a_condition_on_a_register_no_circuit_holds_warns_whenever_the_meanings_can_differ(
        seed, tmp_path):
    desc = random_unheld_register_description(seed)
    n = desc["k"]
    qc, ops = build(desc), flatten(desc, list(range(n)), list(range(n)))
    for form in FORMS:
        check_case(as_form(qc, form), ops, n, RUN_PATHS[seed % len(RUN_PATHS)], tmp_path)


@pytest.mark.parametrize("seed", QASM_SEEDS)
def test_random_qasm_programs_warn_whenever_the_meanings_can_differ(seed, tmp_path):
    text, ops, n = random_qasm_case(seed)
    header = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
    if seed % 2:
        qc = vl.QuantumCircuit.from_qasm_str(header + text)
    else:
        path = tmp_path / "prog.qasm"
        path.write_text(header + text)
        qc = vl.QuantumCircuit.from_qasm_file(str(path))
    check_case(qc, ops, n, RUN_PATHS[seed % len(RUN_PATHS)], tmp_path)


def bit_conditions_only(desc):
    """The description with each register condition made one on the register's first bit, and
    none on a register further out, so that its text can more often be written."""
    starts = np.cumsum([0] + desc["cregs"])

    def on_a_bit(cond):
        if cond is None or cond[0] == "bit":
            return cond
        return ("bit", int(starts[cond[1]]), cond[2] & 1) if cond[0] == "reg" else None

    ops = []
    for op in desc["ops"]:
        if op[0] == "x":
            op = ("x", op[1], on_a_bit(op[2]))
        elif op[0] == "measure":
            op = ("measure", op[1], op[2], on_a_bit(op[3]))
        elif op[0] == "box":
            op = ("box", bit_conditions_only(op[1]), op[2], op[3], on_a_bit(op[4]), op[5])
        ops.append(op)
    return dict(desc, ops=ops)


WRITTEN_KINDS = {
    "api": lambda seed: bit_conditions_only(random_api_description(seed)),
    "own": random_own_register_description,
    "unheld": random_unheld_register_description,
    "trip": random_round_trip_description,
}


def written_case(kind, seed):
    """A random circuit of one of the sweeps above, its text (None where it cannot be
    written), the warnings qasm() gave, and the reference's terms."""
    desc = WRITTEN_KINDS[kind](seed)
    n = desc["k"]
    qc = build(desc)
    try:
        text, caught = qasm_and_catch(qc)
    except RuntimeError:  # what OpenQASM cannot say: conditions inside a conditioned box, ...
        text, caught = None, []
    return qc, text, caught, flatten(desc, list(range(n)), list(range(n))), n


# A box's reading as a run's or a text's warning names it: "a condition on box 'b' reads c[0]".
BOX_READING = re.compile(r"a condition (?:on|in) (?:box '[^']*'|a box) reads [^,]+")

@pytest.mark.parametrize("kind, seed", sweep_beyond(
    [("api", seed) for seed in FIXED + fresh_seeds(8, __name__ + ":text")]
    + [("own", seed) for seed in OWN_FIXED + fresh_seeds(8, __name__ + ":own text")]
    + [("unheld", seed) for seed in UNHELD_FIXED + fresh_seeds(8, __name__ + ":unheld text")]
    + [("trip", seed) for seed in FIXED + fresh_seeds(8, __name__ + ":round trip")], 3))
def test_a_random_circuit_written_as_text_warns_where_the_text_reads_another_bit(kind, seed):
    qc, text, caught, ops, n = written_case(kind, seed)
    # Where testing a block's condition again on each of its lines would change what the text
    # means, no text is written.
    if differs_when_tested_again(ops, n):
        assert text is None
    if text is None:
        return
    # The text tests each condition at the bits of the qubits the run tests: where, with
    # classical bits, it thus means something else than the program, qasm() says so once, and
    # where every condition reads the bits of the qubits it tests, nothing.
    if text_meaning_differs(ops, n):
        assert len(caught) == 1
    if text_reads_as_program(ops):
        assert caught == []
    # A box's reading the run names is the text's too.
    run_caught = run_and_catch(qc)[0]
    in_run = set(BOX_READING.findall(run_caught[0])) if run_caught else set()
    in_text = set(BOX_READING.findall(caught[0])) if caught else set()
    assert bool(caught) >= bool(in_run)
    if caught and " more. To have them alike" not in caught[0]:
        assert in_run <= in_text
    # Read back, the text runs with the circuit's meaning, and its conditions read what the
    # text tests: nothing reads otherwise there.
    again = vl.QuantumCircuit.from_qasm_str(text)
    again_caught, job = run_and_catch(again, shots=24)
    assert set(job.result().get_counts()) <= per_qubit_support(ops, n)
    assert not (again_caught and BOX_READING.search(again_caught[0]))
    assert qasm_and_catch(again)[1] == []


# A focused family: a box conditioned on a register (or a bit) of the circuit it is placed in
# measures one of its qubits, any, into one of its bits, any, which the condition may read,
# mostly with lines after it; beside it, usual boxes. Its text, line by line, tests the
# condition again after that measure.

def random_measure_under_condition_description(seed):
    """A host that measures each qubit into its own bit, then, in any order, the box above
    (alone or in a middle box placed on a permutation of the host's qubits and their bits), a
    box without a condition that measures qubits into their own bits, and a box under a
    condition that only turns qubits; then each qubit measured into its own bit."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 5))
    cregs = random_sizes(rng, n)

    def turns(k):
        return [("ry", q, float(rng.uniform(0.3, 2.8))) for q in range(k) if rng.random() < 0.7]

    def permutation(k):
        return [int(x) for x in rng.permutation(k)]

    def register_cond(out):
        i = int(rng.integers(len(cregs)))
        value = int(rng.integers(2 ** cregs[i]))
        return ("out", 1, i, value) if out else ("reg", i, value)

    size = int(rng.integers(1, n + 1))
    qubits = permutation(n)[:size]
    bits = list(qubits) if rng.random() < 0.6 else permutation(n)[:size]
    wrapped = rng.random() < 0.3
    around = permutation(n) if wrapped else list(range(n))
    cond = register_cond(wrapped) if rng.random() < 0.75 else (
        "bit", int(rng.integers(n)), int(rng.integers(2)))
    q, b = int(rng.integers(size)), int(rng.integers(size))
    if cond[0] != "bit" and rng.random() < 0.5:
        # Mostly a qubit the condition does not test, into a bit it reads, where there is one.
        start = sum(cregs[:cond[-2]])
        tested = range(start, start + cregs[cond[-2]])
        q = next((i for i in rng.permutation(size) if around[qubits[i]] not in tested), q)
        b = next((i for i in rng.permutation(size) if around[bits[i]] in tested), b)
    measure = ("measure", int(q), int(b), None)
    if rng.random() < 0.3:  # in a box of its own inside
        measure = ("box", {"k": size, "cregs": random_sizes(rng, size), "ops": [measure]},
                   permutation(size), permutation(size), None,
                   BOX_FORMS[int(rng.integers(len(BOX_FORMS)))])
    after = []
    for _ in range(int(rng.integers(0, 3))):
        q, roll = int(rng.integers(size)), rng.random()
        after.append(("x", q, None) if roll < 0.4 else ("h", q) if roll < 0.6 else
                     ("reset", q) if roll < 0.75 else ("ry", q, float(rng.uniform(0.3, 2.8))))
    inner = {"k": size, "cregs": random_sizes(rng, size), "ops": turns(size) + [measure] + after}
    box = ("box", inner, qubits, bits, cond, ["append_gate", "compose_gate"][int(rng.integers(2))])
    if wrapped:
        box = ("box", {"k": n, "cregs": random_sizes(rng, n), "ops": [box]}, around, around,
               None, BOX_FORMS[int(rng.integers(len(BOX_FORMS)))])
    boxes = [box]
    if rng.random() < 0.5:
        k = int(rng.integers(1, n + 1))
        at = permutation(n)[:k]
        ops = turns(k) + [("measure", q, q, None) for q in range(k) if rng.random() < 0.6] + [
            ("x", int(rng.integers(k)), None)]
        boxes.append(("box", {"k": k, "cregs": random_sizes(rng, k), "ops": ops}, at, at, None,
                      ["append_gate", "compose_gate", "compose_circuit"][int(rng.integers(3))]))
    if rng.random() < 0.5:
        k = int(rng.integers(1, n + 1))
        at = permutation(n)[:k]
        boxes.append(("box", {"k": k, "cregs": random_sizes(rng, k),
                              "ops": turns(k) + [("x", int(rng.integers(k)), None)]}, at, at,
                      register_cond(False), "append_gate"))
    ops = [("ry", q, float(rng.uniform(0.3, 2.8))) for q in range(n)]
    ops += [("measure", q, q, None) for q in range(n)]
    ops += [boxes[i] for i in rng.permutation(len(boxes))]
    ops += [("measure", q, q, None) for q in range(n)]
    return {"k": n, "cregs": cregs, "ops": ops}


def text_outcomes(text):
    """What the text means to a standard OpenQASM reader, in the reference's terms: {the bits
    written, the last first: the summed state of the shots that end with them}."""
    result = {}
    for p, state, bits in StandardReader(text, lenient=True).run():
        key = "".join(str(b) for b in reversed(sum(bits.values(), [])) if b != -1)
        psi = state.vector()
        result[key] = result.get(key, 0) + p * np.outer(psi, psi.conj())
    return {k: v for k, v in result.items() if np.trace(v).real > 1e-12}


def measured_case(seed):
    """A circuit of the family, its text and qasm()'s warnings (text None where refused, with
    the reason), and the reference's terms."""
    desc = random_measure_under_condition_description(seed)
    n = desc["k"]
    qc = build(desc)
    try:
        text, caught = qasm_and_catch(qc)
        refused = None
    except RuntimeError as error:
        text, caught, refused = None, [], str(error)
    return qc, text, caught, refused, flatten(desc, list(range(n)), list(range(n))), n


TESTED_AGAIN = "would be tested again after a measure inside it changed its bits"
MEASURED_FIXED = list(range(200))


@pytest.mark.parametrize("seed", sweep_beyond(
    MEASURED_FIXED + fresh_seeds(40, __name__ + ":measure under condition"), 3))
def test_a_text_that_tests_a_condition_again_after_a_measure_changed_its_bits_is_refused(seed):
    qc, text, caught, refused, ops, n = measured_case(seed)
    usual = text_reads_as_program(ops) and conditions_found_unchanged(ops)
    if usual:
        assert refused is None and caught == []
    if refused is not None:
        assert TESTED_AGAIN in refused and not usual
        return
    assert not differs_when_tested_again(ops, n)
    # Read by a standard reader, with classical bits, the text means what the program means,
    # or qasm() said once that it reads other bits.
    if outcomes_differ(text_outcomes(text), outcomes(ops, n, False)):
        assert len(caught) == 1
    # Read back here, it runs as the circuit does.
    _, job = run_and_catch(vl.qasm2().loads(text), shots=24)
    assert set(job.result().get_counts()) <= per_qubit_support(ops, n)


def conditioned_blocks(ops):
    for op in ops:
        if op[0] == "block":
            if op[1] is not None:
                yield op
            yield from conditioned_blocks(op[2])


def only_untested_qubits_measured(ops):
    """Whether every measure inside a conditioned block measures a qubit its condition does not
    test: the measures a look at the measured qubit alone lets through."""
    for op in ops:
        if op[0] != "block":
            continue
        if op[1] is not None:
            tested = {t for _, t in op[1][1]}
            if any(line[0] == "m" and line[1] in tested for line in as_text_lines(op[2])):
                return False
        if not only_untested_qubits_measured(op[2]):
            return False
    return True


@pytest.mark.sweep
def test_the_measure_under_condition_seeds_cover_every_answer():
    tally = {"refused": 0, "refused_measuring_only_untested_qubits": 0, "usual": 0,
             "warned": 0, "written_quiet_with_a_measure_under_its_condition": 0}
    for seed in MEASURED_FIXED:
        _, text, caught, refused, ops, n = measured_case(seed)
        tally["refused"] += refused is not None
        tally["refused_measuring_only_untested_qubits"] += refused is not None and (
            only_untested_qubits_measured(ops) and differs_when_tested_again(ops, n))
        tally["usual"] += text_reads_as_program(ops) and conditions_found_unchanged(ops)
        tally["warned"] += bool(caught)
        tally["written_quiet_with_a_measure_under_its_condition"] += (
            text is not None and not caught and any(
                line[0] == "m" for block in conditioned_blocks(ops)
                for line in as_text_lines(block[2])))
    assert min(tally.values()) >= 10, tally


@pytest.mark.sweep
def test_the_fixed_seeds_cover_every_answer():
    """The sweeps above are not vacuous: both answers come up, in boxes of every form too."""
    tally = {"api_differ": 0, "api_quiet": 0, "box_differ": 0, "qasm_differ": 0, "qasm_quiet": 0,
             "circuit_box_differ": 0, "circuit_box_quiet": 0, "gate_condition_past_width": 0,
             "read_in_a_conditional_box_quiet": 0, "register_further_out_differ": 0,
             "register_further_out_quiet": 0, "own_register_apart_differ": 0,
             "own_register_quiet": 0, "own_register_alone_differ": 0,
             "own_register_alone_quiet": 0, "text_warns": 0, "text_quiet": 0,
             "text_differs_where_the_circuit_does_not": 0, "unheld_differ": 0,
             "unheld_quiet": 0, "unheld_nested_differ": 0, "unheld_in_a_box_differ": 0}
    for seed in FIXED:
        desc = random_api_description(seed)
        n = desc["k"]
        ops = flatten(desc, list(range(n)), list(range(n)))
        differ, quiet = meanings_differ(ops, n), rule_says_quiet(ops)
        tally["api_differ"] += differ
        tally["api_quiet"] += quiet
        # Differing only through a box's placement: each measure on its own bit.
        flat = flatten_measures(ops)
        tally["box_differ"] += differ and all(q == b for q, b in flat)
        # Circuits placed as boxes, with a condition inside.
        circuit_boxes = [box for box in boxes_of(desc)
                         if box[5].endswith(("circuit", "whole")) and conditions_of(box[1])]
        tally["circuit_box_differ"] += differ and bool(circuit_boxes)
        tally["circuit_box_quiet"] += quiet and bool(circuit_boxes)
        tally["gate_condition_past_width"] += any(
            box[4] is not None and box[4][0] == "bit" and box[4][1] >= box[1]["k"]
            for box in boxes_of(desc))
        tally["read_in_a_conditional_box_quiet"] += quiet and any(
            box[4] is not None and conditions_of(box[1]) for box in boxes_of(desc))
        further_out = any(cond[0] == "out" for cond in conditions_of(desc))
        tally["register_further_out_differ"] += differ and further_out
        tally["register_further_out_quiet"] += quiet and further_out
        own = [box for box in boxes_of(desc) if box[4] is not None and box[4][0] == "own"]
        tally["own_register_apart_differ"] += differ and any(
            box[2][b] != box[3][b] for box in own for b in range(box[1]["k"]))
        tally["own_register_quiet"] += quiet and bool(own)
        text, ops, n = random_qasm_case(seed)
        tally["qasm_differ"] += meanings_differ(ops, n)
        tally["qasm_quiet"] += rule_says_quiet(ops)
    for kind, seed in ([("api", seed) for seed in FIXED] + [("own", seed) for seed in OWN_FIXED]
                       + [("unheld", seed) for seed in UNHELD_FIXED]
                       + [("trip", seed) for seed in FIXED]):
        _, text, caught, ops, n = written_case(kind, seed)
        tally["text_warns"] += bool(caught)
        tally["text_quiet"] += text is not None and not caught
        # The gap a run cannot show: only the text means something else.
        tally["text_differs_where_the_circuit_does_not"] += text is not None and (
            text_meaning_differs(ops, n) and not meanings_differ(ops, n))
    for seed in UNHELD_FIXED:
        desc = random_unheld_register_description(seed)
        n = desc["k"]
        ops = flatten(desc, list(range(n)), list(range(n)))
        differ = meanings_differ(ops, n)
        tally["unheld_differ"] += differ
        tally["unheld_quiet"] += rule_says_quiet(ops)
        box = next(op for op in desc["ops"] if op[0] == "box")
        tally["unheld_nested_differ"] += differ and box[4] is None and box[1]["ops"][-1][0] == "box"
        tally["unheld_in_a_box_differ"] += differ and all(b[4] is None for b in boxes_of(desc))
    for seed in OWN_FIXED:
        desc = random_own_register_description(seed)
        n = desc["k"]
        ops = flatten(desc, list(range(n)), list(range(n)))
        tally["own_register_alone_differ"] += meanings_differ(ops, n)
        tally["own_register_alone_quiet"] += rule_says_quiet(ops)
    assert min(tally.values()) >= 10, tally


def flatten_measures(ops):
    found = []
    for op in ops:
        if op[0] == "m":
            found.append((op[1], op[2]))
        elif op[0] == "block":
            found.extend(flatten_measures(op[2]))
    return found
