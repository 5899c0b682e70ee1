"""A run of the suite as `make test` starts it (-q, one process per core or one alone) says the
seed of its fresh random inputs, so that a failing fresh case can be drawn again."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

TINY_SUITE = '''
import os

import conftest


def test_fresh():
    # What this process drew its fresh inputs from.
    with open("used-" + os.environ.get("PYTEST_XDIST_WORKER", "main"), "w") as out:
        out.write(os.environ["VELORIN_FRESH_SEED"])
    assert len(conftest.fresh_seeds(2, "tiny")) == 2


def test_fails_on_purpose():
    assert False
'''


def run_tiny_suite(folder, workers, seed):
    shutil.copy(HERE / "conftest.py", folder / "conftest.py")
    (folder / "test_tiny.py").write_text(TINY_SUITE)
    env = dict(os.environ)
    env.pop("VELORIN_FRESH_SEED", None)
    if seed is not None:
        env["VELORIN_FRESH_SEED"] = seed
    env.pop("PYTEST_XDIST_WORKER", None)
    args = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
    if workers:
        args += ["-n", str(workers)]
    return subprocess.run(args, cwd=folder, capture_output=True, text=True, timeout=120, env=env)


@pytest.mark.python_side
@pytest.mark.parametrize("workers", [0, 2])
@pytest.mark.parametrize("seed", [None, "8121937316044712733"])
def test_a_quiet_run_says_its_seed(tmp_path, workers, seed):
    done = run_tiny_suite(tmp_path, workers, seed)
    assert done.returncode == 1, done.stdout + done.stderr  # the one failing test failed
    said = re.findall(r"^fresh random inputs: VELORIN_FRESH_SEED=(\d+)$", done.stdout, re.M)
    assert len(said) == 1, done.stdout
    if seed is not None:
        assert said == [seed]
    # The seed said is the one the tests drew from.
    assert [p.read_text() for p in tmp_path.glob("used-*")] == said
    # After the failures, beside the summary where a reader of a failed run looks.
    assert done.stdout.index("test_fails_on_purpose") < done.stdout.index(said[0])
