import math
import os
import random
import re

import pytest
import wcwidth
from conftest import fresh_seeds

pi = math.pi


def circuit(vl, qubits, clbits, qname="q", cname="c"):
    return vl.QuantumCircuit(vl.QuantumRegister(qubits, qname), vl.ClassicalRegister(clbits, cname))


@pytest.fixture
def drawn(capsys):
    """Draws a circuit and returns the printed rows."""

    def draw(qc, **kwargs):
        capsys.readouterr()
        assert qc.draw(**kwargs) is None
        out = capsys.readouterr().out
        assert out.endswith("\n")
        return out[:-1].split("\n")

    return draw


BELL = [
    "       ┌───┐     ┌───┐      ",
    "q[0]: ■┤ H ├──■──┤ M ├───── ",
    "       └───┘┌─┴─┐└─╥─┘┌───┐ ",
    "q[1]: ■─────┤ X ├──║──┤ M ├ ",
    "            └───┘  ║  └─╥─┘ ",
    "c: 2/ ■════════════╩════╩══ ",
    "                   0    1   ",
]

FOLDED = [
    "       ┌───┐     ┌───┐»",
    "q[0]: ■┤ H ├──■──┤ T ├»",
    "       ├───┤┌─┴─┐└───┘»",
    "q[1]: ■┤ X ├┤ X ├─────»",
    "       └───┘└───┘     »",
    "c: 2/ ■═══════════════»",
    "                      »",
    "«       ┌───┐      ",
    "«q[0]: ■┤ M ├───── ",
    "«       └─╥─┘┌───┐ ",
    "«q[1]: ■──║──┤ M ├ ",
    "«         ║  └─╥─┘ ",
    "«c: 2/ ■══╩════╩══ ",
    "«         0    1   ",
]

CONDITIONS = [
    "       ┌──────────┐        ┌─────┐                   ╎             ",
    "q[0]: ■┤ RX(pi/2) ├────────┤ |0> ├───────────────────╎──────────── ",
    "       └──────────┘┌───┐   └─────┘┌────────────────┐ ╎ ┌───┐       ",
    "q[1]: ■────────────┤ X ├──────────┤ delay[100] ns  ├─╎─┤ M ├────── ",
    "                   └─┬─┘          └────────────────┘ ╎ └─╥─┘1      ",
    "c: 2/ ■══════════════╧═══════════════════════════════════╩════════ ",
    "                     c == 1                              c[0] == 1 ",
]

MULTI_QUBIT = [
    "       ┌───┐                           ┌─────────┐ ",
    "q[0]: ■┤ X ├──■───╳──■──────────╳───■──┤0        ├ ",
    "       └─┬─┘┌─┴─┐ │  │ZZ(pi/2)  │   │  │         │ ",
    "q[1]: ■──│──┤ X ├─│──■──────────■───■──┤  Iswap  ├ ",
    "         │  └─┬─┘ │             │ ┌─┴─┐│         │ ",
    "q[2]: ■──■────■───╳─────────────╳─┤ X ├┤1        ├ ",
    "                                  └───┘└─────────┘ ",
    "c: 3/ ■═══════════════════════════════════════════ ",
    "                                                   ",
]


