"""Tables in and out: DataFrames and mappings, cell kinds, gaps and row
labels."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tessaron
from conftest import smooth_columns

pd = pytest.importorskip("pandas")


def test_cells_keep_their_kind_and_clean_rows_keep_their_labels():
    cols = smooth_columns(14)
    angle = list(cols["Angle"])
    angle[2] = "abc"        # not a number: the row is removed with its text
    angle[5] = "3.5"        # reads as a number: kept as 3.5
    signal = list(cols["Signal"])
    signal[7] = None        # missing outcome
    df = pd.DataFrame({"Length": cols["Length"], "Angle": angle, "Signal": signal})
    study = tessaron.SimulationStudy()
    study.add_data(df, outcome_col="Signal")
    assert study.data["Angle"][2] == "abc" and study.data["Angle"][5] == "3.5"
    study.diagnose()
    clean, removed = study.clean_data, study.removed_data
    assert list(clean.index) == [i for i in range(14) if i not in (2, 7)]
    assert clean["Angle"].dtype == np.float64 and clean.loc[5, "Angle"] == 3.5
    assert list(removed.index) == [2, 7]
    assert removed.loc[2, "Angle"] == "abc"
    assert math.isnan(removed.loc[7, "Signal"])


def test_numpy_dtypes_and_python_values_round_trip():
    data = {
        "f": np.array([1.5, np.nan, -2.0]),
        "i": np.array([1, 2, 3], dtype=np.int32),
        "b": np.array([True, False, True]),
        "t": ["x", None, "z"],
        "mixed": [1, "two", 3.0],
        "nullable": pd.array([1, None, 3], dtype="Int64"),
    }
    study = tessaron.SimulationStudy()
    # A column without numbers is an input only when named, and then warned about.
    with pytest.warns(UserWarning, match="input column 't' holds no numbers"):
        study.add_data(pd.DataFrame(data), outcome_col="f", input_cols=["i", "b", "t", "mixed", "nullable"])
    back = study.data
    assert list(back.columns) == ["i", "b", "t", "mixed", "nullable", "f"]
    np.testing.assert_array_equal(back["f"].to_numpy(), [1.5, np.nan, -2.0])
    assert back["i"].dtype == np.int64 and list(back["i"]) == [1, 2, 3]
    assert back["b"].dtype == bool and list(back["b"]) == [True, False, True]
    assert back["t"][0] == "x" and math.isnan(back["t"][1]) and back["t"][2] == "z"
    assert list(back["mixed"]) == [1, "two", 3.0]
    np.testing.assert_array_equal(back["nullable"].to_numpy(), [1.0, np.nan, 3.0])


def test_a_large_table_round_trips_exactly():
    rng = np.random.default_rng(0)
    m = rng.normal(size=(10_000, 10))
    df = pd.DataFrame(m, columns=[f"c{j}" for j in range(10)])
    study = tessaron.SimulationStudy()
    study.add_data(df, outcome_col="c9")
    pd.testing.assert_frame_equal(study.data, df)


def test_mappings_in_and_dicts_out_without_pandas():
    # A process in which pandas cannot be imported.
    code = textwrap.dedent("""
        import sys
        sys.modules["pandas"] = None
        import numpy as np
        import tessaron
        s = tessaron.SimulationStudy()
        s.add_data({"x": list(range(12)), "y": [2.0 * v for v in range(12)]}, outcome_col="y")
        d = s.data
        assert isinstance(d, dict) and list(d) == ["x", "y"], d
        assert d["x"].dtype == np.int64 and d["y"][3] == 6.0
        r = s.diagnose()
        assert list(r) == ["Test", "Variable", "Metric", "Value", "Threshold", "Pass"]
        print("ok")
    """)
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "ok"


def test_append_renumbers_and_empties_results(capsys):
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(50), outcome_col="Signal")
    study.diagnose()
    study.add_data(smooth_columns(20, seed=9), outcome_col="Signal")
    assert capsys.readouterr().out.splitlines()[-1] == "Data appended. Total rows: 70"
    assert list(study.data.index) == list(range(70))
    assert len(study.clean_data) == 0 and len(study.sufficiency_results) == 0
