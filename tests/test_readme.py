"""Every Python block of the README runs as written, on its own, in an empty folder: what a
new reader copies works. The one block that connects to the reader's own cluster by its
address is left out, by name."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
OWN_CLUSTER = 'Client("tcp://scheduler-host:8786")'


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.S | re.M)


BLOCKS = python_blocks()


def test_the_readme_has_its_blocks_and_one_for_the_readers_cluster():
    assert len(BLOCKS) >= 3
    assert sum(OWN_CLUSTER in block for block in BLOCKS) == 1


# A block that starts a Dask cluster tests the Python side: the sanitized run
# leaves it out.
@pytest.mark.parametrize("index", [
    pytest.param(index, marks=[pytest.mark.python_side] if "velorin_dask" in block else [])
    for index, block in enumerate(BLOCKS)])
def test_a_readme_block_runs_in_an_empty_folder(index, tmp_path):
    block = BLOCKS[index]
    if OWN_CLUSTER in block:
        pytest.skip("connects to the reader's own cluster")
    script = tmp_path / "script" / "block.py"  # a file: Dask's workers import the main script
    script.parent.mkdir()
    script.write_text(block, encoding="utf-8")
    empty = tmp_path / "empty"
    empty.mkdir()
    done = subprocess.run([sys.executable, str(script)], cwd=empty, capture_output=True,
                          text=True, timeout=180)
    assert done.returncode == 0, f"block {index}:\n{block}\n{done.stderr}"
    assert "Traceback" not in done.stderr, done.stderr