def bell(vl):
    qc = circuit(vl, 2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure(0, 0)
    qc.measure(1, 1)
    return qc


def folding(vl):
    qc = circuit(vl, 2, 2)
    qc.h(0)
    qc.x(1)
    qc.cx(0, 1)
    qc.t(0)
    qc.measure(0, 0)
    qc.measure(1, 1)
    return qc


def conditions(vl):
    c = vl.ClassicalRegister(2, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(2, "q"), c)
    qc.rx(pi / 2, 0)
    qc.x(1).c_if(c, 1)
    qc.reset(0)
    qc.delay(100, 1, "ns")
    qc.barrier([0, 1])
    qc.measure(1, 1).c_if(0, 1)
    return qc


def multi_qubit(vl):
    qc = circuit(vl, 3, 3)
    qc.cx(2, 0)
    qc.ccx(0, 2, 1)
    qc.swap(0, 2)
    qc.rzz(pi / 2, 0, 1)
    qc.cswap(1, 0, 2)
    qc.mcx([0, 1], 2)
    qc.iswap(0, 2)
    return qc


@pytest.mark.parametrize(
    "build,kwargs,rows",
    [
        (bell, {}, BELL),
        (folding, {"fold": 30}, FOLDED),
        (conditions, {}, CONDITIONS),
        (multi_qubit, {}, MULTI_QUBIT),
    ],
    ids=["bell", "fold", "conditions", "multi-qubit"],
)
def test_worked_drawings(vl, drawn, build, kwargs, rows):
    assert drawn(build(vl), **kwargs) == rows


def test_hidden_barriers_take_no_columns(vl, drawn):
    # The barrier columns 52 to 54 disappear; everything after moves left.
    assert drawn(conditions(vl), plot_barriers=False) == [r[:52] + r[55:] for r in CONDITIONS]


def test_unused_arguments_change_nothing(vl, drawn):
    qc = conditions(vl)
    assert drawn(qc, output="mpl", scale=3.0, style={"a": 1}, interactive=True,
                 reverse_bits=True, justify="right", vertical_compression="high",
                 idle_wires=False, with_layout=False, initial_state=True, cregbundle=False,
                 wire_order=(1, 0)) == CONDITIONS


@pytest.mark.parametrize(
    "kwargs",
    [{"style": None}, {"fold": 2**31}, {"fold": 1.5}, {"wire_order": "01"}, {"filename": None}],
)
def test_arguments_are_converted_as_typed(vl, capsys, kwargs):
    with pytest.raises(TypeError):
        bell(vl).draw(**kwargs)
    assert capsys.readouterr().out == ""


def test_signature_and_docstring(vl):
    doc = vl.QuantumCircuit.draw.__doc__
    assert doc.splitlines()[0] == (
        "draw(self: VelorinLib.QuantumCircuit, output: str = 'text', scale: float = 1.0, "
        "filename: str | bytes | os.PathLike[str] | os.PathLike[bytes] = '', style: dict = {}, "
        "interactive: bool = False, "
        "plot_barriers: bool = True, reverse_bits: bool = False, justify: str = 'left', "
        "vertical_compression: str = 'medium', idle_wires: bool = True, "
        "with_layout: bool = True, fold: int = 80, initial_state: bool = False, "
        "cregbundle: bool = True, wire_order: List[int] = []) -> None"
    )
    assert "Draws the quantum circuit" in doc


# Each gate kind and the box it draws on its (target) wire row, after the labels.
ONE_QUBIT = [
    ("h", (), "┤ H ├"),
    ("x", (), "┤ X ├"),
    ("y", (), "┤ Y ├"),
    ("z", (), "┤ Z ├"),
    ("s", (), "┤ S ├"),
    ("t", (), "┤ T ├"),
    ("i", (), "┤ I ├"),
    ("id", (), "┤ I ├"),
    ("tdg", (), "┤ Tdg ├"),
    ("sdg", (), "┤ Sdg ├"),
    ("sx", (), "┤ Sx ├"),
    ("sxdg", (), "┤ Sxdg ├"),
    ("reset", (), "┤ |0> ├"),
    ("p", (pi / 2,), "┤ P(pi/2)  ├"),
    ("rx", (pi / 2,), "┤ RX(pi/2) ├"),
    ("ry", (pi,), "┤ RY(pi) ├"),
    ("rz", (-pi / 4,), "┤ RZ(-pi/4)  ├"),
    ("u", (pi, pi / 2, 0), "┤ U(pi, pi/2, 0) ├"),
    ("r", (pi, 0), "┤ R(pi, 0) ├"),
    ("rv", (0.5, 0, 0), "┤ Rv(0.500000, 0, 0) ├"),
    ("u0", (2,), "┤ U0(2.000000) ├"),
    ("u1", (pi,), "┤ U1(pi) ├"),
    ("u2", (0, pi), "┤ U2(0, pi)  ├"),
]

# Boxes of controlled gates are odd in width, so the link meets their middle.
CONTROLLED = [
    ("cx", (), "┤ X ├"),
    ("cnot", (), "┤ X ├"),
    ("cy", (), "┤ Y ├"),
    ("cz", (), "┤ Z ├"),
    ("ch", (), "┤ H ├"),
    ("cp", (pi,), "┤ P(pi) ├"),
    ("crx", (pi / 2,), "┤ RX(pi/2)  ├"),
    ("cry", (pi / 3,), "┤ RY(pi/3)  ├"),
    ("crz", (pi / 4,), "┤ RZ(pi/4)  ├"),
    ("cs", (), "┤ S ├"),
    ("csdg", (), "┤ Sdg ├"),
    ("csx", (), "┤ Sx  ├"),
    ("cu", (pi, 0, 0, 0), "┤ U(pi, 0, 0, 0)  ├"),
    ("cu1", (pi,), "┤ U1(pi)  ├"),
    ("cu3", (pi, 0, 0), "┤ U3(pi, 0, 0)  ├"),
]

# Two-qubit boxes show their text on the gap row between the operands.
TWO_QUBIT_BOXES = [
    ("dcx", (), "│  Dcx  │"),
    ("ecr", (), "│  Ecr  │"),
    ("iswap", (), "│  Iswap  │"),
    ("rxx", (pi / 2,), "│  RXX(pi/2)  │"),
    ("ryy", (pi / 2,), "│  RYY(pi/2)  │"),
    ("rzx", (pi / 2,), "│  RZX(pi/2)  │"),
    ("rzz", (pi / 2,), " │ZZ(pi/2)"),
    ("swap", (), " │"),
]


@pytest.mark.parametrize("method,angles,box", ONE_QUBIT, ids=[m for m, _, _ in ONE_QUBIT])
def test_one_qubit_labels(vl, drawn, method, angles, box):
    qc = circuit(vl, 1, 1)
    getattr(qc, method)(*angles, 0)
    rows = drawn(qc)
    assert rows[1] == "q[0]: ■" + box + " "
    width = len(box)
    assert rows[0] == " " * 7 + "┌" + "─" * (width - 2) + "┐ "
    assert rows[3] == "c: 1/ ■" + "═" * width + " "


@pytest.mark.parametrize("method,angles,box", CONTROLLED, ids=[m for m, _, _ in CONTROLLED])
def test_controlled_labels(vl, drawn, method, angles, box):
    qc = circuit(vl, 2, 2)
    getattr(qc, method)(*angles, 0, 1)
    rows = drawn(qc)
    width = len(box)
    middle = width // 2
    assert width % 2 == 1
    assert rows[3] == "q[1]: ■" + box + " "
    assert rows[1] == "q[0]: ■" + "─" * middle + "■" + "─" * middle + " "
    assert rows[2] == " " * 7 + "┌" + "─" * (middle - 1) + "┴" + "─" * (middle - 1) + "┐ "


@pytest.mark.parametrize("method,angles,text", TWO_QUBIT_BOXES,
                         ids=[m for m, _, _ in TWO_QUBIT_BOXES])
def test_two_qubit_labels(vl, drawn, method, angles, text):
    qc = circuit(vl, 2, 2)
    getattr(qc, method)(*angles, 0, 1)
    assert drawn(qc)[2][7:].rstrip() == text


def test_measure_and_delay_labels(vl, drawn):
    qc = circuit(vl, 1, 1)
    qc.measure(0, 0)
    qc.delay(3, 0, "s")  # beyond 32 bits of nanoseconds
    qc.delay(100, 0, "ns")
    rows = drawn(qc)
    assert rows[1] == "q[0]: ■┤ M ├┤ delay[3000000000] ns ├┤ delay[100] ns  ├ "
    width = 5 + 24 + 18
    assert rows[3] == "c: 1/ ■══╩" + "═" * (width - 3) + " "
    assert rows[4] == " " * 9 + "0" + " " * (width - 2)


@pytest.mark.parametrize(
    "first,second,rows",
    [
        ("h", "h", ["┌───┐┌───┐", "┤ H ├┤ H ├", "└───┘└───┘"]),
        # The narrower box's wire runs on to the group's end and one column beyond.
        ("h", "tdg", ["┌───┐", "┤ H ├───", "├───┴─┐", "┤ Tdg ├", "└─────┘"]),
        ("tdg", "h", ["┌─────┐", "┤ Tdg ├", "├───┬─┘", "┤ H ├───", "└───┘"]),
    ],
)
def test_gate_groups_join_borders(vl, drawn, first, second, rows):
    qc = circuit(vl, 2, 2)
    getattr(qc, first)(0)
    getattr(qc, second)(0 if first == second else 1)
    drawing = [r[7:].rstrip(" ") for r in drawn(qc)]
    assert drawing[: len(rows)] == rows


def test_barrier_closes_a_group_even_when_hidden(vl, drawn):
    qc = circuit(vl, 2, 2)
    qc.h(0)
    qc.barrier([0, 1])
    qc.h(1)
    rows = drawn(qc, plot_barriers=False)
    assert rows[1] == "q[0]: ■┤ H ├───── "
    assert rows[3] == "q[1]: ■─────┤ H ├ "


TOFFOLIS = {
    "controls above": ((0, 1, 2), ["     ", "──■──", "  │  ", "──■──", "┌─┴─┐", "┤ X ├", "└───┘"]),
    "controls below": ((1, 2, 0), ["┌───┐", "┤ X ├", "└─┬─┘", "──■──", "  │  ", "──■──", "     "]),
    "target between": ((0, 2, 1), ["     ", "──■──", "┌─┴─┐", "┤ X ├", "└─┬─┘", "──■──", "     "]),
}


@pytest.mark.parametrize("qubits,rows", TOFFOLIS.values(), ids=TOFFOLIS.keys())
def test_toffoli_shows_one_box_and_two_marks(vl, drawn, qubits, rows):
    qc = circuit(vl, 3, 3)
    qc.ccx(*qubits)
    assert [r[7:12] for r in drawn(qc)[:7]] == rows


def test_multi_controlled_with_controls_on_both_sides(vl, drawn):
    qc = circuit(vl, 4, 4)
    qc.mcx([1, 2, 3], 0)  # every control below: nearest first
    qc.mcp(pi, [0, 3], 1)
    qc.ccz(0, 3, 1)
    rows = [r[7:] for r in drawn(qc)]
    assert rows[:9] == [
        "┌───┐             ",
        "┤ X ├────■─────■─ ",
        "└─┬─┘┌───┴───┐ │  ",
        "──■──┤ P(pi) ├─■─ ",
        "  │  └───┬───┘ │  ",
        "──■──────│─────│─ ",
        "  │      │     │  ",
        "──■──────■─────■─ ",
        "                  ",
    ]


def test_condition_texts_and_links(vl, drawn):
    a, b = vl.ClassicalRegister(2, "a"), vl.ClassicalRegister(2, "b")
    qc = vl.QuantumCircuit(vl.QuantumRegister(4, "q"), a, b)
    qc.ccx(0, 3, 1).c_if(3, 1)  # bit 3 is b[1]; the link crosses q[2]
    qc.cx(3, 1).c_if(a, 2**64 - 1)  # shown as an unsigned number
    qc.swap(0, 2).c_if(b, 2)
    qc.measure(2, 3)  # the global index of b[1]
    qc.measure(3, 0).c_if(1, 1)  # index beside the box, condition below the wire
    assert drawn(qc) == [
        "                                                                      ",
        "q[0]: ■──■────────────────────────────────────╳────────────────────── ",
        "       ┌─┴─┐      ┌───┐                       │                       ",
        "q[1]: ■┤ X ├──────┤ X ├───────────────────────│────────────────────── ",
        "       └─┬─┘      └─┬─┘                       │      ┌───┐            ",
        "q[2]: ■──│──────────│─────────────────────────╳──────┤ M ├─────────── ",
        "         │          │                         │      └─╥─┘┌───┐       ",
        "q[3]: ■──■──────────■─────────────────────────│────────║──┤ M ├────── ",
        "         │          │                         │        ║  └─╥─┘0      ",
        "a: 4/ ■══╧══════════╧═════════════════════════╧════════╩════╩════════ ",
        "         b[1] == 1  a == 18446744073709551615 b == 2   3    a[1] == 1 ",
    ]


def test_condition_on_a_bit_outside_every_register(vl, capsys):
    qc = circuit(vl, 2, 2)
    qc.x(0).c_if(7, 1)
    with pytest.raises(RuntimeError, match="^Invalid Classical Bit Index: 7$"):
        qc.draw()
    assert capsys.readouterr().out == ""


def test_condition_wider_than_box_extends_the_wire(vl, drawn):
    reg = vl.ClassicalRegister(1, "register")
    qc = vl.QuantumCircuit(vl.QuantumRegister(1, "q"), reg)
    qc.h(0).c_if(reg, 1)
    rows = drawn(qc)
    # The box is 5 wide, the text "register == 1" 13: the column is 2 + 13.
    assert rows[1] == "q[0]:        ■┤ H ├────────── "
    assert rows[2] == "              └─┬─┘           "
    assert rows[3] == "register: 1/ ■══╧════════════ "
    assert rows[4] == "                register == 1 "


def test_empty_circuit(vl, drawn):
    rows = drawn(circuit(vl, 2, 2))
    assert rows == [
        "        ",
        "q[0]: ■ ",
        "        ",
        "q[1]: ■ ",
        "        ",
        "c: 2/ ■ ",
        "        ",
    ]


def test_circuit_without_clbits_draws_no_classical_marks(vl, drawn):
    qc = vl.QuantumCircuit(3, 0)
    qc.h(0)
    qc.measure(1, 1)
    qc.x(2).c_if(0, 1)
    qc.cx(0, 2).c_if(1, 1)
    qc.ccx(0, 1, 2).c_if(1, 1)
    rows = drawn(qc)
    assert len(rows) == 2 * 3 + 1
    start = rows[1].index("■") + 1
    assert [r[start:] for r in rows] == [
        "┌───┐                     ",
        "┤ H ├────────────■────■── ",
        "└───┘┌───┐       │    │   ",
        "─────┤ M ├───────│────■── ",
        "     └───┘┌───┐┌─┴─┐┌─┴─┐ ",
        "──────────┤ X ├┤ X ├┤ X ├ ",
        "          └───┘└───┘└───┘ ",
    ]


@pytest.mark.parametrize("fold", [-1, -7, 0, 1, 9, 10])
def test_folds_that_never_fold(vl, drawn, fold):
    qc = circuit(vl, 2, 2)
    for _ in range(40):
        qc.cx(0, 1)
    rows = drawn(qc, fold=fold)
    assert len(rows) == 5 + 2
    assert len(rows[1]) == 7 + 40 * 5 + 1
    assert not any("»" in r or "«" in r for r in rows)


@pytest.mark.parametrize("fold", [11, 12, 16, 19, 25, 40, 80, 200])
def test_every_page_is_framed(vl, drawn, fold):
    qc = circuit(vl, 3, 3)
    for i in range(30):
        qc.h(i % 3)
        qc.cx(i % 3, (i + 1) % 3)
        qc.tdg((i + 2) % 3)
    qc.measure(0, 0)
    rows = drawn(qc, fold=fold)
    assert len(rows) % 9 == 0
    pages = [rows[i:i + 9] for i in range(0, len(rows), 9)]
    assert len(pages) > 1
    for number, page in enumerate(pages):
        assert len({len(r) for r in page}) == 1
        if number < len(pages) - 1:
            assert all(r.endswith("»") for r in page)
        if number > 0:
            assert all(r.startswith("«") for r in page)
            assert page[1].startswith("«q[0]: ■")
            assert page[7].startswith("«c: 3/ ■")
    assert pages[-1][8].rstrip().endswith("0")  # the last measurement lands on the last page


def test_idle_wires_draws_the_same(vl, drawn):
    assert drawn(multi_qubit(vl), idle_wires=False) == MULTI_QUBIT


def test_file_holds_the_rows_as_utf16le(vl, drawn, tmp_path):
    path = tmp_path / "bell.txt"
    path.write_bytes(b"old content that is longer than nothing")
    rows = drawn(folding(vl), fold=30, filename=str(path))
    assert rows == FOLDED
    data = path.read_bytes()
    assert data[:2] == b"\xff\xfe"
    assert data[2:] == "".join(r + "\r" for r in FOLDED).encode("utf-16-le")
    assert b"\n\x00" not in data


def test_file_with_text_beyond_the_basic_plane(vl, drawn, tmp_path):
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "é"), vl.ClassicalRegister(3, "c"))
    qc.ccx(0, 1, 2, label="g\U0001F600")
    path = tmp_path / "wide.txt"
    rows = drawn(qc, filename=str(path))
    assert rows[1] == "é[0]: ■┤0      ├ "
    assert rows[3] == "é[1]: ■┤1 g\U0001F600  ├ "
    assert path.read_bytes() == b"\xff\xfe" + "".join(r + "\r" for r in rows).encode("utf-16-le")


