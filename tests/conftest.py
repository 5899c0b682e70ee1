import gc
import os
import signal

import pytest

import VelorinLib


def pytest_report_header(config):
    return f"VelorinLib from {VelorinLib.__file__}"


expected = os.environ.get("VELORIN_EXPECT_BUILD")
if expected and not os.path.abspath(VelorinLib.__file__).startswith(expected):
    raise RuntimeError(f"testing {VelorinLib.__file__}, expected a build from {expected}")


def sigint_at_default():
    """A child's `preexec_fn`: a child of a program that ignores Ctrl-C (a
    background job, nohup, some CI runners) would inherit that, and its
    interpreter would then not turn SIGINT into KeyboardInterrupt. Every child
    that is sent SIGINT starts as if run from a terminal."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.fixture
def vl():
    return VelorinLib


@pytest.fixture(autouse=True)
def collect_garbage_first():
    # Register counters are process-wide: objects of earlier tests freed in
    # the middle of a test would move them.
    gc.collect()
