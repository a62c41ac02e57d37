"""Library errors reach Python as ValueError (ValidationError for data that
cannot be analysed) and TypeError, with the library's exact messages."""
import numpy as np
import pytest

import tessaron
from conftest import smooth_columns


def loaded():
    study = tessaron.SimulationStudy()
    study.add_data(smooth_columns(), outcome_col="Signal")
    return study


def ten_rows(valid=10):
    x = np.arange(12, dtype=float)
    y = 2.0 * x
    y[valid:] = np.nan
    return {"x": list(x), "y": list(y)}


CASES = [
    ("ingest without an outcome", lambda: tessaron.SimulationStudy().add_data({"a": [1.0]}), ValueError,
     "You must provide 'outcome_col' when initializing or overwriting data."),
    ("append without an input column", lambda: loaded().add_data({"Length": [1.0], "Signal": [2.0]}), ValueError,
     "New data is missing required columns: ['Angle']"),
    ("three PoIs", lambda: loaded().pod(["Length", "Angle", "Signal"], 5.0, n_boot=0), ValueError,
     "tessaron currently only supports plotting 1 or 2 Parameters of Interest. Please move additional variables "
     "to 'nuisance_col' or 'slice_values'."),
    ("unknown PoI", lambda: loaded().pod("Depth", 5.0, n_boot=0), ValueError,
     "Variable 'Depth' is not in the initialized input_cols."),
    ("unknown linear PoI", lambda: loaded().linear_pod("Depth", 5.0), ValueError,
     "Variable 'Depth' not found in data columns."),
    ("pod without valid data", lambda: tessaron.SimulationStudy().pod("Length", 5.0), ValueError,
     "Cannot run PoD analysis: No valid data available."),
    ("cold optimise without outcome",
     lambda: tessaron.SimulationStudy().optimise("solver {input} {output}", {"a": (0.0, 1.0)}), ValueError,
     "When running optimise() from a cold start, you must provide an 'outcome_col'."),
    ("inverted bounds", lambda: tessaron.sampling.generate_lhs(5, {"Length": (3.0, 1.0), "Angle": (0.0, 1.0)}),
     ValueError, "Bounds error: 'Min' must be strictly lower than 'Max'. Check variables: ['Length']"),
    ("too few valid rows", lambda: tessaron.diagnostics.validate_simulation(ten_rows(9), ["x"], "y"),
     tessaron.ValidationError,
     "Too few valid rows remaining (9) after cleaning. Analysis requires at least 10 valid data points."),
    ("outcome among inputs", lambda: tessaron.diagnostics.validate_simulation(ten_rows(), ["x", "y"], "y"),
     tessaron.ValidationError, "Outcome variable 'y' cannot also be an Input variable."),
    ("nine rows, validation skipped",
     lambda: tessaron.diagnostics.sample_sufficiency({"x": list(range(9)), "y": list(range(9))}, ["x"], "y",
                                                     skip_validation=True),
     tessaron.ValidationError,
     "Insufficient valid data (9 rows). Diagnostics require at least 10 valid data points."),
    ("executor output without outcome",
     lambda: tessaron.adaptive._validate_executor_output({"a": [1.0], "b": [2.0]}, {"a": [1.0]}, ["a"], "y"),
     ValueError, "Executor Output Error: The solver failed to return the outcome column 'y'. "
                 "Returned columns were: ['a', 'b']"),
]


@pytest.mark.parametrize("name, call, kind, message", CASES, ids=[c[0] for c in CASES])
def test_error_kind_and_exact_message(name, call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == message


def test_validation_error_is_a_value_error():
    assert issubclass(tessaron.ValidationError, ValueError)
    assert tessaron.diagnostics.ValidationError is tessaron.ValidationError


@pytest.mark.parametrize("call", [
    lambda: tessaron.SimulationStudy().add_data([1, 2, 3], outcome_col="y"),
    lambda: tessaron.SimulationStudy().add_data({"a": "text"}, outcome_col="a"),
    lambda: tessaron.SimulationStudy().add_data({"a": [object()]}, outcome_col="a"),
    lambda: tessaron.sampling.generate_lhs(5, [("a", 0.0, 1.0)]),
    lambda: tessaron.adaptive.run_adaptive_search(42, ["a"], "y", {"a": (0.0, 1.0)}),
])
def test_wrong_types_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_failed_validation_inside_a_study_is_printed_not_raised(capsys):
    study = tessaron.SimulationStudy()
    study.add_data(ten_rows(7), outcome_col="y")
    report = study.diagnose()
    assert len(report) == 0
    assert capsys.readouterr().out.splitlines() == [
        "Data initialized/overwritten. Total rows: 12",
        "Running validation...",
        "Validation FAILED: Too few valid rows remaining (7) after cleaning. Analysis requires at least 10 valid "
        "data points.",
        "Cannot run diagnostics because validation failed.",
    ]
    assert len(study.clean_data) == 0