def test_file_holds_the_printed_rows_whatever_their_characters(vl, drawn, tmp_path):
    names = ["量", "e\u0301", "\U0001D465", "\U00010330", "\U0001F600", "ｑ"]
    qc = vl.QuantumCircuit(*[vl.QuantumRegister(1, n) for n in names], vl.ClassicalRegister(6, "c"))
    qc.ccx(0, 1, 2, label=JOINED + "e\u0301")
    qc.measure(3, 3)
    qc.h(4).c_if(vl.ClassicalRegister(1, "\U0001D465"), 1)
    path = tmp_path / "drawing.txt"
    rows = drawn(qc, filename=str(path))
    assert path.read_bytes() == b"\xff\xfe" + "".join(r + "\r" for r in rows).encode("utf-16-le")
    assert rows[1].startswith("量[0]: ■")
    assert rows[3].startswith("e\u0301[0]:  ■")
    check_one_width(rows)


def test_unopenable_file_prints_nothing(vl, capsys, tmp_path):
    qc = bell(vl)
    for bad in [tmp_path / "missing" / "x.txt", tmp_path]:
        with pytest.raises(RuntimeError) as info:
            qc.draw(filename=str(bad))
        assert str(info.value) == "Unable to open file for writing circuit"
        assert capsys.readouterr().out == ""
    assert not (tmp_path / "missing").exists()


