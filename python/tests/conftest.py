"""Fixtures of the Python suite: the example data set and small tables with
known answers. The suite runs against the module of the build tree
(PYTHONPATH=build/python, set by CTest)."""
import os
import pathlib

import numpy as np
import pytest

EXAMPLE_DATA = pathlib.Path(os.environ.get("TESSARON_EXAMPLE_DATA",
                                            pathlib.Path(__file__).resolve().parents[2] / "examples" / "data"))


@pytest.fixture(scope="session")
def flaw_csv():
    return EXAMPLE_DATA / "flaw_simulation.csv"


@pytest.fixture
def flaw_df(flaw_csv):
    pd = pytest.importorskip("pandas")
    return pd.read_csv(flaw_csv)


def smooth_columns(n=60, seed=3):
    """A signal that rises with Length and falls gently with Angle, with a
    little noise: diagnostics pass and every fit is well conditioned."""
    rng = np.random.default_rng(seed)
    length = rng.uniform(0.5, 10.0, n)
    angle = rng.uniform(0.0, 60.0, n)
    signal = 2.0 + 3.0 * length - 0.02 * angle + rng.normal(0.0, 0.3, n)
    return {"Length": length, "Angle": angle, "Signal": signal}


@pytest.fixture
def smooth_data():
    return smooth_columns()


@pytest.fixture
def ctrl_c():
    """Ctrl-C raises KeyboardInterrupt as in an interactive session, also
    when the test runner started Python with SIGINT ignored."""
    import signal
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield lambda: os.kill(os.getpid(), signal.SIGINT)
    signal.signal(signal.SIGINT, previous)
