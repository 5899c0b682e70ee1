"""The runnable examples run, and show what the README says of them."""
import ast
import re
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def test_the_demo_shows_the_classical_register_added_for_the_ancillas():
    done = subprocess.run([sys.executable, str(EXAMPLES / "demo.py")], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    qubits, ancillas, clbits = map(int, re.search(
        r"a circuit of (\d+) qubits, (\d+) ancilla, (\d+) classical bits", out).groups())
    # As many classical bits as qubits and ancillas: a register was added for
    # the ancilla, and the OpenQASM text declares it.
    assert (qubits, ancillas, clbits) == (3, 1, 4)
    registers = re.findall(r"^creg (\w+)\[(\d+)\];$", out, re.M)
    assert [size for _, size in registers] == ["3", "1"]
    assert sum(int(size) for _, size in registers) == clbits
    # The text read back from its file gives the same gates.
    read_back = ast.literal_eval(re.search(r"^Read back from demo\.qasm: (.*)$", out, re.M)[1])
    assert read_back == {"barrier": 4, "h": 1, "measure": 3, "reset": 1, "sx": 3, "t": 1, "x": 2}