def test_non_ascii_labels_and_names(vl, drawn):
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, "qé"), vl.ClassicalRegister(3, "ç"))
    qc.ccx(0, 1, 2, label="tofé")
    qc.ccx(0, 1, 2, label="g\U0001F600")  # a surrogate pair in the grid
    rows = drawn(qc)
    assert rows[1].startswith("qé[0]: ■┤0")
    assert "tofé" in rows[3] and "g\U0001F600" in rows[3]
    assert rows[7].startswith("ç: 3/  ■")
    # Every row has as many UTF-16 units; the emoji takes two.
    assert len({len(r.encode("utf-16-le")) for r in rows}) == 1


def test_bytes_that_are_not_utf8_draw_as_replacement(vl, drawn):
    qc = vl.QuantumCircuit(vl.QuantumRegister(1, b"q\xff"), vl.ClassicalRegister(1, "c"))
    qc.h(0)
    assert drawn(qc)[1] == "q\ufffd[0]: ■┤ H ├ "


def test_registers_label_every_wire(vl, drawn):
    qa, qb = vl.QuantumRegister(2, "qa"), vl.QuantumRegister(1, "b")
    anc = vl.AncillaRegister(2, "anc")
    empty = vl.QuantumRegister(0, "none")
    cr = vl.ClassicalRegister(1, "cr")
    qc = vl.QuantumCircuit(qa, empty, anc, qb, cr)  # registers renumbered, classical bits added
    qc.h(3)
    qc.cx(4, 0)
    rows = drawn(qc)
    labels = [r[: r.index("■")] for r in rows[1::2]]
    # Ancilla wires come after every quantum register; five classical bits
    # (one given, four added to match the qubits) share one wire. The added
    # register's name carries the process-wide register count, and the
    # longest name of all sizes the label area.
    names = re.findall(r"^[qc]reg (\w+)\[\d+\];$", qc.qasm(), re.M)
    assert names[:5] == ["qa", "none", "b", "anc", "cr"] and len(names) == 6
    width = max(map(len, names)) + 1 + 4
    assert labels == [name.ljust(width) for name in
                      ["qa[0]:", "qa[1]:", "b[0]:", "anc[0]:", "anc[1]:", "cr: 5/"]]
    assert rows[7][width + 1:width + 6] == "┤ H ├"
    # The same register objects serve a second circuit, numbered again.
    qc2 = vl.QuantumCircuit(qb, qa, vl.ClassicalRegister(3, "c2"))
    assert [r[: r.index("■")] for r in drawn(qc2)[1::2]] == [
        "b[0]:  ", "qa[0]: ", "qa[1]: ", "c2: 3/ "]


def test_ancilla_label_too_long_is_left_out(vl, drawn):
    # Labels are sized by the quantum and classical counts; an ancilla label
    # that does not fit leaves its label area blank.
    qc = vl.QuantumCircuit(vl.QuantumRegister(1, "q"), vl.AncillaRegister(12, "a"),
                           vl.ClassicalRegister(13, "c"))
    rows = drawn(qc)
    assert rows[1].startswith("q[0]:  ■")
    assert rows[21].startswith("a[9]:  ■")
    assert rows[23].startswith("a[10]: ■")
    assert rows[27].startswith("c: 13/ ■")


def test_composites_by_name(vl, drawn):
    qc = circuit(vl, 4, 4)
    qc.pauli([0, 2], "XZ")  # operand names label the operands
    qc.ccx(0, 1, 2, label="cCx")  # any case of ccx is a Toffoli
    qc.ccz(0, 1, 3)
    qc.cswap(3, 0, 1)
    qc.c3sqrtx(0, 1, 2, 3)
    qc.rc3x(0, 1, 2, 3)
    qc.mcrx(pi / 2, [0], 3)
    qc.mcx([0, 1, 2], 3, label="blk")  # any other name with controls: a box with marks
    assert drawn(qc) == [
        "       ┌─────────┐                                                      ",
        "q[0]: ■┤Z        ├──■───■──╳──────■─────────■──────────■──────────■──── ",
        "       │         │  │   │  │      │         │          │          │     ",
        "q[1]: ■┤  Pauli  ├──■───■──╳──────■─────────■──────────│──────────■──── ",
        "       │         │┌─┴─┐ │  │      │         │          │          │     ",
        "q[2]: ■┤X        ├┤ X ├─│──│──────■─────────■──────────│──────────■──── ",
        "       └─────────┘└───┘ │  │ ┌────┴────┐┌───┴───┐┌─────┴─────┐┌───┴───┐ ",
        "q[3]: ■─────────────────■──■─┤ C3sqrtx ├┤ Rc3x  ├┤ RX(pi/2)  ├┤0 blk  ├ ",
        "                             └─────────┘└───────┘└───────────┘└───────┘ ",
        "c: 4/ ■════════════════════════════════════════════════════════════════ ",
        "                                                                        ",
    ]


def test_user_named_composites_are_boxes(vl, drawn):
    qc = circuit(vl, 3, 3)
    qc.ccx(2, 0, 1, label="toffoli")  # a box whose operand labels give the order
    qc.gms(pi, [2, 0])
    rows = [r[7:] for r in drawn(qc)]
    assert rows[:7] == [
        "┌───────────┐┌───────────┐ ",
        "┤1          ├┤1          ├ ",
        "│           ││           │ ",
        "┤2 toffoli  ├┤  Gms(pi)  ├ ",
        "│           ││           │ ",
        "┤0          ├┤0          ├ ",
        "└───────────┘└───────────┘ ",
    ]


