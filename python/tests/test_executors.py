"""Executors with Python callables and Python subclasses, driving the
adaptive search."""
import math
import time

import numpy as np
import pytest

import tessaron
from tessaron.executors import CLIExecutor, Executor, FunctionExecutor, MatlabExecutor

pd = pytest.importorskip("pandas")


def crack_signal(row):
    length, angle = row["Length"], row["Angle"]
    if length < 1.0 and angle > 50.0:
        return None  # the model cannot resolve this crack: that run fails alone
    return 4.0 * length ** 1.1 * math.cos(math.radians(angle)) ** 1.5


def test_function_executor_adds_the_outcome_per_row(capsys):
    batch = pd.DataFrame({"Length": [2.0, 0.5, 4.0], "Angle": [10.0, 55.0, 20.0], "Refinement_Reason": ["a", "b", "c"]})
    ex = FunctionExecutor(crack_signal, "Signal")
    out = ex.run(batch)
    assert capsys.readouterr().out.startswith("   -> ")
    assert list(out.columns) == ["Length", "Angle", "Refinement_Reason", "Signal"]
    assert out["Signal"][0] == pytest.approx(4.0 * 2.0 ** 1.1 * math.cos(math.radians(10.0)) ** 1.5)
    assert math.isnan(out["Signal"][1])
    assert list(out["Refinement_Reason"]) == ["a", "b", "c"]
    assert ex.solver_func is crack_signal and ex.outcome_col == "Signal"


def test_a_missing_column_fails_the_batch_with_the_tip(capsys):
    ex = FunctionExecutor(lambda row: row["Lenght"], "Signal")
    out = ex.run({"Length": [1.0, 2.0]})
    lines = capsys.readouterr().out.splitlines()
    assert len(out) == 0 and len(out.columns) == 0
    assert "'Lenght'" in lines[-2] and lines[-2].startswith("   -> ")
    assert lines[-1] == "   -> Tip: Check your solver_func to ensure the column names match exactly!"


def test_an_error_in_the_function_fails_its_row_only_and_keeps_the_message(capsys):
    def sometimes(row):
        if row["Length"] == 2.0:
            raise RuntimeError("solver diverged")
        return 10.0 * row["Length"]

    ex = FunctionExecutor(sometimes, "Signal")
    out = ex.run({"Length": [1.0, 2.0, 3.0]})
    lines = capsys.readouterr().out.splitlines()
    assert list(out["Signal"][[0, 2]]) == [10.0, 30.0] and np.isnan(out["Signal"][1])
    assert "Simulation failed at (Length=2.0): RuntimeError: solver diverged" in lines
    assert ex.failures == [{"row": {"Length": 2.0}, "error": "RuntimeError: solver diverged"}]


def test_a_failing_row_joins_the_failed_runs_of_the_search(capsys):
    calls = []

    def solver(row):
        calls.append(row)
        if len(calls) % 7 == 3:
            raise ValueError("mesh did not converge")
        return 3.0 * row["Length"] + 0.01 * row["Angle"]

    study = tessaron.SimulationStudy()
    ex = FunctionExecutor(solver, "Signal")
    study.optimise(ex, {"Length": (1.0, 10.0), "Angle": (0.0, 45.0)}, outcome_col="Signal", n_start=20, max_iter=1)
    assert ex.failures and all(f["error"] == "ValueError: mesh did not converge" for f in ex.failures)
    # The failed points stay out of the data; every other run is analysed.
    assert len(study.data) == len(calls) - len(ex.failures)
    assert not study.data["Signal"].isna().any()


def test_cli_and_matlab_executors_build_their_commands():
    assert MatlabExecutor("run_model.m").command_words() == [
        "matlab", "-batch", "run_model('temp_in.csv', 'temp_out.csv')", "-nosplash", "-nodesktop"]
    cli = CLIExecutor("solver '{input}' {output}", "in file.csv", "out.csv")
    assert cli.command_words() == ["solver", "in file.csv", "out.csv"]


def test_python_function_executor_drives_the_adaptive_search(capsys):
    ex = FunctionExecutor(crack_signal, "Signal")
    result = tessaron.adaptive.run_adaptive_search(
        ex, ["Length", "Angle"], "Signal", {"Length": (0.5, 10.0), "Angle": (0.0, 60.0)},
        n_start=12, n_step=6, max_iter=3, max_gap_ratio=0.1)
    out = capsys.readouterr().out.splitlines()
    assert out[:4] == ["", "=" * 40, "      STARTING ADAPTIVE OPTIMIZATION", "=" * 40]
    assert "--- Iteration 0: Generating Initial Design (12 points) ---" in out
    assert ">>> SEARCH COMPLETE <<<" in out
    successful = int([l for l in out if l.startswith("Successful Runs:")][0].split()[-1])
    assert len(result) == successful >= 10
    # Every returned run holds the function's own value.
    for _, row in result.iterrows():
        assert row["Signal"] == pytest.approx(crack_signal(row), rel=1e-12)


def test_study_optimise_with_a_python_function():
    study = tessaron.SimulationStudy()
    study.optimise(FunctionExecutor(crack_signal, "Signal"), {"Length": (0.5, 10.0), "Angle": (0.0, 60.0)},
                   outcome_col="Signal", n_start=12, n_step=6, max_iter=2)
    assert study.inputs == ["Length", "Angle"] and study.outcome == "Signal"
    assert len(study.data) >= 10


def test_a_python_subclass_is_an_executor():
    class Doubler(Executor):
        def run(self, samples):
            out = samples.copy()
            out["y"] = 2.0 * out["x"]
            return out

    result = tessaron.adaptive.run_adaptive_search(Doubler(), ["x"], "y", {"x": (0.0, 1.0)}, n_start=12, max_iter=0)
    assert len(result) == 12
    np.testing.assert_allclose(result["y"].to_numpy(), 2.0 * result["x"].to_numpy())


def test_ctrl_c_ends_the_search_after_the_batch_keeps_the_runs_and_then_interrupts(capsys, ctrl_c):
    calls = []

    def solver(row):
        calls.append(1)
        if len(calls) == 14:  # inside the first refinement batch
            ctrl_c()
        if len(calls) >= 14:
            time.sleep(0.2)  # a simulator that takes its time
        return 4.0 * row["Length"] - 0.05 * row["Angle"]  # never fails

    study = tessaron.SimulationStudy()
    with pytest.raises(KeyboardInterrupt):
        study.optimise(FunctionExecutor(solver, "Signal"), {"Length": (0.5, 10.0), "Angle": (0.0, 60.0)},
                       outcome_col="Signal", n_start=12, n_step=6, max_iter=6, max_gap_ratio=0.01)
    out = capsys.readouterr().out.splitlines()
    assert "[!] INTERRUPTED. Stopping gracefully." in out
    assert ">>> SEARCH COMPLETE <<<" in out
    # The initial design's runs were kept and ingested.
    assert len(study.data) >= 12 and study.outcome == "Signal"
    # The batch stopped at its next point instead of running to its end.
    assert len(calls) < 12 + 12