def test_hundred_qubits_thousands_of_gates(vl, drawn):
    import random

    rng = random.Random(7)
    qc = vl.QuantumCircuit(vl.QuantumRegister(100, "q"), vl.ClassicalRegister(100, "c"))
    one = ["h", "x", "t", "sdg", "sx", "reset"]
    for _ in range(3000):
        a, b, c = rng.sample(range(100), 3)
        roll = rng.random()
        if roll < 0.4:
            getattr(qc, rng.choice(one))(a)
        elif roll < 0.6:
            qc.cx(a, b)
        elif roll < 0.7:
            qc.ccx(a, b, c)
        elif roll < 0.8:
            qc.measure(a, b).c_if(c, 1)
        elif roll < 0.9:
            qc.rzz(0.25, a, b)
        else:
            qc.mcx([a, b], c)
    rows = drawn(qc)
    assert len(rows) % 203 == 0
    pages = len(rows) // 203
    assert pages > 100
    assert rows[199].startswith("q[99]:  ■")
    for page in range(pages):
        block = rows[page * 203:(page + 1) * 203]
        assert len({len(r) for r in block}) == 1
        assert len(block[0]) <= 80 + 4


def test_every_composite_with_a_condition(vl, drawn):
    c = vl.ClassicalRegister(5, "c")
    qc = vl.QuantumCircuit(vl.QuantumRegister(5, "q"), c)
    gates = [
        qc.c4x(4, 0, 3, 1, 2),  # built from nested composites
        qc.c3x(0, 1, 2, 4),
        qc.rcccx(3, 2, 1, 0),
        qc.mct([0, 4], 2),
        qc.ms(0.5, [1, 3]),
        qc.cswap(4, 1, 3),
        qc.ccz(4, 0, 2),
        qc.mcry(pi, [1, 2], 0),
        qc.mcrz(pi / 2, [4], 3),
        qc.pauli([1, 2, 4], "XYZ"),
        qc.rccx(2, 4, 0),
        qc.c3sqrtx(1, 2, 3, 0),
        qc.mcp(pi, [3, 1], 4),
    ]
    for value, gate in enumerate(gates):
        gate.c_if(c, value)
    rows = drawn(qc, fold=-1)
    assert len(rows) == 13 and len({len(r) for r in rows}) == 1
    texts = rows[12].split("  ")
    assert [t.strip() for t in texts if t.strip()] == [f"c == {v}" for v in range(len(gates))]
    # Each condition joins the classical wire right above its text, by a link.
    joins = [i for i, ch in enumerate(rows[11]) if ch == "╧"]
    assert len(joins) == len(gates)
    assert all(rows[12][i] == "c" and rows[10][i] in "│┬" for i in joins)


def test_nested_composites_from_circuits_and_gates(vl, drawn):
    inner = vl.QuantumCircuit(vl.QuantumRegister(2, "a"), vl.ClassicalRegister(2, "b"), name="inné")
    inner.x(0)
    inner.cx(0, 1)
    mid = vl.QuantumCircuit(vl.QuantumRegister(3, "m"), vl.ClassicalRegister(3, "n"), name="mid")
    mid.compose(inner, [2, 0], [1, 0])
    mid.rx(pi / 2, 1)
    gate = mid.to_gate(label="blké")
    qc = circuit(vl, 4, 4)
    qc.append(mid, [3, 0, 2, 1], [0, 1, 2, 3])
    qc.compose(gate, [1, 3, 0])  # wire 2 lies inside the box without being an operand
    qc.append(gate, [0, 1, 2], [])
    drawing = [
        "       ┌───────┐┌───────┐┌───────┐ ",
        "q[0]: ■┤1      ├┤2      ├┤0      ├ ",
        "       │       ││       ││       │ ",
        "q[1]: ■┤3      ├┤0      ├┤1 blké ├ ",
        "       │  mid  ││  blké ││       │ ",
        "q[2]: ■┤2      ├┤       ├┤2      ├ ",
        "       │       ││       │└───────┘ ",
        "q[3]: ■┤0      ├┤1      ├───────── ",
        "       └───────┘└───────┘          ",
        "c: 4/ ■═══════════════════════════ ",
        "                                   ",
    ]
    assert drawn(qc) == drawing
    assert drawn(qc.copy()) == drawing
    reversed_rows = drawn(qc.reverse_bits())
    assert reversed_rows[3] == "q[1]: ■┤2      ├┤       ├┤2      ├ "
    assert reversed_rows[4] == "       │  mid  ││  blké ││       │ "


def test_controlled_circuit_draws_its_controls_above_the_box(vl, drawn):
    inner = vl.QuantumCircuit(vl.QuantumRegister(2, "a"), vl.ClassicalRegister(2, "b"), name="sub")
    inner.x(0)
    inner.cx(0, 1)
    source = vl.QuantumCircuit(vl.QuantumRegister(3, "m"), vl.ClassicalRegister(3, "n"))
    source.compose(inner, [2, 0], [1, 0])
    rows = drawn(source.control(1))
    start = rows[1].index("■") + 1
    assert [r[start:] for r in rows][:9] == [
        "            ",
        "─────■───── ",
        "┌────┴────┐ ",
        "┤1        ├ ",
        "│         │ ",
        "┤  sub_1  ├ ",
        "│         │ ",
        "┤0        ├ ",
        "└─────────┘ ",
    ]


# Every gate shows; rows stay aligned ---------------------------------------------------------

def drawing_rows(qc, capsys):
    capsys.readouterr()
    qc.draw()
    return capsys.readouterr().out.splitlines()


def c_library_wcswidth():
    """The C library's wcswidth under C.UTF-8, set for this thread alone; None where there is
    no such locale."""
    import ctypes
    import ctypes.util
    import platform
    name = ctypes.util.find_library("c")
    if name is None or platform.libc_ver()[0] != "glibc":
        return None
    libc = ctypes.CDLL(name)
    if not all(hasattr(libc, f) for f in ("newlocale", "uselocale", "wcswidth")):
        return None
    libc.newlocale.restype = libc.uselocale.restype = ctypes.c_void_p
    libc.newlocale.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p]
    libc.uselocale.argtypes = [ctypes.c_void_p]
    libc.wcswidth.argtypes = [ctypes.c_wchar_p, ctypes.c_size_t]
    lc_ctype_mask = 1 << 0  # LC_CTYPE is 0 in this C library
    utf8 = libc.newlocale(lc_ctype_mask, b"C.UTF-8", None)
    if not utf8 or ctypes.sizeof(ctypes.c_wchar) != 4:
        return None

    def wcswidth(text):
        before = libc.uselocale(utf8)
        try:
            return libc.wcswidth(text, len(text))
        finally:
            libc.uselocale(before)

    return wcswidth


JOINED = "\U0001F469\u200d\U0001F52C"  # woman scientist: two emoji joined
WCSWIDTH_MEASURES = {"wcwidth": wcwidth.wcswidth, "C library": c_library_wcswidth()}
if WCSWIDTH_MEASURES["C library"] is None:
    del WCSWIDTH_MEASURES["C library"]


def display_widths(text):
    """The columns each measure of terminal text gives `text`, by the measure's name."""
    return {name: measure(text) for name, measure in WCSWIDTH_MEASURES.items()}


def check_one_width(rows, context=None):
    """Every row one width, and every wire's start mark in one column, by each measure."""
    for name, measure in WCSWIDTH_MEASURES.items():
        widths = {measure(r) for r in rows}
        assert len(widths) == 1 and min(widths) > 0, (name, context, rows)
        starts = {measure(r[:r.index("■")]) for r in rows if "■" in r}
        assert len(starts) == 1, (name, context, rows)


def test_measures_of_terminal_text():
    texts = ["é", "\U0001D465", "\U00010330", "量", "\uFF21", "\U0001F600", "\uAC00", "\u0600",
             "\u1109\uc0ac", "a\u1161"]
    assert [display_widths(t) for t in texts] == [
        dict.fromkeys(WCSWIDTH_MEASURES, w) for w in [1, 1, 1, 2, 2, 2, 2, 1, 4, 1]]
    if "C library" not in WCSWIDTH_MEASURES:
        pytest.skip("no C library with a C.UTF-8 locale: drawings are measured by wcwidth alone")


@pytest.mark.parametrize("make_composite", [
    lambda vl, qc: qc.pauli([0], "X"),
    lambda vl, qc: qc.append((lambda one: (one.x(0), one.to_gate())[1])(vl.QuantumCircuit(1)), [0],
                             [0]),
    lambda vl, qc: qc.append(vl.QuantumCircuit.from_qasm_str(
        'OPENQASM 2.0;\ninclude "qelib1.inc";\ngate g a { x a; }\nqreg q[1];\ng q[0];\n').to_gate(),
        [0], [0]),
])
def test_a_one_qubit_composite_keeps_the_gates_beside_it(vl, make_composite, capsys):
    qc = vl.QuantumCircuit(2)
    qc.h(1)
    make_composite(vl, qc)
    rows = drawing_rows(qc, capsys)
    wire1 = next(r for r in rows if "[1]:" in r)
    assert "┤ H ├" in wire1


def test_a_conditioned_barrier_leaves_no_gap_in_other_wires(vl, capsys):
    qc = vl.QuantumCircuit(3)
    qc.h(0)
    qc.h(2)
    qc.barrier([1]).c_if(0, 1)
    qc.x(2)
    rows = drawing_rows(qc, capsys)
    wire0 = next(r for r in rows if "[0]:" in r)
    start = wire0.index("■") + 1
    # From the start of the wire to its end, nothing but gates and wire.
    assert "   " not in wire0[start:].rstrip()
    wire1 = next(r for r in rows if "[1]:" in r)
    assert "   " not in wire1[wire1.index("■") + 1:].rstrip()


# Names, and the text that shows them: each character as it is where every measure of terminal
# text gives it one width, alone and beside others, else its escape.
NAME_SHOWN = {
    "plain": ("qr", "qr"),
    "wide": ("量子", "量子"),
    "full-width": ("ｑｗ", "ｑｗ"),
    "precomposed": ("é", "é"),
    "emoji": ("q😀", "q😀"),
    "hangul": ("한글", "한글"),
    "hangul jamo": ("\u1100\u1161\u11A8", "\u1100\u1161\u11A8"),
    "leading jamo before a syllable": ("\u1109\uc0ac", "\u1109\uc0ac"),
    "lone vowel jamo": ("a\u1161", "a\u1161"),
    "lone final jamo": ("a\u11a8", "a\u11a8"),
    "old final jamo": ("a\ud7b0\ud7fb", "a\ud7b0\ud7fb"),
    "combining": ("e\u0301", "e\u0301"),
    "two marks": ("a\u0301\u20DD", "a\u0301\u20DD"),
    "beyond the basic plane": ("\U0001D465\U00010330", "\U0001D465\U00010330"),
    "prepended marks": ("\u0600\u0605\u06dd\u070f\u0890\u0891\u08e2\U000110bd\U000110cd",
                        "\u0600\u0605\u06dd\u070f\u0890\u0891\u08e2\U000110bd\U000110cd"),
    "prepended mark and digits": ("\u0600\u0661\u0662", "\u0600\u0661\u0662"),
    "backslash": ("a\\b", "a\\\\b"),
    "an escape's text": ("a\\u200b", "a\\\\u200b"),
    "zero width space": ("a\u200b", "a\\u200b"),
    # Counted by context by one measure, alone by the other.
    "emoji selector": ("\u2764\uFE0F", "\u2764\\ufe0f"),
    "text selector": ("\u231A\uFE0E", "\u231A\\ufe0e"),
    "keycap": ("#\uFE0F\u20E3", "#\\ufe0f\\u20e3"),
    "skin tone": ("\U0001F44D\U0001F3FD", "\U0001F44D\\U0001f3fd"),
    "joined": (JOINED, "\U0001F469\\u200d\U0001F52C"),
    "flag": ("\U0001F1EF\U0001F1F5", "\\U0001f1ef\\U0001f1f5"),
    "virama": ("\u0915\u094d\u0937", "\u0915\\u094d\u0937"),
    "spacing mark": ("\u0915\u093f", "\u0915\\u093f"),
    # Given widths that differ.
    "hangul filler": ("\u3164", "\\u3164"),
    "circled number": ("\u3248", "\\u3248"),
    "unassigned": ("a\u0378", "a\\u0378"),
}


@pytest.mark.parametrize("name,shown", NAME_SHOWN.values(), ids=NAME_SHOWN.keys())
def test_names_keep_rows_aligned(vl, drawn, name, shown):
    # The name labels every wire and fills a box.
    qc = vl.QuantumCircuit(vl.QuantumRegister(3, name))
    qc.h(0)
    qc.x(1)
    qc.ccx(0, 1, 2, label=name)
    rows = drawn(qc)
    assert sum(row.count(shown) for row in rows) == 4, rows
    assert [wire_label(rows, w) for w in range(3)] == [f"{shown}[{i}]:" for i in range(3)]
    check_one_width(rows, name)
    assert unescape(shown) == name


# Control and format characters: C0 and C1 controls, and the invisible,
# line-breaking and reordering characters of Unicode.
CONTROLS = {
    "tab": "\t", "line feed": "\n", "carriage return": "\r", "cr lf": "\r\n", "bell": "\x07",
    "escape": "\x1b", "null": "\x00", "backspace": "\x08", "form feed": "\x0c", "delete": "\x7f",
    "c1 first": "\x80", "next line": "\x85", "csi": "\x9b", "c1 last": "\x9f",
    "soft hyphen": "\xad", "arabic letter mark": "\u061c", "zero width space": "\u200b",
    "left-to-right mark": "\u200e", "right-to-left override": "\u202e",
    "line separator": "\u2028", "paragraph separator": "\u2029", "isolate": "\u2066",
    "byte order mark": "\ufeff", "annotation": "\ufff9", "language tag": "\U000e0001",
}


@pytest.mark.parametrize("ch", CONTROLS.values(), ids=CONTROLS.keys())
def test_control_characters_are_drawn_as_escapes(vl, drawn, tmp_path, ch):
    import unicodedata
    q = vl.QuantumRegister(3, "q" + ch + "r")
    c = vl.ClassicalRegister(4, "c" + ch)
    qc = vl.QuantumCircuit(q, vl.AncillaRegister(1, "a" + ch), c)
    qc.h(0)
    qc.ccx(0, 1, 2, label="g" + ch + "x")
    qc.x(1).c_if(c, 1)
    qc.measure(0, 0)
    qc.h(2).c_if(0, 1)
    sub = vl.QuantumCircuit(2, name="s" + ch)
    sub.h(0)
    sub.cx(0, 1)
    qc.append(sub.to_gate(label="b" + ch), [1, 3], [])
    qc.append(sub, [2, 0, 1, 3], [0, 1, 2, 3])
    qc.compose(sub.control(1, label="k" + ch), [0, 1, 2], inplace=True)
    path = tmp_path / "drawing.txt"
    rows = drawn(qc, filename=str(path))
    assert path.read_bytes() == b"\xff\xfe" + "".join(r + "\r" for r in rows).encode("utf-16-le")
    for row in rows:
        assert not [x for x in row if unicodedata.category(x) in ("Cc", "Cf", "Zl", "Zp")], row
    # Every page holds its 11 rows, all as wide; every wire starts in one column.
    assert len(rows) % 11 == 0
    for first in range(0, len(rows), 11):
        page = rows[first:first + 11]
        check_one_width(page, ch)
    escape = repr(ch)[1:-1]
    text = "\n".join(rows)
    for shown in ["q%sr[0]:" % escape, "q%sr[2]:" % escape, "a%s[0]:" % escape, "c%s: 4/" % escape,
                  "g%sx" % escape, "c%s == 1" % escape, "c%s[0] == 1" % escape, "b%s" % escape,
                  "s%s" % escape, "k%s" % escape]:
        assert shown in text, (shown, rows)


def test_without_standard_output_drawing_prints_nothing():
    import subprocess
    import sys
    script = ("import sys, VelorinLib as vl\nqc = vl.QuantumCircuit(1)\nqc.h(0)\n"
              "sys.stdout = None\nqc.draw()\nsys.stderr.write('done')\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stderr == "done" and out.stdout == ""


# Default-ignorable characters that no emoji tag sequence or script needs: drawn as escapes,
# since terminals give them no column, one or two. Code point ranges of Unicode's
# Default_Ignorable_Code_Point.
DEFAULT_IGNORABLE = [
    (0xAD, 0xAD), (0x34F, 0x34F), (0x61C, 0x61C), (0x115F, 0x1160), (0x17B4, 0x17B5),
    (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164),
    (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3),
    (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF),
]
# What joined scripts are made of: the non-joiner.
KEPT_IGNORABLE = {0x200C}
# A pictograph, tag specs and the cancel tag: the flags of England, Scotland, Wales.
ENGLAND = "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"
TAG_SEQUENCE = re.compile("\U0001F3F4(\U000E0067\U000E0062(\U000E0065\U000E006E\U000E0067|"
                          "\U000E0073\U000E0063\U000E0074|\U000E0077\U000E006C\U000E0073)"
                          "\U000E007F)")


def raw_ignorables(text):
    return [hex(ord(ch)) for ch in TAG_SEQUENCE.sub("\U0001F3F4", text)
            if ord(ch) not in KEPT_IGNORABLE and
            any(first <= ord(ch) <= last for first, last in DEFAULT_IGNORABLE)]


def disputed(text):
    """The characters of `text` that the measures give no width or different widths."""
    widths = {ch: set(display_widths(ch).values()) for ch in set(text)}
    return sorted(hex(ord(ch)) for ch, given in widths.items() if len(given) > 1 or min(given) < 0)


def check_aligned(rows, names=()):
    """One width for every row and one column where every wire starts, by each measure; no raw
    ignorable and no character the measures count differently."""
    check_one_width(rows, names)
    assert not [raw_ignorables(r) for r in rows if raw_ignorables(r)], (names, rows)
    assert not disputed("".join(rows)), (names, disputed("".join(rows)), rows)


def unescape(text):
    """The text that a drawn text shows, its escapes read as Python reads them."""
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape")


def wire_label(rows, wire):
    """The label of a quantum wire, as drawn (a drawing of one page)."""
    found = re.match(r"(.*?\[\d+\]:) *■", rows[2 * wire + 1])
    assert found, rows
    return found.group(1)


def named_circuit(vl, qname, cname, label):
    q = vl.QuantumRegister(2, qname)
    c = vl.ClassicalRegister(2, cname)
    qc = vl.QuantumCircuit(q, vl.QuantumRegister(1, "r"), c)
    qc.h(0)
    qc.ccx(0, 1, 2, label=label)
    qc.measure(0, 0)
    qc.x(1).c_if(c, 1)
    return qc


IGNORABLE_NAMES = {
    "hangul filler": ("\u3164", "\\u3164"),
    "hangul jungseong filler": ("\u1160", "\\u1160"),
    "halfwidth hangul filler": ("\uffa0", "\\uffa0"),
    "hangul choseong filler": ("\u115f", "\\u115f"),
    "tag outside a flag": ("A\U000E0041", "A\\U000e0041"),
    "cancel tag alone": ("\U000E007F", "\\U000e007f"),
    "tags without their cancel tag": ("\U0001F3F4\U000E0067\U000E0062",
                                      "\U0001F3F4\\U000e0067\\U000e0062"),
    "a flag's tags after another pictograph": ("\u27b0" + ENGLAND[1:],
                                                "\u27b0\\U000e0067\\U000e0062\\U000e0065"
                                                "\\U000e006e\\U000e0067\\U000e007f"),
    "tags of no flag": ("\U0001F3F4\U000E0061\U000E007F", "\U0001F3F4\\U000e0061\\U000e007f"),
    "grapheme joiner": ("a\u034f", "a\\u034f"),
    "variation selector 1": ("a\ufe00", "a\\ufe00"),
    "mongolian selector": ("a\u180b", "a\\u180b"),
    "khmer inherent vowel": ("a\u17b4", "a\\u17b4"),
    "variation selector 17": ("a\U000E0100", "a\\U000e0100"),
    # Kept as they are.
    "flag of England": (ENGLAND, ENGLAND),
    "non-joiner": ("a\u200cb", "a\u200cb"),
    # A character that takes no column leans on one drawn as it is, or is an escape.
    "enclosing mark": ("\u20dd", "\\u20dd"),
    "combining acute": ("\u0301", "\\u0301"),
    "two marks, then letters": ("\u0301\u20ddab", "\\u0301\\u20ddab"),
    "non-joiner first": ("\u200cq", "\\u200cq"),
    "vowel jamo first": ("\u1161", "\\u1161"),
    "mark after an escape": ("a\u200b\u0301", "a\\u200b\\u0301"),
    "mark after a mark": ("a\u0301\u0302", "a\u0301\u0302"),
    "a dotted circle and a mark": ("\u25cc\u0301", "\u25cc\u0301"),
}


@pytest.mark.parametrize("name,shown", IGNORABLE_NAMES.values(), ids=IGNORABLE_NAMES.keys())
def test_ignorable_characters_and_leading_marks_keep_rows_aligned(vl, drawn, name, shown):
    rows = drawn(named_circuit(vl, name, name + "c", name), fold=-1)
    text = "\n".join(rows)
    for place in [shown + "[0]:", shown + "[1]:", shown + "c: ", shown + "c == 1"]:
        assert place in text, (place, rows)
    assert sum(row.count(shown) for row in rows) == 5, rows  # the label's box too
    check_aligned(rows, name)
    assert unescape(shown) == name


# Random names from all of Unicode, most from the blocks that measures of terminal text count
# apart: format characters, marks, prepended marks, Hangul jamo and syllables, emoji and their
# sequences, East Asian wide characters, controls, backslashes and escapes' texts.
TRICKY_RANGES = [
    (0x00, 0x1F), (0x7F, 0x9F), (0xAD, 0xAD), (0x2028, 0x2029),
    (0x0600, 0x0605), (0x06DD, 0x06DD), (0x070F, 0x070F), (0x0890, 0x0891), (0x08E2, 0x08E2),
    (0x110BD, 0x110BD), (0x110CD, 0x110CD), (0x061C, 0x061C), (0x200B, 0x200F),
    (0x202A, 0x202E), (0x2060, 0x206F), (0xFEFF, 0xFEFF), (0xFFF9, 0xFFFB), (0xE0000, 0xE007F),
    (0x0300, 0x036F), (0x0483, 0x0489), (0x0591, 0x05C7), (0x064B, 0x065F), (0x0900, 0x097F),
    (0x0E31, 0x0E3A), (0x1AB0, 0x1ACE), (0x20D0, 0x20F0), (0xFE00, 0xFE0F), (0xFE20, 0xFE2F),
    (0xE0100, 0xE01EF), (0x302A, 0x302F), (0x3099, 0x309A), (0x11000, 0x1107F),
    (0x1100, 0x11FF), (0xA960, 0xA97F), (0xD7B0, 0xD7FF), (0xAC00, 0xD7A3), (0x3130, 0x318F),
    (0xFFA0, 0xFFDC),
    (0x1F300, 0x1F64F), (0x1F900, 0x1F9FF), (0x1FA70, 0x1FAFF), (0x1F1E6, 0x1F1FF),
    (0x1F3FB, 0x1F3FF), (0x2300, 0x23FF), (0x2600, 0x27BF),
    (0x3000, 0x30FF), (0x3200, 0x32FF), (0x4E00, 0x9FFF), (0xFF00, 0xFFEF), (0x20000, 0x2A6DF),
]
SEQUENCES = [
    JOINED, "\U0001F468\u200d\U0001F469\u200d\U0001F467", "\u2764\ufe0f", "\u231a\ufe0e",
    "#\ufe0f\u20e3", "\U0001F44D\U0001F3FD", "\U0001F1EF\U0001F1F5", ENGLAND,
    "\u0915\u094d\u0937", "\u1100\u1161\u11a8", "\u1109\uc0ac", "\u0600\u0661",
    "\\", "\\\\", "\\u200b", "\\x1b", "\\U000e0001", "\\t", "\u25cc\u0301",
]
INVISIBLE = ["\u200b", "\u200c", "\u200d", "\ufe0f", "\u0301", "\u1161", "\U000e0041", "\u00ad",
             "\u2060", "\u0600", "\\"]


def random_character(rng):
    if rng.random() < 0.3:
        return chr(rng.choice([rng.randrange(0xD800), rng.randrange(0xE000, 0x110000)]))
    first, last = rng.choice(TRICKY_RANGES)
    return chr(rng.randint(first, last))


def random_name(rng):
    pieces = []
    for _ in range(rng.randint(1, 6)):
        roll = rng.random()
        pieces.append(rng.choice(SEQUENCES) if roll < 0.2 else
                      rng.choice("aZ_7é") if roll < 0.3 else random_character(rng))
    return "".join(pieces).replace("■", "□")  # the checks find where wires start by their mark


def escaped(ch):
    return "\\\\" if ch == "\\" else ch.encode("unicode_escape").decode("ascii")


def near_name(rng, name):
    """Another name that a drawing could easily show alike: a character replaced by its escape's
    text, an invisible one put in, one left out."""
    at = rng.randrange(len(name))
    change = rng.randrange(3)
    if change == 0:
        other = name[:at] + escaped(name[at]) + name[at + 1:]
    elif change == 1:
        other = name[:at] + rng.choice(INVISIBLE) + name[at:]
    else:
        other = name[:at] + name[at + 1:]
    return other if other and other != name else name + "\\"


def check_random_names(vl, drawn, seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        first = random_name(rng)
        qnames = [first, near_name(rng, first), random_name(rng)]
        cname, label, sub_name = random_name(rng), random_name(rng), random_name(rng)
        if len({*qnames, cname}) < 4:
            continue  # two registers may not share a name
        c = vl.ClassicalRegister(2, cname)
        qc = vl.QuantumCircuit(vl.QuantumRegister(2, qnames[0]), vl.QuantumRegister(1, qnames[1]),
                               vl.AncillaRegister(1, qnames[2]), c)
        qc.h(0)
        qc.ccx(0, 1, 2, label=label)
        qc.measure(0, 0)
        qc.x(1).c_if(c, 1)
        sub = vl.QuantumCircuit(2, name=sub_name)
        sub.h(0)
        qc.append(sub.to_gate(), [1, 3], [])
        context = (seed, qnames, cname, label, sub_name)
        rows = drawn(qc, fold=-1)
        check_aligned(rows, context)
        labels = [wire_label(rows, wire) for wire in range(4)]
        expected = [f"{qnames[0]}[0]:", f"{qnames[0]}[1]:", f"{qnames[1]}[0]:", f"{qnames[2]}[0]:"]
        assert [unescape(shown) for shown in labels] == expected, (context, rows)
        assert labels[0] != labels[2], (context, rows)  # two names, drawn apart
        shown_cname = re.match(r"(.*?): \d+/ *■", rows[9])
        assert shown_cname and unescape(shown_cname.group(1)) == cname, (context, rows)


def test_random_names_keep_rows_aligned(vl, drawn):
    check_random_names(vl, drawn, 0, 40)


@pytest.mark.sweep
@pytest.mark.parametrize("seed", list(range(1, 9)) + fresh_seeds(4, __name__))
def test_random_names_keep_rows_aligned_sweep(vl, drawn, seed):
    check_random_names(vl, drawn, seed, 60)
